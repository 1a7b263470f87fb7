#include "lights/tally.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "common/text.h"
#include "platform/diag.h"
#include "platform/http_client.h"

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

// A record's field as text: absent or null is empty; as meant, a number
// stands as written.
std::string text_field(const Json& record, const char* key, LightFields fields) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (fields == LightFields::exact) throw std::invalid_argument(std::string(key) + " is not text");
  return it->dump();
}

bool flag_field(const Json& record, const char* key, LightFields fields) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (fields == LightFields::exact) {
    throw std::invalid_argument(std::string(key) + " is not a boolean");
  }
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
  if (ip.empty()) throw HttpError("empty address", "no address");
  return "http://" + ip + path;
}

// Sends the state command and says how it went; a failure is written out, never raised.
LightStatus post_state(const std::string& ip, const std::string& state) {
  LightStatus status;
  status.ip = ip;
  status.state = state;
  try {
    http_post(url(ip, "/api/ndi_tally_cmd"), "application/x-www-form-urlencoded", "state=" + state,
              TallyLightController::HTTP_TIMEOUT);
    diag("Sent " + state + " to " + ip);
    status.ok = true;
  } catch (const HttpError& e) {
    diag("Error sending to " + ip + ": " + e.what());
    status.reason = e.reason();
    status.detail = e.what();
  }
  status.at = std::chrono::system_clock::now();
  return status;
}

// The tally code of the entry's input in `codes` ('0' when the string has no
// such input) and the state it requires of the light.
std::pair<char, std::string> required_state(const std::string& codes,
                                            const TallyLightEntry& entry) {
  const long long number = *entry.number;
  const bool in_range = number >= 1 && static_cast<unsigned long long>(number) <= codes.size();
  const char code = in_range ? codes[static_cast<std::size_t>(number - 1)] : '0';
  std::string required = light_state(code);
  if (required == "green" && entry.green_disable) required = "off";
  return {code, required};
}

// The entries with an input number, one per address: where two share one,
// the later wins, as it does on the light when the mapping sends both.
std::vector<const TallyLightEntry*> one_per_light(const std::vector<TallyLightEntry>& entries) {
  std::vector<const TallyLightEntry*> lights;
  for (const TallyLightEntry& entry : entries) {
    if (!entry.number) continue;
    const auto same = std::find_if(lights.begin(), lights.end(),
                                   [&](const TallyLightEntry* l) { return l->ip == entry.ip; });
    if (same != lights.end()) {
      *same = &entry;
    } else {
      lights.push_back(&entry);
    }
  }
  return lights;
}

}  // namespace

LightRecord read_light_record(const Json& record, LightFields fields) {
  return {text_field(record, "ip", fields), text_field(record, "input_num", fields),
          flag_field(record, "green_disable", fields), text_field(record, "input_name", fields)};
}

std::vector<TallyLightEntry> read_tally_lights(const Json& tally_lights) {
  std::vector<TallyLightEntry> entries;
  if (!tally_lights.is_array()) return entries;
  for (const Json& item : tally_lights) {
    // Anything but a record has no address, so it is passed by like one without.
    if (!item.is_object()) continue;
    LightRecord light = read_light_record(item, LightFields::as_meant);
    TallyLightEntry entry{std::move(light.ip), std::move(light.input_num), std::nullopt,
                          light.green_disable};
    if (entry.ip.empty() || entry.input_num.empty()) continue;
    entry.number = parse_input_number(entry.input_num);
    entries.push_back(std::move(entry));
  }
  return entries;
}

FollowedNames follow_input_names(Json& tally_lights, const std::vector<std::string>& names,
                                 const std::vector<std::string>& before) {
  FollowedNames followed;
  if (names.empty() || !tally_lights.is_array()) return followed;
  // Each name's input, or 0 for a name two inputs share.
  const auto inputs_of = [](const std::vector<std::string>& list) {
    std::unordered_map<std::string_view, std::size_t> input_of;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].empty()) continue;
      const auto [it, fresh] = input_of.emplace(list[i], i + 1);
      if (!fresh) it->second = 0;
    }
    return input_of;
  };
  const auto input_of = inputs_of(names);
  const auto input_before = inputs_of(before);
  // The input that took over `name` by a rename: as many inputs as before,
  // `name` gone from its place, and there a name the list did not have.
  const auto renamed = [&](const std::string& name) -> std::size_t {
    if (before.size() != names.size()) return 0;
    const auto was = input_before.find(name);
    if (was == input_before.end() || was->second == 0) return 0;
    const std::string& now = names[was->second - 1];
    if (now.empty() || input_before.contains(now)) return 0;
    const auto found = input_of.find(now);
    return found != input_of.end() ? found->second : 0;
  };
  for (Json& item : tally_lights) {
    if (!item.is_object()) continue;
    const LightRecord light = read_light_record(item, LightFields::as_meant);
    const auto number = parse_input_number(light.input_num);
    if (light.ip.empty() || !number) continue;
    // The name of the light's input now; none past the names.
    std::string_view here;
    if (*number >= 1 && static_cast<std::size_t>(*number) <= names.size())
      here = names[static_cast<std::size_t>(*number - 1)];
    if (light.input_name.empty()) {
      if (here.empty()) continue;
      item["input_name"] = std::string(here);
      followed.changed = true;
      continue;
    }
    if (here == light.input_name) continue;
    const auto found = input_of.find(light.input_name);
    const std::size_t input = found == input_of.end() ? renamed(light.input_name) : found->second;
    if (input == 0) continue;
    const std::string& name = names[input - 1];
    if (name != light.input_name) {
      item["input_name"] = name;
      followed.changed = true;
    }
    const auto to = static_cast<long long>(input);
    if (to == *number) continue;
    item["input_num"] = std::to_string(to);
    followed.changed = true;
    followed.moved.push_back({light.ip, *number, to, name});
  }
  return followed;
}

TallyLightController::TallyLightController(LightStatusListener on_status)
    : tables_(std::make_shared<Tables>(std::move(on_status))) {
  http_global_init();
}

void TallyLightController::send_http_post(const std::string& ip, const std::string& state) {
  post_state(ip, state);
}

void TallyLightController::command(const Tables& t, const std::string& ip,
                                   const std::string& state) {
  const LightStatus status = post_state(ip, state);
  if (t.on_status) t.on_status(status);
}

bool TallyLightController::claim(Tables& t, const std::string& ip, std::uint64_t decision) {
  std::lock_guard lock(t._lock);
  if (t.flashing.contains(ip)) return false;
  std::uint64_t& newest = t.newest_sent[ip];
  if (newest > decision) return false;
  newest = decision;
  return true;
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
  {
    std::lock_guard lock(t._lock);
    if (t.generation != *generation) return;
    t.current_codes = codes;
  }
  for (const TallyLightEntry& entry : tally_lights) {
    const std::string& ip = entry.ip;
    if (!entry.number) {
      diag("Invalid input number '" + entry.input_num + "' for tally light " + ip);
      continue;
    }
    try {
      const auto [code, required] = required_state(codes, entry);

      // What this update does for the light, decided under the table lock.
      enum class Action {
        stop_flash_and_send,
        flash,
        leave_to_flash,
        send,
        left_to_resend,
        nothing
      } action;
      std::uint64_t decision;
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
        decision = ++t.decisions;
        if (const auto r = t.resending.find(ip); action == Action::send && r != t.resending.end()) {
          // The light is held by a resend's command: what it sends, or this
          // state after it, and this update goes on to the next light.
          if (r->second.next || r->second.state != required) r->second.next = {required, decision};
          action = Action::left_to_resend;
        }
      }
      const bool sends = action == Action::stop_flash_and_send || action == Action::send;
      // Decided without the light's hold, so a light sent nothing never waits
      // for its flash; one sent a command waits only for its own in flight,
      // and records it before the next flash step may go. A command decided
      // after this one (a resend) may have gone meanwhile: then this one is
      // stale and stays.
      std::optional<LightHolds::Hold> hold;
      bool sent = action == Action::left_to_resend;
      if (sends) {
        hold.emplace(t.light_holds, ip);
        sent = claim(t, ip, decision);
        if (sent) command(t, ip, required);
      }
      if (action == Action::flash) flash_callback(ip);
      std::lock_guard lock(t._lock);
      if (t.generation != *generation) return;
      if (sent) t.last_sent_states[ip] = required;
      t.previous_status[ip] = code;
    } catch (const std::exception& e) {
      diag("Unexpected error for tally light " + ip + ": " + e.what());
    }
  }
}

std::optional<std::size_t> TallyLightController::resend(
    const std::vector<TallyLightEntry>& tally_lights) {
  Tables& t = *tables_;
  std::uint64_t generation;
  {
    std::lock_guard lock(t._lock);
    if (!t.current_codes) return std::nullopt;
    generation = t.generation;
  }
  std::size_t sent = 0;
  for (const TallyLightEntry* entry : one_per_light(tally_lights)) {
    const std::string& ip = entry->ip;
    // Decided under the light's hold, from the newest tally: nothing decided
    // before it can follow it to the light, and it follows what went before.
    LightHolds::Hold held(t.light_holds, ip);
    std::string state;
    {
      std::lock_guard lock(t._lock);
      if (t.generation != generation) return std::nullopt;
      if (t.flashing.contains(ip)) continue;
      state = required_state(*t.current_codes, *entry).second;
      t.newest_sent[ip] = ++t.decisions;
      t.resending[ip].state = state;
    }
    std::optional<std::pair<std::string, std::uint64_t>> next;
    const auto done = [&] {
      std::lock_guard lock(t._lock);
      next = std::move(t.resending[ip].next);
      t.resending.erase(ip);
    };
    try {
      command(t, ip, state);
    } catch (...) {
      done();  // no update may leave a state to a command that is over
      throw;
    }
    ++sent;
    done();
    {
      std::lock_guard lock(t._lock);
      // An update that left a state to send next has recorded it already.
      if (t.generation == generation && !next) t.last_sent_states[ip] = state;
    }
    // Once only: an update after this waits for the light as usual.
    if (next && claim(t, ip, next->second)) command(t, ip, next->first);
  }
  return sent;
}

void TallyLightController::lights_off(const std::vector<TallyLightEntry>& tally_lights) {
  std::vector<std::pair<std::string, std::uint64_t>> decided;
  {
    std::lock_guard lock(tables_->_lock);
    for (const TallyLightEntry* entry : one_per_light(tally_lights))
      decided.emplace_back(entry->ip, ++tables_->decisions);
  }
  if (decided.empty()) return;
  std::thread([tables = tables_, decided = std::move(decided)] {
    for (const auto& [ip, decision] : decided) {
      try {
        LightHolds::Hold held(tables->light_holds, ip);
        if (claim(*tables, ip, decision)) command(*tables, ip, "off");
      } catch (const std::exception& e) {
        diag("Unexpected error for tally light " + ip + ": " + e.what());
      }
    }
  }).detach();
}

void TallyLightController::reset() {
  std::lock_guard lock(tables_->_lock);
  tables_->last_sent_states.clear();
  tables_->previous_status.clear();
  tables_->flashing.clear();
  tables_->current_codes.reset();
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
      command(*tables, ip, state);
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
      command(*tables, ip, "red");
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

void TallyLightController::identify(const std::string& ip) {
  std::thread([ip, tables = tables_] { _detect_sequence(ip, tables->on_status); }).detach();
}

void TallyLightController::_detect_sequence(const std::string& ip,
                                            const LightStatusListener& on_status) {
  const auto step = [&](const std::string& state) {
    const LightStatus status = post_state(ip, state);
    if (on_status) on_status(status);
  };
  try {
    for (int i = 0; i < IDENTIFY_STEPS; ++i) {
      step(i % 2 == 0 ? "green" : "red");
      std::this_thread::sleep_for(IDENTIFY_WAIT);
    }
    step("off");
  } catch (...) {
    diag("Detect sequence error for " + ip + ": " + current_error());
  }
}

}  // namespace vantrel
