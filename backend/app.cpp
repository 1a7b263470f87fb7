#include "app.h"

#include <exception>
#include <thread>
#include <type_traits>

#include "atem.h"
#include "outputs.h"
#include "platform/diag.h"
#include "platform/local_addresses.h"
#include "platform/text_encoding.h"
#include "tricaster.h"
#include "vmix.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vantrel {
namespace {

Json success() {
  return Json{{"success", true}};
}
Json failure(const std::string& error) {
  return Json{{"success", false}, {"error", error}};
}

void eval_in(WindowRef* window_ref, const std::string& js_code, Delivery delivery) {
  if (!window_ref) return;
  try {
    window_ref->evaluate_js(js_code, std::move(delivery));
  } catch (const std::exception& e) {
    diag(std::string("Error evaluating JS: ") + e.what());
  }
}

}  // namespace

std::string js_string_body(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += hex[(c >> 4) & 0xF];
          out += hex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

Api::Api(std::shared_ptr<WindowRef> window_ref)
    : _window_ref(std::move(window_ref)),
      tally_controller([ref = _window_ref](const LightStatus& status) {
        _notify_light_status(ref.get(), status);
      }),
      // Each reports on its own thread, which ends before the fields it reaches go.
      outputs_{{"tsl", Json::array()}, {"vmix_tally_server", tally_server_status_json({}, false)}},
      tsl_([this] { outputs_changed(true, false); }),
      tally_server_([this] { outputs_changed(false, true); }) {}

Api::~Api() {
  // Only tests ever end an Api; a link left running must not report to it.
  if (vmix) vmix->cleanup();
  if (atem) atem->cleanup();
  if (tricaster) tricaster->cleanup();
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
      [live](const std::string& m) {
        if (auto api = live()) api->_on_error(m);
      },
  };
}

bool Api::is_live(std::uint64_t link) {
  std::lock_guard lock(lock_);
  return link == live_link_;
}

Json Api::call(std::string_view op, const Json& args) {
  try {
    if (!args.is_array()) return failure("Arguments must be a list");
    const auto text_arg = [&](std::size_t i) -> std::optional<std::string> {
      if (i >= args.size() || args[i].is_null()) return std::nullopt;
      if (!args[i].is_string()) throw std::invalid_argument("must be a text");
      return args[i].get<std::string>();
    };
    if (op == "connect") {
      return connect(text_arg(0).value_or(""), text_arg(1));
    }
    if (op == "disconnect") return disconnect();
    if (op == "get_status") return get_status();
    if (op == "set_tally_lights") {
      if (args.size() != 1 || !args[0].is_array()) return failure("tally_lights must be a list");
      return set_tally_lights(args[0]);
    }
    if (op == "set_flash_mode") {
      if (args.size() != 1 || !args[0].is_boolean())
        return failure("enabled must be true or false");
      return set_flash_mode(args[0].get<bool>());
    }
    if (op == "resend_tally_lights") return resend_tally_lights();
    if (op == "set_light_refresh") {
      if (args.size() != 1 || !args[0].is_number_integer() || args[0].get<long long>() < 0 ||
          args[0].get<long long>() > TallyLightController::MAX_REFRESH_SECONDS) {
        return failure("seconds must be a whole number from 0 to " +
                       std::to_string(TallyLightController::MAX_REFRESH_SECONDS));
      }
      return set_light_refresh(args[0].get<long long>());
    }
    if (op == "set_lights_off_on_link_end") {
      if (args.size() != 1 || !args[0].is_boolean())
        return failure("enabled must be true or false");
      return set_lights_off_on_link_end(args[0].get<bool>());
    }
    if (op == "set_link_keepalive") {
      if (args.size() != 1 || !args[0].is_boolean())
        return failure("enabled must be true or false");
      return set_link_keepalive(args[0].get<bool>());
    }
    if (op == "set_tsl_output") return set_tsl_output(args.empty() ? Json() : args[0]);
    if (op == "set_vmix_tally_server") {
      return set_vmix_tally_server(args.empty() ? Json() : args[0]);
    }
    if (op == "get_outputs") return get_outputs();
    if (op == "get_local_addresses") return get_local_addresses();
    if (op == "discover_tally_lights") return discover_tally_lights();
    if (op == "detect_tally_light") {
      const auto ip = text_arg(0);
      if (!ip) return failure("detect_tally_light takes the light's address");
      return detect_tally_light(*ip);
    }
    if (op == "rename_tally_light") {
      const auto ip = text_arg(0);
      const auto new_id = text_arg(1);
      if (!ip || !new_id) return failure("rename_tally_light takes an address and a new id");
      return rename_tally_light(*ip, *new_id);
    }
    if (op == "save_preset") {
      if (args.size() > 3 && !args[3].is_boolean() && !args[3].is_null()) {
        return failure("flash_mode must be true or false");
      }
      const Json lights = args.size() > 2 ? args[2] : Json::array();
      return save_preset(text_arg(0).value_or(""), text_arg(1).value_or(""), lights,
                         args.size() > 3 && args[3].is_boolean() && args[3].get<bool>(),
                         args.size() > 4 ? args[4] : Json());
    }
    if (op == "load_preset") return load_preset();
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

Json Api::connect(const std::string& switcher_type, const std::optional<std::string>& ip) {
  if (connected) return failure("Already connected");
  if (!ip || ip->empty()) return failure("Please enter " + switcher_type + " IP address");
  {
    std::lock_guard lock(lock_);
    this->switcher_type = switcher_type;
  }
  _update_status("Connecting...");
  if (switcher_type == "vMix") {
    open_link(vmix, *ip);
  } else if (switcher_type == "ATEM") {
    open_link(atem, *ip);
  } else if (switcher_type == "TriCaster") {
    open_link(tricaster, *ip);  // on its default port
  }
  return success();
}

template <class Connection>
void Api::open_link(std::shared_ptr<Connection>& slot, const std::string& ip) {
  const std::uint64_t link = ++links_made_;
  std::shared_ptr<Connection> connection;
  if constexpr (std::is_constructible_v<Connection, SwitcherCallbacks,
                                        std::shared_ptr<const LinkOptions>>) {
    connection = std::make_shared<Connection>(callbacks(link), link_options_);
  } else {
    connection = std::make_shared<Connection>(callbacks(link));
  }
  std::shared_ptr<Connection> replaced;
  {
    std::lock_guard lock(lock_);
    replaced = std::exchange(slot, connection);
    live_link_ = link;
    live_link_end_told_ = false;
  }
  // A discarded connection must never report again, an attempt under way included.
  if (replaced) replaced->cleanup();
  connection->connect(ip);
}

Json Api::disconnect() {
  // Only the slot of the current type is released; the call is made without the lock.
  std::shared_ptr<VmixConnection> vmix_link;
  std::shared_ptr<AtemConnection> atem_link;
  std::shared_ptr<TricasterConnection> tricaster_link;
  std::uint64_t link;
  {
    std::lock_guard lock(lock_);
    link = live_link_;
    if (switcher_type == "vMix") {
      vmix_link = std::move(vmix);
    } else if (switcher_type == "ATEM") {
      atem_link = std::move(atem);
    } else if (switcher_type == "TriCaster") {
      tricaster_link = std::move(tricaster);
    }
  }
  if (vmix_link) vmix_link->disconnect();
  if (atem_link) atem_link->disconnect();
  if (tricaster_link) tricaster_link->disconnect();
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
    _eval_js("window.onDisconnected()");
  } else {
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
  std::shared_ptr<VmixConnection> vmix_link;
  std::shared_ptr<TricasterConnection> tricaster_link;
  {
    std::lock_guard lock(lock_);
    vmix_link = vmix;
    tricaster_link = tricaster;
  }
  if (vmix_link) vmix_link->apply_options();
  if (tricaster_link) tricaster_link->apply_options();
  return success();
}

void Api::link_ended() {
  tally_controller.reset();
  if (lights_off_on_link_end_) {
    tally_controller.lights_off(*current_lights());
    // What follows Vantrel goes dark with the lights; after the reset, so
    // no tally read before it can follow.
    std::lock_guard lock(publish_lock_);
    const std::string all_off(last_tally_size_, '0');
    tsl_.publish(all_off);
    tally_server_.publish(all_off);
  }
}

void Api::publish_to_outputs(const std::string& tally_str, std::uint64_t generation) {
  std::lock_guard lock(publish_lock_);
  if (tally_controller.generation() != generation) return;
  last_tally_size_ = tally_str.size();
  tsl_.publish(tally_str);
  tally_server_.publish(tally_str);
}

Json Api::set_tsl_output(const Json& config) {
  try {
    TslSettings settings = read_tsl_settings(config);
    tsl_.configure(std::move(settings.destinations), std::move(settings.mapping));
  } catch (const std::invalid_argument& e) {
    return failure(e.what());
  }
  outputs_changed(true, false);
  return success();
}

Json Api::set_vmix_tally_server(const Json& config) {
  TallyServerSettings settings;
  try {
    settings = read_tally_server_settings(config);
  } catch (const std::invalid_argument& e) {
    return failure(e.what());
  }
  const bool listening = tally_server_.status().listening;
  {
    std::lock_guard lock(outputs_lock_);
    // A preset load asks again for what runs: the lights following the server stay.
    if (settings.enabled && tally_server_wanted_ && listening && settings == tally_server_settings_)
      return success();
    tally_server_wanted_ = settings.enabled;
    tally_server_settings_ = settings;
  }
  tally_server_.stop();
  Json result = success();
  if (settings.enabled) {
    try {
      tally_server_.start(settings.port, settings.bind_address);
    } catch (const std::exception& e) {
      std::lock_guard lock(outputs_lock_);
      tally_server_wanted_ = false;
      result = failure(e.what());
    }
  }
  outputs_changed(false, true);
  return result;
}

Json Api::get_outputs() {
  return outputs_record(true, true);
}

Json Api::get_local_addresses() {
  return Json{{"success", true}, {"addresses", local_ipv4_addresses()}};
}

Json Api::outputs_record(bool tsl, bool server) {
  // Asked and kept in one hold, so an older answer never replaces a newer one.
  std::lock_guard lock(outputs_lock_);
  if (tsl) outputs_["tsl"] = tsl_status_json(tsl_.status());
  if (server) {
    outputs_["vmix_tally_server"] =
        tally_server_status_json(tally_server_.status(), tally_server_wanted_);
  }
  return outputs_;
}

void Api::outputs_changed(bool tsl, bool server) {
  const Json record = outputs_record(tsl, server);
  eval_in(_window_ref.get(),
          "window.onOutputStatus(" +
              record.dump(-1, ' ', true, nlohmann::detail::error_handler_t::replace) + ")",
          {Delivery::status, "outputs"});
}

Json Api::set_tally_lights(Json tally_lights) {
  auto entries =
      std::make_shared<const std::vector<TallyLightEntry>>(read_tally_lights(tally_lights));
  std::lock_guard lock(lock_);
  this->tally_lights = std::move(entries);
  return success();
}

Json Api::set_flash_mode(bool enabled) {
  flash_mode = enabled;
  return success();
}

Json Api::discover_tally_lights() {
  return discovery.discover();
}

Json Api::detect_tally_light(const std::string& ip) {
  tally_controller.identify(ip);
  return success();
}

Json Api::rename_tally_light(const std::string& ip, const std::string& new_id) {
  try {
    TallyLightController::send_rename_command(ip, new_id);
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
  // Handed on first: neither output waits for anything.
  publish_to_outputs(tally_str, generation);
  // The lights' statuses follow the tally notification, so the page is
  // woken once per update rather than once per light.
  std::vector<LightStatus> told;
  tally_controller.send_tally_commands(
      tally_str, *lights, flash,
      [this](const std::string& ip) { tally_controller.flash_tally(ip); }, generation, &told);
  if (tally_controller.generation() == generation) {
    _eval_js("window.onTallyUpdate('" + js_string_body(tally_str) + "')", Delivery::newest);
  }
  for (const LightStatus& status : told)
    _notify_light_status(_window_ref.get(), status);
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
  }
  _eval_js("window.onConnected()");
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
  _eval_js("window.onDisconnected()");
}

void Api::_on_disconnected() {
  connected = false;
  link_ended();
  _eval_js("window.onDisconnected()");
}

void Api::_on_error(const std::string& message) {
  connected = false;
  _eval_js("window.onError('" + js_string_body(message) + "')");
}

void Api::_update_status(const std::string& status) {
  _eval_js("window.onStatusUpdate('" + js_string_body(status) + "')");
}

void Api::_eval_js(const std::string& js_code, Delivery delivery) {
  eval_in(_window_ref.get(), js_code, std::move(delivery));
}

void Api::_notify_light_status(WindowRef* window_ref, const LightStatus& status) {
  if (!window_ref) return;
  try {
    Json record{
        {"ok", status.ok},
        {"state", status.state},
        {"at", std::chrono::duration_cast<std::chrono::milliseconds>(status.at.time_since_epoch())
                   .count()}};
    if (!status.ok) {
      record["error"] = status.reason;
      record["detail"] = status.detail;
    }
    // ASCII only, any bytes that are not UTF-8 replaced: the record stands
    // in the script as a literal, and nothing in it can end it early.
    eval_in(window_ref,
            "window.onLightStatus('" + js_string_body(status.ip) + "', " +
                record.dump(-1, ' ', true, nlohmann::detail::error_handler_t::replace) + ")",
            {Delivery::status, status.ip});
  } catch (const std::exception& e) {
    diag(std::string("Error evaluating JS: ") + e.what());
  }
}

std::filesystem::path resource_root() {
  namespace fs = std::filesystem;
  std::error_code ec;
#ifdef _WIN32
  wchar_t module[MAX_PATH];
  const fs::path exe(std::wstring(module, GetModuleFileNameW(nullptr, module, MAX_PATH)));
#else
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
#endif
  if (!exe.empty() && fs::exists(exe.parent_path() / "frontend" / "index.html", ec)) {
    return exe.parent_path();
  }
  // From the source tree: the parent of the directory holding this unit.
  return fs::absolute(fs::path(__FILE__).parent_path().parent_path(), ec);
}

std::string resource_path(const std::string& relative_path) {
  return utf8_of(resource_root() / path_from_utf8(relative_path).make_preferred());
}

std::string get_icon_path() {
#ifdef _WIN32
  std::error_code ec;
  if (const auto ico = resource_path("icon.ico"); std::filesystem::exists(path_from_utf8(ico), ec))
    return ico;
#endif
  return resource_path("icon.png");
}

std::string file_url(const std::string& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string p = path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::string url = "file://";
  std::size_t from = 0;
  // A drive path ("C:/...") keeps its letter and colon after the empty authority.
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    url += '/';
    url += p.substr(0, 2);
    from = 2;
  }
  for (std::size_t i = from; i < p.size(); ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '.' || c == '-' || c == '~' || c == '/';
    if (plain) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 0xF];
    }
  }
  return url;
}

void set_windows_app_id() {
#ifdef _WIN32
  // Looked up at run time, as the shell library may be missing.
  using SetId = HRESULT(WINAPI*)(PCWSTR);
  HMODULE shell = LoadLibraryW(L"shell32.dll");
  const auto set_id = shell ? reinterpret_cast<SetId>(reinterpret_cast<void*>(
                                  GetProcAddress(shell, "SetCurrentProcessExplicitAppUserModelID")))
                            : nullptr;
  if (!set_id) {
    diag("Could not set Windows AppUserModelID: error " + std::to_string(GetLastError()));
    return;
  }
  const std::string id = APP_USER_MODEL_ID;
  set_id(std::wstring(id.begin(), id.end()).c_str());  // ASCII
#endif
}

}  // namespace vantrel
