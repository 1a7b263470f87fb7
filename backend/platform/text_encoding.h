#pragma once

#include <filesystem>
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

// The platform's default text encoding, for files the operator keeps. On
// Linux: the codeset of the locale that the environment names (LC_ALL, then
// LC_CTYPE, then LANG), read afresh on each call; the C and POSIX locales,
// and a locale that cannot be loaded (which leaves a program in C), count as
// "UTF-8". On Windows: the ANSI code page, as "cp<number>".
std::string default_encoding();

// Convert between UTF-8 text and `encoding` (a name default_encoding() can
// give), strictly both ways: a character the encoding cannot represent
// exactly, bytes it cannot decode, or text that is not well-formed UTF-8
// throw EncodingError. A byte-order mark is neither added nor removed.
std::string encode_strict(std::string_view utf8, const std::string& encoding);
std::string decode_strict(std::string_view bytes, const std::string& encoding);

// Paths are UTF-8 text inside the core. These cross to and from the
// system's own form (wide on Windows), so any file name survives, whatever
// the ANSI code page can represent.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string utf8_of(const std::filesystem::path& path);

}  // namespace vantrel
