#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/window.h"
#include "common/json.h"
#include "lights/repeater.h"
#include "lights/tally.h"
#include "links/switcher.h"
#include "links/switcher_link.h"
#include "outputs/outputs.h"
#include "setup/discovery.h"
#include "setup/presets.h"

namespace vantrel {

// The bridge object the page calls. Every operation returns a result record;
// the page hears of everything else through notifications run in the page.
// Make it with std::make_shared: connections report to it through weak references.
class Api : public std::enable_shared_from_this<Api> {
 public:
  explicit Api(std::shared_ptr<WindowRef> window_ref);
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // The one entry for the page: runs bridge operation `op` with the JSON
  // array `args`. Anything but a bridge operation, or malformed arguments,
  // gives {success: false, error}.
  Json call(std::string_view op, const Json& args);
  // The names of the bridge operations call() runs, in one table.
  static std::vector<std::string_view> operations();
  // call() as the window hands it on (a PageCallHandler): arguments that are
  // not JSON, or not UTF-8, give {success: false, error}; text a peer sent
  // that is not UTF-8 reaches the page with U+FFFD in its place.
  std::string call_text(const std::string& op, const std::string& args_json);

  // `password` is for a switcher that asks for one (OBS); the others ignore it.
  Json connect(const std::string& switcher_type, const std::optional<std::string>& ip,
               const std::string& password = {});
  Json disconnect();
  Json get_status();
  // Lights that name their input (`input_name`) follow it to its number
  // while the switcher names its inputs; the page then hears
  // onTallyLights(lights, moves) with the list as the core now holds it.
  Json set_tally_lights(Json tally_lights);
  Json set_flash_mode(bool enabled);

  // Light health and recovery.
  Json resend_tally_lights();
  // Every `seconds` (0: never), the lights are sent their states again.
  Json set_light_refresh(long long seconds);
  Json set_lights_off_on_link_end(bool enabled);
  // The vMix and TriCaster links notice a switcher that has vanished (see
  // TcpSocket::set_keepalive), from now on: the live link too. Off until set.
  Json set_link_keepalive(bool enabled);

  // Outputs: the tally handed on to TSL UMD displays and to vMix tally
  // clients. Both are off until the page sets them.
  Json set_tsl_output(const Json& config);
  // Unchanged settings leave a listening server and its clients alone.
  Json set_vmix_tally_server(const Json& config);
  // The crew's tally pages (see CrewServer): off until the page sets them.
  Json set_crew_pages(const Json& config);
  Json get_outputs();
  // This computer's IPv4 addresses, for the page to offer as the ones to
  // listen on: {success, addresses: ["192.168.1.20", ..., "127.0.0.1"]}.
  Json get_local_addresses();

  // Light tools.
  Json discover_tally_lights();
  Json detect_tally_light(const std::string& ip);
  Json rename_tally_light(const std::string& ip, const std::string& new_id);

  // Presets, through the window's file dialogs.
  Json save_preset(const std::string& switcher_type, const std::string& ip,
                   const Json& tally_lights, bool flash_mode, const Json& options = nullptr);
  Json load_preset();
  // Presets without a dialog, for a page that hands files over itself (the
  // browser's download and file picker): the same writer and reader, the
  // file's bytes in base64. export_preset gives {success, file_name,
  // content_base64}; import_preset gives what load_preset does.
  Json export_preset(const std::string& switcher_type, const std::string& ip,
                     const Json& tally_lights, bool flash_mode, const Json& options = nullptr);
  Json import_preset(const std::string& file_name, const std::string& content_base64);

  // What the bridge holds, for a page that arrives while Vantrel runs: the
  // link, the lights and their health, the settings, the outputs and the
  // last tally (see frontend/bridge.js for the record's fields).
  Json get_state();
  // Ends the program as closing the window does.
  Json quit();

  Window* window() const { return _window_ref ? _window_ref->window() : nullptr; }

  // Connection callbacks.
  void _on_tally_update(const std::string& tally_str);
  void _on_connected();
  void _on_disconnected();
  void _on_error(const std::string& message);

  void _update_status(const std::string& status);
  // Tells the page how a command to a light went, as a `status` delivery.
  static void _notify_light_status(WindowRef* window_ref, const LightStatus& status);
  // The record the page is given of a light's command.
  static Json light_status_record(const LightStatus& status);
  // A tally notification is `Delivery::newest`: a page that falls behind
  // skips to the latest tally; every other notification reaches it.
  void _notify(const Notification& n, Delivery delivery = Delivery::every);

 private:
  // The callbacks of link number `link`.
  SwitcherCallbacks callbacks(std::uint64_t link);
  // Relays a tally of link `link` (any link when none is given), unless
  // that link has been discarded since.
  void relay_tally(const std::string& tally_str, std::optional<std::uint64_t> link);
  // Marks the bridge connected for link `link` (any link when none is
  // given), unless that link has been discarded since.
  void link_connected(std::optional<std::uint64_t> link);
  // Tells the page that link `link` has ended, unless that link has been
  // discarded since or its end has been told already.
  void link_disconnected(std::uint64_t link);
  bool is_live(std::uint64_t link);
  // A link has ended and the page is about to hear of it: the mapping starts
  // afresh, and the lights go off if the operator asked for it, and what
  // follows Vantrel with them.
  void link_ended();
  std::shared_ptr<const std::vector<TallyLightEntry>> current_lights();
  // The crew pages' names of the lights' inputs, from what the scans and
  // renames have said of each address; with lock_ held.
  void name_lights();
  // The live link's names of its inputs, to the page and the crew pages.
  void name_inputs(const std::vector<std::string>& names, std::uint64_t link);
  // The lights kept on their inputs' names (follow_input_names; `before`:
  // the names replaced, to see a rename), with lock_ held; when they
  // changed, `lights` is the list the page must hear of.
  FollowedNames follow_names(Json& lights, const std::vector<std::string>& before = {});
  void tell_followed(const Json& lights, const FollowedNames& followed);

  // The record of each light's last command, as the page was told it.
  struct LightHealth {
    std::mutex lock;
    Json by_ip = Json::object();
  };

  std::shared_ptr<WindowRef> _window_ref;
  const std::shared_ptr<LightHealth> light_health_ = std::make_shared<LightHealth>();
  TallyLightController tally_controller;
  PresetManager preset_manager;
  TallyDiscovery discovery;
  std::atomic<bool> connected{false};
  std::atomic<bool> flash_mode{false};
  std::atomic<bool> lights_off_on_link_end_{false};
  std::atomic<long long> refresh_seconds_{0};
  std::atomic<std::uint64_t> links_made_{0};
  const std::shared_ptr<LinkOptions> link_options_ = std::make_shared<LinkOptions>();
  Repeater refresher_;

  std::mutex lock_;  // the bridge lock: guards the fields below
  // The connection of the last accepted connect, whatever its kind; a link
  // that ended by itself stays until a disconnect or the next connect.
  std::optional<SwitcherLink> link_;
  std::string switcher_type = "vMix";
  std::string ip_;                            // of the last accepted connect
  Json tally_lights_record_ = Json::array();  // as the page gave them
  // The page's lights, read once when it sets them; each update takes the list
  // as it stands, and a later set_tally_lights replaces it without touching it.
  std::shared_ptr<const std::vector<TallyLightEntry>> tally_lights =
      std::make_shared<const std::vector<TallyLightEntry>>();
  std::uint64_t live_link_ = 0;  // the link whose tallies are relayed; 0: none
  // The page has been told of the live link's end: its own report and a
  // disconnect tell it once between them.
  bool live_link_end_told_ = false;
  bool live_link_failed_ = false;                         // the live link has reported an error
  std::map<std::string, std::string> light_names_by_ip_;  // as scans and renames found them
  std::vector<std::string> input_names_;                  // as the live link last named its inputs
  // The last tally relayed, until the mapping starts afresh.
  std::optional<std::string> last_tally_;

  // Last, so it stops first; its threads report to the window alone.
  Outputs outputs_;
};

}  // namespace vantrel
