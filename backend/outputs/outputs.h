#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "outputs/tsl.h"
#include "outputs/vmix_tally_server.h"
#include "web/crew_server.h"

namespace vantrel {

// The outputs' settings as the page and the preset file hold them, read and
// written in this one place: the TSL UMD destinations and mapping, and the
// vMix tally server's switch and port.

struct TslSettings {
  std::vector<TslDestination> destinations;  // none: the output is off
  TslMapping mapping;
};

struct TallyServerSettings {
  bool enabled = false;
  std::uint16_t port = 0;
  std::string bind_address = "0.0.0.0";  // numeric IPv4; every address by default
  bool operator==(const TallyServerSettings&) const = default;
};

struct CrewPagesSettings {
  bool enabled = false;
  std::uint16_t port = 0;                // 0: CrewServer::DEFAULT_PORT, or the next free one
  std::string bind_address = "0.0.0.0";  // phones are on the network
  std::string access_code;               // empty: none asked
  bool operator==(const CrewPagesSettings&) const = default;
};

// The most labels a mapping holds: far more inputs than any switcher has.
inline constexpr std::size_t MAX_TSL_LABELS = 1000;

// {destinations: [{host, port, version, transport}], address_offset, labels:
// {"N": text}} as settings; absent parts take their defaults. Throws
// std::invalid_argument with a text for the operator. What the output itself
// checks (versions, transports, the offset's range) is left to it.
TslSettings read_tsl_settings(const Json& config);
Json tsl_settings_json(const TslSettings& settings);

// {enabled, port, bind_address}; the port is 1 to 65535, the address (an
// interface's own, to listen on that one alone) is left to the server to
// check. Throws std::invalid_argument.
TallyServerSettings read_tally_server_settings(const Json& config);

// {enabled, port, bind_address, access_code}; a port of 0 or none takes the
// default. Throws std::invalid_argument.
CrewPagesSettings read_crew_pages_settings(const Json& config);

// What the page shows of each: the settings with each one's state.
Json tsl_status_json(const std::vector<TslDestinationStatus>& statuses);
Json tally_server_status_json(const VmixTallyServerStatus& status, bool enabled);

// The outputs in a preset: {tsl: ..., vmix_tally_server: {enabled, port}} as
// lines (none for an output at its defaults), and those lines read back into
// `outputs` (which starts as preset_outputs_default()). Lines of keys no older
// reader knows, and none begins with one it knows.
std::string outputs_preset_lines(const Json& outputs, std::string_view line_end);
Json preset_outputs_default();
// False when `line` is no output line.
bool read_outputs_preset_line(std::string_view line, Json& outputs);

// What follows Vantrel besides the lights: TSL UMD displays, the vMix tally
// server and the crew's tally pages, as the page sets them (all off until
// then), handed each tally by the bridge and never waiting for a display or
// a client.
//
// Every method may be called from any thread. `on_status` hears the whole
// record (as record() gives it) whenever what the page shows of an output
// changes, on the thread that changed it, with no lock held; it must return
// soon. It is never called once the object is gone.
class Outputs {
 public:
  explicit Outputs(std::function<void(const Json& record)> on_status);
  // Stops the crew pages' server first: its thread reports to everything here.
  ~Outputs();
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;

  // The page's settings of each (see read_tsl_settings and
  // read_tally_server_settings), answered with a result record. Settings
  // the server already runs with leave it and its clients alone.
  Json set_tsl_output(const Json& config);
  Json set_vmix_tally_server(const Json& config);
  // With no port, the default or the next free one of CREW_PORTS_TRIED.
  Json set_crew_pages(const Json& config);
  static constexpr int CREW_PORTS_TRIED = 20;
  // {tsl: [destination with its state], vmix_tally_server: {settings, state,
  // clients}, crew_pages: {settings, state, pages, addresses: [{address,
  // url, qr_svg}]}}.
  Json record();
  // The settings as the page last gave them, in a preset's shape: {tsl:
  // {destinations, address_offset, labels}, vmix_tally_server: {enabled,
  // port, bind_address}}.
  Json settings();

  // Hands `tally_str` on, unless `current()`, asked in the same hold a
  // go_dark() takes, says it is stale: a tally read before a link's end
  // never follows its "all off".
  void publish(const std::string& tally_str, const std::function<bool()>& current);
  // The same for the crew's pages, which the bridge hands each tally once
  // the lights have been commanded: however many phones are open, their
  // sockets are written after the lights', never alongside.
  void publish_to_crew(const std::string& tally_str, const std::function<bool()>& current);
  // Every display and client goes dark: "all off" as long as the last tally.
  void go_dark();

  // What the crew's pages show besides the tally: whether a switcher is
  // linked, and the names of the inputs where known: an input's TSL label,
  // else the switcher's name for it, else the name of its light.
  void set_linked(bool linked);
  void set_light_names(std::map<long long, std::string> names);
  // The switcher's own names of its inputs, input 1 first (OBS's sources),
  // which come before the lights' names.
  void set_input_names(std::vector<std::string> names);

 private:
  // The record, with `tsl`, `server` or both asked afresh (the other as last heard).
  Json record(bool tsl, bool server);
  void changed(bool tsl, bool server);
  Json crew_record();  // with lock_ held
  // The crew pages' state record as it stands, to the server when it runs;
  // with lock_ held.
  void show_crew();

  const std::function<void(const Json&)> on_status_;
  // Held from reading the TSL settings and the names to configuring the
  // output with them, so the last of the two to change is what it has.
  std::mutex configure_lock_;
  std::mutex crew_change_lock_;  // held through a change of the crew pages' settings
  std::mutex lock_;              // guards the fields below
  Json record_;
  bool server_wanted_ = false;
  TallyServerSettings server_settings_;          // as the server was last started
  Json tsl_settings_ = tsl_settings_json({});    // as the page last gave them
  CrewPagesSettings crew_settings_;              // as the page last gave them
  std::string crew_error_;                       // why the last start failed
  std::unique_ptr<CrewServer> crew_;             // while the pages are on
  std::map<std::string, std::string> qr_codes_;  // by address, for the server as it runs
  bool linked_ = false;
  std::optional<std::string> crew_tally_;  // the link's last tally handed on; none yet
  std::size_t crew_inputs_ = 0;            // the inputs the last tally had, kept past a link's end
  std::map<long long, std::string> light_names_;
  std::vector<std::string> input_names_;
  // Held while a tally is handed on, so what is checked is what goes.
  std::mutex publish_lock_;
  std::size_t last_tally_size_ = 0;  // guarded by publish_lock_
  // Last, so they stop first: their threads report to what is above.
  TslOutput tsl_;
  VmixTallyServer tally_server_;
};

}  // namespace vantrel
