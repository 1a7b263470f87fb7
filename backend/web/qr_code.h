#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// The QR code of `text` as an SVG image, dark modules on white within the
// four-module quiet zone a reader needs; it scales to whatever size it is
// shown at. Throws std::length_error for text too long for any QR code.
std::string qr_svg(std::string_view text);

}  // namespace vantrel
