#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// The core's rules for reading text, each written once. Where readers must
// differ (which white space, which digits), the variants stand side by side
// here under their own names. Pure and without dependencies, so the platform
// layer reads UTF-8 by the same table.

// Why a UTF-8 sequence is not well-formed.
enum class Utf8Fault { none, start_byte, continuation_byte, end_of_data };

// One character as Unicode's table of well-formed UTF-8 sequences reads it
// (chapter 3, table 3-7: no overlongs, no surrogates, nothing past U+10FFFF).
struct Utf8Char {
  char32_t code_point;  // U+FFFD when the sequence is not well-formed
  std::size_t length;   // the whole sequence if well-formed, else the maximal subpart (at least 1)
  Utf8Fault fault;
  bool valid() const { return fault == Utf8Fault::none; }
};

// The character that starts at bytes[at]; `at` must be inside `bytes`.
Utf8Char utf8_char_at(std::string_view bytes, std::size_t at);

// A byte that continues a UTF-8 sequence (10xxxxxx) rather than starting a character.
constexpr bool is_utf8_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// One char per character of `utf8`: an ASCII character as itself, any other
// as `other`. Characters are counted by the bytes that start them, so on
// ill-formed text a stray continuation byte belongs to the character before
// it (one at the very start counts as a character), where utf8_char_at would
// make each maximal subpart a character of its own. The tally string counts
// its positions this way. Stops after `max_characters`, so a caller that needs
// only the first few of a peer's text reads no further.
std::string ascii_per_character(std::string_view utf8, char other,
                                std::size_t max_characters = std::string_view::npos);

// Which characters count as white space. Each reader keeps the set it has
// always trimmed:
enum class WhiteSpace {
  // Space, tab, LF, VT, FF and CR, as the switchers' line protocols and every
  // number the core reads mean it.
  ascii,
  // Unicode's White_Space property: a light's announced name may end in a
  // no-break or an ideographic space as easily as in a plain one.
  unicode,
  // White_Space and the information separators U+001C to U+001F: what a
  // preset file's line is trimmed of.
  unicode_and_separators,
};

bool is_white_space(char32_t c, WhiteSpace set);

// `text` without the white space of `set` at either end. The Unicode sets read
// it as UTF-8 by utf8_char_at, so a sequence that is not well-formed is never
// white space (an overlong space included). An ASCII byte never stands inside
// a longer sequence, so `ascii` goes byte by byte.
std::string_view trim(std::string_view text, WhiteSpace set);

// Whether single underscores may stand between digits ("1_000").
enum class DigitGroups { none, underscores };

// A base-10 integer: ASCII white space at either end, one optional sign, then
// ASCII digits (grouped as `groups` allows). A value too wide for the type
// saturates, so it still reads as out of any range.
std::optional<std::int64_t> parse_decimal(std::string_view text, DigitGroups groups);

// ASCII letters only, whatever the locale: names in a protocol are ASCII.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
// Whether `s` is `lower` in any case of ASCII letters; `lower` is in lower case already.
bool equal_ignoring_case(std::string_view s, std::string_view lower);

}  // namespace vantrel
