#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace vantrel {

// Bytes that cannot be decoded (or text that cannot be encoded) strictly.
class EncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Text inside the core is UTF-8 in std::string; these turn outside bytes into it.

// Returns the bytes unchanged if they are well-formed UTF-8, else throws
// EncodingError naming the first offending byte.
std::string utf8_decode_strict(std::string_view bytes);

// Replaces each maximal ill-formed subsequence with one U+FFFD, as Unicode's
// "substitution of maximal subparts" practice prescribes.
std::string utf8_decode_replace(std::string_view bytes);

}  // namespace vantrel
