#include "web/qr_code.h"

#include <qrcodegen.hpp>
#include <stdexcept>

namespace vantrel {

std::string qr_svg(std::string_view text) {
  using qrcodegen::QrCode;
  // Medium correction: read from a screen across a desk, with room to spare.
  const QrCode qr = QrCode::encodeText(std::string(text).c_str(), QrCode::Ecc::MEDIUM);
  constexpr int QUIET = 4;
  const int size = qr.getSize() + 2 * QUIET;
  std::string path;
  for (int y = 0; y < qr.getSize(); ++y) {
    for (int x = 0; x < qr.getSize(); ++x) {
      if (qr.getModule(x, y))
        path += "M" + std::to_string(x + QUIET) + "," + std::to_string(y + QUIET) + "h1v1h-1z";
    }
  }
  const std::string box = std::to_string(size);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + box + " " + box +
         "\" shape-rendering=\"crispEdges\"><rect width=\"" + box + "\" height=\"" + box +
         "\" fill=\"#fff\"/><path d=\"" + path + "\" fill=\"#000\"/></svg>";
}

}  // namespace vantrel
