#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "outputs/tsl.h"
#include "outputs/vmix_tally_server.h"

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

}  // namespace vantrel
