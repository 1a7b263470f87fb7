#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// Writes one diagnostic line (no time stamp, no level) to standard output and
// flushes it. Lines from concurrent threads never interleave.
void diag(std::string_view line);

// Text from a peer (a switcher, a light, the network) made fit for a
// diagnostic line: its control characters written as visible escapes (\n, \r,
// \t, \x1b, and \xNN for the other C0 controls and DEL), so it can neither end
// the line early nor forge another nor drive a terminal. Everything else,
// non-ASCII text included, is kept as it is.
std::string escape_controls(std::string_view peer_text);

}  // namespace vantrel
