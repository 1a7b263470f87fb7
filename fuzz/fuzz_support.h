#pragma once

// What the fuzz targets share: a failed property aborts with its reason, and
// the input is cut into the chunks a peer's receives would deliver.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vantrel::fuzz {

inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

// Each chunk is a length byte followed by that many bytes (fewer at the end
// of the input), so the fuzzer chooses where receives split the stream.
class Chunks {
 public:
  Chunks(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  bool next(std::string_view& chunk) {
    if (rest_.empty()) return false;
    const auto length = static_cast<unsigned char>(rest_.front());
    rest_.remove_prefix(1);
    chunk = rest_.substr(0, length);
    rest_.remove_prefix(chunk.size());
    return true;
  }

 private:
  std::string_view rest_;
};

// Well-formed UTF-8 as Unicode defines it (no overlongs, no surrogates,
// nothing past U+10FFFF), written apart from the code it checks.
inline bool is_well_formed_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
    } else if (b == 0xE0) {
      n = 2, lo = 0xA0;
    } else if (b == 0xED) {
      n = 2, hi = 0x9F;
    } else if (b >= 0xE1 && b <= 0xEF) {
      n = 2;
    } else if (b == 0xF0) {
      n = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      n = 3;
    } else if (b == 0xF4) {
      n = 3, hi = 0x8F;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // the sequence runs past the end
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      const unsigned char low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
      if (c < low || c > high) return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace vantrel::fuzz
