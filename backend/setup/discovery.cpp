/*
 * Runs one timed mDNS browse per call and turns the answers into a JSON record. discover() takes
 * its turn, empties the shared device list, opens the browser and sleeps while the browse callback
 * resolves each announced service and files it under _lock. It then copies the list, stops the
 * browse and closes the handle before the next waiting scan gets its turn. Failures become a
 * record with an error text, and a light that fails to resolve costs only itself.
 */
#include "setup/discovery.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/json.h"
#include "common/text.h"
#include "platform/diag.h"
#include "platform/text_encoding.h"

namespace vantrel {
namespace {

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// A failed scan's record still lists its devices: none.
Json scan_failure(const std::string& error) {
  Json result = failure(error);
  result["devices"] = Json::array();
  return result;
}

// The instance name without "." and the service type wherever they occur, and
// without white space at either end.
std::string friendly_name(const std::string& full_name) {
  // Decoded first, so that the search and the trimming work on well-formed UTF-8. The loop copies
  // the text between matches: "Desk 1._ikaniptally._tcp.local." becomes "Desk 1".
  const std::string text = utf8_decode_replace(full_name);
  const std::string suffix = "." + std::string(TallyDiscovery::SERVICE_TYPE);
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(suffix, at)) != std::string::npos;
       at = hit + suffix.size()) {
    out.append(text, at, hit - at);
  }
  out.append(text, at);
  return std::string(trim(out, WhiteSpace::unicode));
}

}  // namespace

Json DiscoveredLight::to_json() const {
  Json record;
  record["name"] = name;
  record["ip"] = ip;
  record["port"] = port;
  record["input_num"] = optional_text(input_num);
  record["device_id"] = optional_text(device_id);
  record["firmware"] = optional_text(firmware);
  return record;
}

TallyDiscovery::TallyDiscovery(Opener open_browser) : open_browser_(std::move(open_browser)) {}

Json TallyDiscovery::discover(std::optional<double> duration) {
  // One list, one browse and one handle: a second scan waits for the first.
  {
    std::unique_lock lock(turn_mutex_);
    // The predicate is checked under turn_mutex_, so a scan that ends just before the wait is not
    // missed, and a wake-up without cause goes back to waiting.
    turn_.wait(lock, [this] { return !scanning_; });
    scanning_ = true;
  }
  // Gives the turn back on every way out, including the early return for a bad duration. Without
  // it, one refused call would leave all later scans waiting forever.
  struct EndTurn {
    TallyDiscovery& self;
    ~EndTurn() {
      {
        std::lock_guard lock(self.turn_mutex_);
        self.scanning_ = false;
      }
      self.turn_.notify_one();
    }
  } end_turn{*this};

  const double seconds = duration.value_or(DEFAULT_SCAN_DURATION);
  // Written as a negated range so that NaN, which fails both comparisons, is refused too. 0 is
  // allowed and ends the scan almost at once.
  if (!(seconds >= 0.0 && seconds <= MAX_SCAN_DURATION)) {
    return scan_failure("scan duration must be 0 to " + std::to_string(int(MAX_SCAN_DURATION)) +
                        " seconds");
  }

  Json result;
  try {
    {
      // Drops the previous scan's lights. The list stays a member because the browse callback
      // fills it while this thread sleeps.
      std::lock_guard lock(_lock);
      devices.clear();
    }
    // A missing service fails here at once, its text saying how to provide one.
    mdns = open_browser_();
    // An opener that returns null ends in the same failure record as one that throws.
    if (!mdns) throw MdnsError("no mDNS/DNS-SD browser");
    browser = mdns->browse(std::string(SERVICE_TYPE),
                           [this](Mdns& handle, const std::string& service_type,
                                  const std::string& name, ServiceChange change) {
                             _on_service_state_change(handle, service_type, name, change);
                           });
    // The scan takes its full length, however early lights answer.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::vector<DiscoveredLight> found;
    {
      // Copied under the lock, as the browse is still running here. An answer that comes later
      // changes only the member, which the next scan clears.
      std::lock_guard lock(_lock);
      found = devices;
    }
    result["success"] = true;
    result["devices"] = Json::array();
    for (const auto& light : found)
      result["devices"].push_back(light.to_json());
  } catch (const std::exception& e) {
    result = scan_failure(e.what());
  } catch (...) {
    result = scan_failure("unknown failure");
  }
  // Reached after success and failure alike, since both handlers above swallow the exception. It
  // must finish before end_turn lets another scan assign mdns and browser.
  _cleanup();
  return result;
}

void TallyDiscovery::_on_service_state_change(Mdns& handle, const std::string& service_type,
                                              const std::string& name, ServiceChange change) {
  // A light that says goodbye during the scan stays listed.
  if (change == ServiceChange::removed) return;
  _resolve_service(handle, service_type, name);
}

void TallyDiscovery::_resolve_service(Mdns& handle, const std::string& service_type,
                                      const std::string& name) {
  try {
    const auto details = handle.resolve(service_type, name);
    // A service without an address cannot be reached, so it is passed by without a message.
    if (!details || details->addresses.empty()) return;

    DiscoveredLight light;
    light.ip = details->addresses.front();
    // A missing port and port 0 both become 80.
    light.port = details->port && *details->port != 0 ? *details->port : 80;
    std::map<std::string, std::optional<std::string>> txt;
    for (const auto& property : details->txt) {
      std::optional<std::string> value;
      if (property.value) value = utf8_decode_replace(*property.value);
      txt[utf8_decode_replace(property.key)] = std::move(value);  // a later equal key wins
    }
    // Keeps two cases apart: a key that is absent gives "", while a key without a value gives
    // none, which to_json() writes as null.
    const auto txt_value = [&txt](const char* key) -> std::optional<std::string> {
      const auto found = txt.find(key);
      return found == txt.end() ? std::optional<std::string>("") : found->second;
    };
    light.name = friendly_name(name);
    light.input_num = txt_value("input");
    light.device_id = txt_value("id");
    light.firmware = txt_value("fw");

    bool full = false;
    {
      std::lock_guard lock(_lock);
      // The address identifies a light. A repeated answer overwrites the entry in place, so its
      // position stays the same, and this still works when the list is full: with 1024 lights
      // listed, only a new address is turned away.
      const auto same = std::find_if(devices.begin(), devices.end(),
                                     [&](const DiscoveredLight& d) { return d.ip == light.ip; });
      if (same != devices.end()) {
        *same = std::move(light);
      } else if (devices.size() < MAX_DEVICES) {
        devices.push_back(std::move(light));
      } else {
        full = true;
      }
    }
    // Thrown after the lock is released and caught just below, so a full list costs a diagnostic
    // line for this light and the scan goes on.
    if (full) throw std::length_error("more than " + std::to_string(MAX_DEVICES) + " lights");
  } catch (const std::exception& e) {
    // The browser's failure may quote the name.
    diag("mDNS resolve error for " + escape_controls(name) + ": " + escape_controls(e.what()));
  } catch (...) {
    diag("mDNS resolve error for " + escape_controls(name) + ": unknown failure");
  }
}

void TallyDiscovery::_cleanup() {
  // The browse always goes before the handle it runs on.
  if (browser) {
    // An exception from stop() must not escape, or the handle below would stay open and discover()
    // would lose its result.
    try {
      browser->stop();
    } catch (...) {
      // Released all the same.
    }
    browser.reset();
  }
  if (mdns) {
    try {
      mdns->close();
    } catch (...) {
      // Released all the same.
    }
    mdns.reset();
  }
}

}  // namespace vantrel
