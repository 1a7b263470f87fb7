#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// Standard base64 (RFC 4648, with padding): how a file's bytes travel in a
// record of the page.
std::string base64_encode(std::string_view bytes);
// None for anything but well-formed base64 with its padding.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace vantrel
