#include "bridge/app.h"

#include <exception>
#include <functional>
#include <thread>

#include "common/base64.h"
#include "platform/diag.h"
#include "platform/local_addresses.h"

namespace vantrel {
namespace {

void notify_in(WindowRef* window_ref, const Notification& n, Delivery delivery) {
  if (!window_ref) return;
  try {
    window_ref->notify(n, std::move(delivery));
  } catch (const std::exception& e) {
    diag(std::string("Error evaluating JS: ") + e.what());
  }
}

}  // namespace

Api::Api(std::shared_ptr<WindowRef> window_ref)
    : _window_ref(std::move(window_ref)),
      tally_controller([ref = _window_ref, health = light_health_](const LightStatus& status) {
        {
          std::lock_guard lock(health->lock);
          health->by_ip[status.ip] = light_status_record(status);
        }
        _notify_light_status(ref.get(), status);
      }),
      outputs_([ref = _window_ref](const Json& record) {
        notify_in(ref.get(), {"onOutputStatus", Json::array({record})},
                  {Delivery::status, "outputs"});
      }) {}

Api::~Api() {
  // Only tests ever end an Api; a link left running must not report to it.
  if (link_) link_->cleanup();
}

SwitcherCallbacks Api::callbacks(std::uint64_t link) {
  // Weak: a connection's worker may outlive a test's Api.
  std::weak_ptr<Api> self = weak_from_this();
  // Only the live link is heard: a discarded one's worker may still report,
  // and must not mark the bridge connected or tell the page anything.
  const auto live = [self, link]() -> std::shared_ptr<Api> {
    auto api = self.lock();
    return api && api->is_live(link) ? api : nullptr;
  };
  return {
      [self, link](const std::string& t) {
        if (auto api = self.lock()) api->relay_tally(t, link);
      },
      [self, link] {
        if (auto api = self.lock()) api->link_connected(link);
      },
      [self, link] {
        if (auto api = self.lock()) api->link_disconnected(link);
      },
      [live, link](const std::string& m) {
        if (auto api = live()) {
          {
            std::lock_guard lock(api->lock_);
            if (api->live_link_ == link) api->live_link_failed_ = true;
          }
          api->_on_error(m);
        }
      },
      [self, link](const std::vector<std::string>& names) {
        if (auto api = self.lock()) api->name_inputs(names, link);
      },
  };
}

void Api::name_inputs(const std::vector<std::string>& names, std::uint64_t link) {
  Json lights;
  FollowedNames followed;
  {
    // Checked and kept in one hold: a discarded link's names never replace the live one's.
    // The lights move in the same hold, before the link's next tally is mapped.
    std::lock_guard lock(lock_);
    if (link != live_link_) return;
    if (names == input_names_) return;
    const std::vector<std::string> before = std::exchange(input_names_, names);
    followed = follow_names(lights, before);
  }
  outputs_.set_input_names(names);
  _notify({"onInputNames", Json::array({names})}, {Delivery::status, "input_names"});
  tell_followed(lights, followed);
}

FollowedNames Api::follow_names(Json& lights, const std::vector<std::string>& before) {
  FollowedNames followed = follow_input_names(tally_lights_record_, input_names_, before);
  if (!followed.changed) return followed;
  tally_lights =
      std::make_shared<const std::vector<TallyLightEntry>>(read_tally_lights(tally_lights_record_));
  name_lights();
  lights = tally_lights_record_;
  return followed;
}

void Api::tell_followed(const Json& lights, const FollowedNames& followed) {
  if (!followed.changed) return;
  Json moves = Json::array();
  for (const LightMove& move : followed.moved) {
    diag("Light " + move.ip + " follows \"" + move.name + "\" from input " +
         std::to_string(move.from) + " to " + std::to_string(move.to));
    moves.push_back(
        Json{{"ip", move.ip}, {"from", move.from}, {"to", move.to}, {"name", move.name}});
  }
  _notify({"onTallyLights", Json::array({lights, moves})});
}

bool Api::is_live(std::uint64_t link) {
  std::lock_guard lock(lock_);
  return link == live_link_;
}

namespace {

// An argument the page must give as a text; none when it gave null or nothing.
std::optional<std::string> text_arg(const Json& args, std::size_t i) {
  if (i >= args.size() || args[i].is_null()) return std::nullopt;
  if (!args[i].is_string()) throw std::invalid_argument("must be a text");
  return args[i].get<std::string>();
}

// The one boolean argument of a switch.
std::optional<bool> flag_arg(const Json& args) {
  if (args.size() != 1 || !args[0].is_boolean()) return std::nullopt;
  return args[0].get<bool>();
}

// A record argument handed on whole; null when none was given.
Json record_arg(const Json& args) {
  return args.empty() ? Json() : args[0];
}

Json flag_operation(const Json& args, const std::function<Json(bool)>& run) {
  const auto enabled = flag_arg(args);
  return enabled ? run(*enabled) : failure("enabled must be true or false");
}

// A preset's content as save_preset takes it: type, address, lights, flash
// mode and options.
Json preset_operation(const Json& a,
                      const std::function<Json(const std::string&, const std::string&, const Json&,
                                               bool, const Json&)>& run) {
  if (a.size() > 3 && !a[3].is_boolean() && !a[3].is_null()) {
    return failure("flash_mode must be true or false");
  }
  const Json lights = a.size() > 2 ? a[2] : Json::array();
  return run(text_arg(a, 0).value_or(""), text_arg(a, 1).value_or(""), lights,
             a.size() > 3 && a[3].is_boolean() && a[3].get<bool>(), a.size() > 4 ? a[4] : Json());
}

// The bridge operations the page may call, each reading its arguments (a
// JSON array) as the page gives them. The page's own list is in
// frontend/bridge.js; a test holds the two together.
const std::vector<std::pair<std::string_view, std::function<Json(Api&, const Json&)>>>&
operation_table() {
  static const std::vector<std::pair<std::string_view, std::function<Json(Api&, const Json&)>>>
      table = {
          {"connect",
           [](Api& api, const Json& a) {
             // An optional third argument {password}: OBS's, which the page asks for.
             std::string password;
             if (a.size() > 2 && !a[2].is_null()) {
               if (!a[2].is_object()) return failure("connect's options must be a record");
               const auto given = a[2].find("password");
               if (given != a[2].end() && !given->is_null()) {
                 if (!given->is_string()) return failure("The password must be a text");
                 password = given->get<std::string>();
               }
             }
             return api.connect(text_arg(a, 0).value_or(""), text_arg(a, 1), password);
           }},
          {"disconnect", [](Api& api, const Json&) { return api.disconnect(); }},
          {"get_status", [](Api& api, const Json&) { return api.get_status(); }},
          {"set_tally_lights",
           [](Api& api, const Json& a) {
             if (a.size() != 1 || !a[0].is_array()) return failure("tally_lights must be a list");
             return api.set_tally_lights(a[0]);
           }},
          {"set_flash_mode",
           [](Api& api, const Json& a) {
             return flag_operation(a, [&](bool on) { return api.set_flash_mode(on); });
           }},
          {"discover_tally_lights",
           [](Api& api, const Json&) { return api.discover_tally_lights(); }},
          {"detect_tally_light",
           [](Api& api, const Json& a) {
             const auto ip = text_arg(a, 0);
             if (!ip) return failure("detect_tally_light takes the light's address");
             return api.detect_tally_light(*ip);
           }},
          {"rename_tally_light",
           [](Api& api, const Json& a) {
             const auto ip = text_arg(a, 0);
             const auto new_id = text_arg(a, 1);
             if (!ip || !new_id) return failure("rename_tally_light takes an address and a new id");
             return api.rename_tally_light(*ip, *new_id);
           }},
          {"save_preset",
           [](Api& api, const Json& a) {
             return preset_operation(a, [&](const std::string& type, const std::string& ip,
                                            const Json& lights, bool flash, const Json& options) {
               return api.save_preset(type, ip, lights, flash, options);
             });
           }},
          {"load_preset", [](Api& api, const Json&) { return api.load_preset(); }},
          {"export_preset",
           [](Api& api, const Json& a) {
             return preset_operation(a, [&](const std::string& type, const std::string& ip,
                                            const Json& lights, bool flash, const Json& options) {
               return api.export_preset(type, ip, lights, flash, options);
             });
           }},
          {"import_preset",
           [](Api& api, const Json& a) {
             const auto name = text_arg(a, 0);
             const auto content = text_arg(a, 1);
             if (!name || !content)
               return failure("import_preset takes a file name and its content");
             return api.import_preset(*name, *content);
           }},
          {"get_state", [](Api& api, const Json&) { return api.get_state(); }},
          {"quit", [](Api& api, const Json&) { return api.quit(); }},
          {"resend_tally_lights", [](Api& api, const Json&) { return api.resend_tally_lights(); }},
          {"set_light_refresh",
           [](Api& api, const Json& a) {
             if (a.size() != 1 || !a[0].is_number_integer() || a[0].get<long long>() < 0 ||
                 a[0].get<long long>() > TallyLightController::MAX_REFRESH_SECONDS) {
               return failure("seconds must be a whole number from 0 to " +
                              std::to_string(TallyLightController::MAX_REFRESH_SECONDS));
             }
             return api.set_light_refresh(a[0].get<long long>());
           }},
          {"set_lights_off_on_link_end",
           [](Api& api, const Json& a) {
             return flag_operation(a, [&](bool on) { return api.set_lights_off_on_link_end(on); });
           }},
          {"set_link_keepalive",
           [](Api& api, const Json& a) {
             return flag_operation(a, [&](bool on) { return api.set_link_keepalive(on); });
           }},
          {"set_tsl_output",
           [](Api& api, const Json& a) { return api.set_tsl_output(record_arg(a)); }},
          {"set_vmix_tally_server",
           [](Api& api, const Json& a) { return api.set_vmix_tally_server(record_arg(a)); }},
          {"set_crew_pages",
           [](Api& api, const Json& a) { return api.set_crew_pages(record_arg(a)); }},
          {"get_outputs", [](Api& api, const Json&) { return api.get_outputs(); }},
          {"get_local_addresses", [](Api& api, const Json&) { return api.get_local_addresses(); }},
      };
  return table;
}

}  // namespace

std::vector<std::string_view> Api::operations() {
  std::vector<std::string_view> names;
  for (const auto& [name, run] : operation_table())
    names.push_back(name);
  return names;
}

Json Api::call(std::string_view op, const Json& args) {
  try {
    if (!args.is_array()) return failure("Arguments must be a list");
    for (const auto& [name, run] : operation_table()) {
      if (name == op) return run(*this, args);
    }
    return failure("Unknown operation: " + std::string(op));
  } catch (const std::exception& e) {
    return failure(std::string(op) + ": " + e.what());
  }
}

std::string Api::call_text(const std::string& op, const std::string& args_json) {
  Json result;
  try {
    const Json args = Json::parse(args_json, nullptr, /*allow_exceptions=*/false);
    result = args.is_discarded() ? failure("Arguments are not valid JSON") : call(op, args);
  } catch (const std::exception& e) {
    result = failure(e.what());
  }
  return result.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Json Api::connect(const std::string& switcher_type, const std::optional<std::string>& ip,
                  const std::string& password) {
  if (connected) return failure("Already connected");
  if (!ip || ip->empty()) return failure("Please enter " + switcher_type + " IP address");
  // Kept for the links that ask for it, never shown or written anywhere.
  link_options_->password.set(password);
  {
    std::lock_guard lock(lock_);
    this->switcher_type = switcher_type;
    ip_ = *ip;
    // The next link names its inputs afresh, or not at all.
    input_names_.clear();
  }
  outputs_.set_input_names({});
  _update_status("Connecting...");
  // A switcher Vantrel has no link for is accepted, and nothing follows.
  const std::uint64_t link = ++links_made_;
  if (auto connection = make_switcher_link(switcher_type, callbacks(link), link_options_)) {
    std::optional<SwitcherLink> replaced;
    {
      std::lock_guard lock(lock_);
      replaced = std::exchange(link_, *connection);
      live_link_ = link;
      live_link_end_told_ = false;
      live_link_failed_ = false;
    }
    // A discarded connection must never report again, an attempt under way included.
    if (replaced) replaced->cleanup();
    connection->connect(*ip);
  }
  return success();
}

Json Api::disconnect() {
  // Only a link of the current type is released; the call is made without the lock.
  std::optional<SwitcherLink> ending;
  std::uint64_t link;
  {
    std::lock_guard lock(lock_);
    link = live_link_;
    if (link_ && link_->kind() == switcher_type) ending = std::exchange(link_, std::nullopt);
  }
  if (ending) ending->disconnect();
  bool unreported;
  {
    // Still live until here, so the link's own report of its end is heard.
    std::lock_guard lock(lock_);
    // A link whose worker saw the end first may not have reported it yet, and
    // from here on would not be heard: the page is told now instead.
    unreported = link != 0 && live_link_ == link && connected && !live_link_end_told_;
    if (live_link_ == link) live_link_ = 0;
    connected = false;
  }
  // After the link stopped being live: an update it still has under way is dropped.
  if (unreported) {
    link_ended();
    _notify({"onDisconnected"});
  } else {
    {
      std::lock_guard lock(lock_);
      last_tally_.reset();
      outputs_.set_linked(false);
    }
    tally_controller.reset();
  }
  return success();
}

Json Api::get_status() {
  std::lock_guard lock(lock_);
  return Json{{"connected", connected.load()}, {"switcher_type", switcher_type}};
}

std::shared_ptr<const std::vector<TallyLightEntry>> Api::current_lights() {
  std::lock_guard lock(lock_);
  return tally_lights;
}

Json Api::resend_tally_lights() {
  const auto sent = tally_controller.resend(*current_lights());
  if (!sent) return failure("No tally to send yet");
  return Json{{"success", true}, {"lights", *sent}};
}

Json Api::set_light_refresh(long long seconds) {
  refresh_seconds_ = seconds;
  // Weak: the refresher's thread must not keep a test's Api alive.
  refresher_.set(std::chrono::seconds(seconds), [self = weak_from_this()] {
    if (auto api = self.lock()) api->tally_controller.resend(*api->current_lights());
  });
  return success();
}

Json Api::set_lights_off_on_link_end(bool enabled) {
  lights_off_on_link_end_ = enabled;
  return success();
}

Json Api::set_link_keepalive(bool enabled) {
  link_options_->keepalive = enabled;
  // Taken after the change: a link put in its slot before it is reached here,
  // and one put there after reads the change as it makes its socket.
  std::optional<SwitcherLink> live;
  {
    std::lock_guard lock(lock_);
    live = link_;
  }
  if (live) live->apply_options();
  return success();
}

void Api::link_ended() {
  {
    std::lock_guard lock(lock_);
    last_tally_.reset();
    outputs_.set_linked(false);
  }
  tally_controller.reset();
  if (lights_off_on_link_end_) {
    tally_controller.lights_off(*current_lights());
    // After the reset, so no tally read before it follows.
    outputs_.go_dark();
  }
}

Json Api::set_tsl_output(const Json& config) {
  return outputs_.set_tsl_output(config);
}

Json Api::set_vmix_tally_server(const Json& config) {
  return outputs_.set_vmix_tally_server(config);
}

Json Api::set_crew_pages(const Json& config) {
  return outputs_.set_crew_pages(config);
}

Json Api::get_outputs() {
  return outputs_.record();
}

Json Api::get_local_addresses() {
  return Json{{"success", true}, {"addresses", local_ipv4_addresses()}};
}

Json Api::set_tally_lights(Json tally_lights) {
  auto entries =
      std::make_shared<const std::vector<TallyLightEntry>>(read_tally_lights(tally_lights));
  Json lights;
  FollowedNames followed;
  {
    std::lock_guard lock(lock_);
    this->tally_lights = std::move(entries);
    tally_lights_record_ = std::move(tally_lights);
    name_lights();
    followed = follow_names(lights);
  }
  tell_followed(lights, followed);
  return success();
}

void Api::name_lights() {
  std::map<long long, std::string> by_input;
  for (const TallyLightEntry& light : *tally_lights) {
    // A light's address may carry a port that the scan's does not.
    auto name = light_names_by_ip_.find(light.ip);
    if (name == light_names_by_ip_.end())
      name = light_names_by_ip_.find(light.ip.substr(0, light.ip.rfind(':')));
    if (light.number && name != light_names_by_ip_.end())
      by_input.emplace(*light.number, name->second);
  }
  outputs_.set_light_names(std::move(by_input));
}

Json Api::set_flash_mode(bool enabled) {
  flash_mode = enabled;
  return success();
}

Json Api::discover_tally_lights() {
  Json result = discovery.discover();
  if (const auto devices = result.find("devices"); devices != result.end() && devices->is_array()) {
    std::lock_guard lock(lock_);
    for (const Json& d : *devices) {
      if (d.is_object() && d.value("ip", Json()).is_string() && d.value("name", Json()).is_string())
        light_names_by_ip_[d["ip"].get<std::string>()] = d["name"].get<std::string>();
    }
    name_lights();
  }
  return result;
}

Json Api::detect_tally_light(const std::string& ip) {
  tally_controller.identify(ip);
  return success();
}

Json Api::rename_tally_light(const std::string& ip, const std::string& new_id) {
  try {
    TallyLightController::send_rename_command(ip, new_id);
    std::lock_guard lock(lock_);
    light_names_by_ip_[ip] = new_id;
    name_lights();
    return success();
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

namespace {

// The dialog's answer reduced to one path; empty when the operator cancelled.
std::string first_path(const std::vector<std::string>& paths) {
  return paths.empty() ? std::string() : paths.front();
}

}  // namespace

Json Api::save_preset(const std::string& switcher_type, const std::string& ip,
                      const Json& tally_lights, bool flash_mode, const Json& options) {
  Window* w = window();
  if (!w) return failure("The window is not open");
  const std::string path = first_path(w->save_file_dialog({"Preset Files (*.txt)"}, "preset.txt"));
  if (path.empty()) return failure("Cancelled");
  return preset_manager.save_preset(path, switcher_type, ip, tally_lights, flash_mode, options);
}

Json Api::load_preset() {
  Window* w = window();
  if (!w) return failure("The window is not open");
  const std::string path =
      first_path(w->open_file_dialog({"Preset Files (*.txt)", "All Files (*.*)"}));
  if (path.empty()) return failure("Cancelled");
  return preset_manager.load_preset(path);
}

Json Api::export_preset(const std::string& switcher_type, const std::string& ip,
                        const Json& tally_lights, bool flash_mode, const Json& options) {
  std::string bytes;
  Json made =
      preset_manager.preset_bytes(switcher_type, ip, tally_lights, flash_mode, options, bytes);
  if (!made["success"].get<bool>()) return made;
  return Json{
      {"success", true}, {"file_name", "preset.txt"}, {"content_base64", base64_encode(bytes)}};
}

Json Api::import_preset(const std::string& file_name, const std::string& content_base64) {
  // Decoded only when it can hold a preset: anything larger is refused as a
  // file that large is.
  if (content_base64.size() / 4 * 3 > PresetManager::MAX_FILE_SIZE + 3) {
    return failure(file_name + ": larger than " + std::to_string(PresetManager::MAX_FILE_SIZE) +
                   " bytes, not a preset");
  }
  const auto bytes = base64_decode(content_base64);
  if (!bytes) return failure(file_name + ": the file did not arrive whole");
  return preset_manager.read_preset_bytes(*bytes, file_name);
}

Json Api::get_state() {
  Json state{{"success", true}};
  std::vector<std::string> light_ips;
  {
    std::lock_guard lock(lock_);
    state["switcher_type"] = switcher_type;
    state["ip"] = ip_;
    state["link"] = connected                                  ? "connected"
                    : live_link_ == 0                          ? "idle"
                    : live_link_end_told_ || live_link_failed_ ? "ended"
                                                               : "connecting";
    state["flash_mode"] = flash_mode.load();
    state["tally_lights"] = tally_lights_record_;
    for (const auto& light : *tally_lights)
      light_ips.push_back(light.ip);
    state["tally"] = last_tally_ ? Json(*last_tally_) : Json();
    state["input_names"] = input_names_;
  }
  state["refresh_seconds"] = refresh_seconds_.load();
  state["lights_off_on_link_end"] = lights_off_on_link_end_.load();
  state["reconnect"] = link_options_->keepalive.load();
  state["outputs"] = outputs_.record();
  state["output_settings"] = outputs_.settings();
  // Only the lights the page has now: a light it removed has no row to show.
  Json lights = Json::object();
  {
    std::lock_guard lock(light_health_->lock);
    for (const auto& ip : light_ips) {
      if (const auto it = light_health_->by_ip.find(ip); it != light_health_->by_ip.end())
        lights[ip] = *it;
    }
  }
  state["lights"] = std::move(lights);
  state["version"] = VANTREL_VERSION;
  return state;
}

Json Api::quit() {
  Window* w = window();
  if (!w) return failure("The window is not open");
  w->quit();
  return success();
}

void Api::_on_tally_update(const std::string& tally_str) {
  relay_tally(tally_str, std::nullopt);
}

void Api::relay_tally(const std::string& tally_str, std::optional<std::uint64_t> link) {
  std::shared_ptr<const std::vector<TallyLightEntry>> lights;
  bool flash;
  std::uint64_t generation;
  {
    std::lock_guard lock(lock_);
    // A discarded link's worker may still be handing on what it read before;
    // so may a link whose end has been told, whose mapping has been reset
    // and whose lights and outputs may have gone dark after it.
    if (link && (*link != live_link_ || live_link_end_told_)) return;
    lights = tally_lights;
    flash = flash_mode;
    // Taken with the check: a disconnect after it resets the mapping, which
    // then drops what is left of this update.
    generation = tally_controller.generation();
  }
  // Handed on first: neither output waits for anything. Under the same rule
  // as the lights: not once a reset has come since the check. The crew's
  // pages, like the operator's, come after the lights.
  outputs_.publish(tally_str, [&] { return tally_controller.generation() == generation; });
  // The lights' statuses wait in the window's queue and ride along with the
  // tally notification, so the page is woken once per update.
  tally_controller.send_tally_commands(
      tally_str, *lights, flash,
      [this](const std::string& ip) { tally_controller.flash_tally(ip); }, generation);
  outputs_.publish_to_crew(tally_str, [&] { return tally_controller.generation() == generation; });
  if (tally_controller.generation() == generation) {
    {
      std::lock_guard lock(lock_);
      last_tally_ = tally_str;
    }
    _notify({"onTallyUpdate", Json::array({tally_str})}, Delivery::newest);
  }
}

void Api::_on_connected() {
  link_connected(std::nullopt);
}

void Api::link_connected(std::optional<std::uint64_t> link) {
  {
    // Checked and marked in one hold, which a disconnect also takes to clear
    // the mark, so a link discarded meanwhile cannot leave the bridge marked.
    std::lock_guard lock(lock_);
    if (link && *link != live_link_) return;
    connected = true;
    // In the same hold as the check: a disconnect after it is told after it.
    outputs_.set_linked(true);
  }
  _notify({"onConnected"});
}

void Api::link_disconnected(std::uint64_t link) {
  {
    // Checked and marked in one hold, which a disconnect also takes: of the
    // link's own report and the disconnect, only the first tells the page.
    // Told with the link, not by `connected`, which an error of a link
    // still up (an ATEM's failing poll) clears before its end.
    std::lock_guard lock(lock_);
    if (link != live_link_ || std::exchange(live_link_end_told_, true)) return;
    connected = false;
  }
  link_ended();
  _notify({"onDisconnected"});
}

void Api::_on_disconnected() {
  connected = false;
  link_ended();
  _notify({"onDisconnected"});
}

void Api::_on_error(const std::string& message) {
  connected = false;
  _notify({"onError", Json::array({message})});
}

void Api::_update_status(const std::string& status) {
  _notify({"onStatusUpdate", Json::array({status})});
}

void Api::_notify(const Notification& n, Delivery delivery) {
  notify_in(_window_ref.get(), n, std::move(delivery));
}

Json Api::light_status_record(const LightStatus& status) {
  Json record{
      {"ok", status.ok},
      {"state", status.state},
      {"at", std::chrono::duration_cast<std::chrono::milliseconds>(status.at.time_since_epoch())
                 .count()}};
  if (!status.ok) {
    record["error"] = status.reason;
    record["detail"] = status.detail;
  }
  return record;
}

void Api::_notify_light_status(WindowRef* window_ref, const LightStatus& status) {
  if (!window_ref) return;
  try {
    notify_in(window_ref, {"onLightStatus", Json::array({status.ip, light_status_record(status)})},
              {Delivery::status, status.ip});
  } catch (const std::exception& e) {
    diag(std::string("Error evaluating JS: ") + e.what());
  }
}

}  // namespace vantrel
