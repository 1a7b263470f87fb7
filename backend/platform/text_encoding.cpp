#include "platform/text_encoding.h"

#include <cstdint>
#include <cstdio>

namespace vantrel {
namespace {

enum class Fault { none, start_byte, continuation_byte, end_of_data };

struct Sequence {
  Fault fault;
  std::size_t length;  // whole sequence if well-formed, else the maximal subpart (at least 1)
  bool valid() const { return fault == Fault::none; }
};

// Classifies the sequence starting at bytes[i] by the well-formed table of
// Unicode (chapter 3, table 3-7).
Sequence next_sequence(std::string_view bytes, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(bytes[i]);
  if (b0 < 0x80) return {Fault::none, 1};
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {Fault::start_byte, 1};
  }
  std::size_t n = 1;
  for (; n < need && i + n < bytes.size(); ++n) {
    const auto b = static_cast<std::uint8_t>(bytes[i + n]);
    const bool ok = n == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return {Fault::continuation_byte, n};
  }
  return {n == need ? Fault::none : Fault::end_of_data, n};
}

}  // namespace

std::string utf8_decode_strict(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence s = next_sequence(bytes, i);
    if (!s.valid()) {
      char text[128];
      std::snprintf(text, sizeof text, "invalid UTF-8: byte 0x%02X at offset %zu (%s)",
                    static_cast<unsigned>(static_cast<std::uint8_t>(bytes[i])), i,
                    s.fault == Fault::start_byte          ? "invalid start byte"
                    : s.fault == Fault::continuation_byte ? "invalid continuation byte"
                                                          : "unexpected end of data");
      throw EncodingError(text);
    }
    i += s.length;
  }
  return std::string(bytes);
}

std::string utf8_decode_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence s = next_sequence(bytes, i);
    if (s.valid()) {
      out.append(bytes.substr(i, s.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += s.length;
  }
  return out;
}

}  // namespace vantrel
