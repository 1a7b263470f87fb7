#include "tally.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <thread>

#include "platform/diag.h"
#include "platform/http_client.h"
#include "text.h"

namespace vantrel {
namespace {

const char* light_state(char tally_code) {
  switch (tally_code) {
    case '1':
      return "red";
    case '2':
      return "green";
    default:
      return "off";
  }
}

// An entry's field as text: absent or null is empty; a number stands as written.
std::string text_field(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

bool flag_field(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  return !it->empty();
}

// Base-10 digits within ASCII white space, with one sign. Values beyond any
// tally string's length are clamped, so they still read as "out of range".
std::optional<long long> parse_input_number(const std::string& text) {
  constexpr long long cap = std::numeric_limits<int>::max();
  const auto number = parse_decimal(text, DigitGroups::none);
  if (!number) return std::nullopt;
  return std::clamp<long long>(*number, -cap, cap);
}

// The text of the exception being handled.
std::string current_error() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::string url(const std::string& ip, const char* path) {
  if (ip.empty()) throw HttpError("empty address");
  return "http://" + ip + path;
}

}  // namespace

std::vector<TallyLightEntry> read_tally_lights(const Json& tally_lights) {
  std::vector<TallyLightEntry> entries;
  if (!tally_lights.is_array()) return entries;
  for (const Json& item : tally_lights) {
    // Anything but a record has no address, so it is passed by like one without.
    if (!item.is_object()) continue;
    TallyLightEntry entry{text_field(item, "ip"), text_field(item, "input_num"), std::nullopt,
                          flag_field(item, "green_disable")};
    if (entry.ip.empty() || entry.input_num.empty()) continue;
    entry.number = parse_input_number(entry.input_num);
    entries.push_back(std::move(entry));
  }
  return entries;
}

TallyLightController::TallyLightController() {
  http_global_init();
}

void TallyLightController::send_http_post(const std::string& ip, const std::string& state) {
  try {
    http_post(url(ip, "/api/ndi_tally_cmd"), "application/x-www-form-urlencoded", "state=" + state,
              HTTP_TIMEOUT);
    diag("Sent " + state + " to " + ip);
  } catch (const HttpError& e) {
    diag("Error sending to " + ip + ": " + e.what());
  }
}

void TallyLightController::send_rename_command(const std::string& ip, const std::string& new_id) {
  http_post(url(ip, "/api/config"), "application/json", Json{{"id", new_id}}.dump(), HTTP_TIMEOUT);
}

TallyLightController::LightHolds::Hold::Hold(LightHolds& holds, const std::string& ip)
    : holds_(holds) {
  {
    std::lock_guard lock(holds_.lock_);
    slot_ = holds_.slots_.try_emplace(ip).first;
    ++slot_->second.users;
  }
  slot_->second.held.lock();
}

TallyLightController::LightHolds::Hold::~Hold() {
  slot_->second.held.unlock();
  std::lock_guard lock(holds_.lock_);
  if (--slot_->second.users == 0) holds_.slots_.erase(slot_);
}

std::size_t TallyLightController::LightHolds::size() {
  std::lock_guard lock(lock_);
  return slots_.size();
}

void TallyLightController::send_tally_commands(const std::string& tally_str,
                                               const std::vector<TallyLightEntry>& tally_lights,
                                               bool flash_mode, const FlashCallback& flash_callback,
                                               std::optional<std::uint64_t> generation) {
  Tables& t = *tables_;
  if (!generation) generation = this->generation();
  // A position counts characters as the switcher meant them; a character
  // outside ASCII is never a tally code.
  const std::string codes = ascii_per_character(tally_str, '?');
  for (const TallyLightEntry& entry : tally_lights) {
    const std::string& ip = entry.ip;
    if (!entry.number) {
      diag("Invalid input number '" + entry.input_num + "' for tally light " + ip);
      continue;
    }
    try {
      const long long number = *entry.number;
      const bool in_range = number >= 1 && static_cast<unsigned long long>(number) <= codes.size();
      const char code = in_range ? codes[static_cast<std::size_t>(number - 1)] : '0';
      std::string required = light_state(code);
      if (required == "green" && entry.green_disable) required = "off";

      // What this update does for the light, decided under the table lock.
      enum class Action { stop_flash_and_send, flash, leave_to_flash, send, nothing } action;
      {
        std::lock_guard lock(t._lock);
        if (t.generation != *generation) return;
        const auto prev = t.previous_status.find(ip);
        const char previous = prev == t.previous_status.end() ? '0' : prev->second;
        const auto sent = t.last_sent_states.find(ip);
        const bool flashing = t.flashing.contains(ip);
        const bool program_edge = code == '1' && previous != '1' && flash_mode && flash_callback;
        if (flashing && required != "red") {
          action = Action::stop_flash_and_send;
          t.flashing.erase(ip);
        } else if (program_edge) {
          action = Action::flash;
        } else if (flashing) {
          action = Action::leave_to_flash;
        } else if (sent == t.last_sent_states.end() || sent->second != required) {
          action = Action::send;
        } else {
          action = Action::nothing;
        }
      }
      const bool sends = action == Action::stop_flash_and_send || action == Action::send;
      // Decided without the light's hold, so a light sent nothing never waits
      // for its flash; one sent a command waits only for its own in flight,
      // and records it before the next flash step may go.
      std::optional<LightHolds::Hold> hold;
      if (sends) {
        hold.emplace(t.light_holds, ip);
        send_http_post(ip, required);
      }
      if (action == Action::flash) flash_callback(ip);
      std::lock_guard lock(t._lock);
      if (t.generation != *generation) return;
      if (sends) t.last_sent_states[ip] = required;
      t.previous_status[ip] = code;
    } catch (const std::exception& e) {
      diag("Unexpected error for tally light " + ip + ": " + e.what());
    }
  }
}

void TallyLightController::reset() {
  std::lock_guard lock(tables_->_lock);
  tables_->last_sent_states.clear();
  tables_->previous_status.clear();
  tables_->flashing.clear();
  ++tables_->generation;
}

std::size_t TallyLightController::lights_in_flight() const {
  return tables_->light_holds.size();
}

std::uint64_t TallyLightController::generation() const {
  std::lock_guard lock(tables_->_lock);
  return tables_->generation;
}

void TallyLightController::flash_tally(const std::string& ip) {
  {
    std::lock_guard lock(tables_->_lock);
    tables_->flashing.insert(ip);
  }
  try {
    std::thread(&TallyLightController::_flash_sequence, tables_, ip).detach();
  } catch (...) {
    // No sequence will end this flash, so the mapping must not wait for one.
    std::lock_guard lock(tables_->_lock);
    tables_->flashing.erase(ip);
    throw;
  }
}

void TallyLightController::_flash_sequence(const std::shared_ptr<Tables>& tables,
                                           const std::string& ip) {
  const auto flashing = [&] {
    std::lock_guard lock(tables->_lock);
    return tables->flashing.contains(ip);
  };
  try {
    // Checked and sent under the light's hold, so a command of the mapping
    // that takes the light back can never be overtaken by one of the flash.
    const auto send_while_flashing = [&](const std::string& state) {
      LightHolds::Hold held(tables->light_holds, ip);
      if (!flashing()) return false;
      send_http_post(ip, state);
      return true;
    };
    for (int cycle = 0; cycle < FLASH_CYCLES; ++cycle) {
      if (!send_while_flashing("red")) break;
      std::this_thread::sleep_for(FLASH_WAIT);
      if (!send_while_flashing("off")) break;
      std::this_thread::sleep_for(FLASH_WAIT);
    }
    LightHolds::Hold held(tables->light_holds, ip);
    if (flashing()) {
      send_http_post(ip, "red");
      std::lock_guard lock(tables->_lock);
      tables->last_sent_states[ip] = "red";
    }
    std::lock_guard lock(tables->_lock);
    tables->flashing.erase(ip);
  } catch (...) {
    // Give the light back to the mapping, which sends it its state at the next update.
    diag("Flash sequence error for " + ip + ": " + current_error());
    std::lock_guard lock(tables->_lock);
    tables->flashing.erase(ip);
  }
}

void TallyLightController::_detect_sequence(const std::string& ip) {
  try {
    for (int step = 0; step < IDENTIFY_STEPS; ++step) {
      send_http_post(ip, step % 2 == 0 ? "green" : "red");
      std::this_thread::sleep_for(IDENTIFY_WAIT);
    }
    send_http_post(ip, "off");
  } catch (...) {
    diag("Detect sequence error for " + ip + ": " + current_error());
  }
}

}  // namespace vantrel
