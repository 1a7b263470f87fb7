#pragma once

#include <string_view>

namespace vantrel {

// Writes one diagnostic line (no time stamp, no level) to standard output and
// flushes it. Lines from concurrent threads never interleave.
void diag(std::string_view line);

}  // namespace vantrel
