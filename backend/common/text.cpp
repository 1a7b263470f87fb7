/*
 * Reads UTF-8, white space and decimal numbers out of text that may be malformed. The decoder
 * reports a fault along with a length of at least one, so a caller can always step past bad bytes.
 * Trimming for the Unicode sets rests on that decoder, while number parsing trims ASCII white
 * space only. Nothing here keeps state.
 */
#include "common/text.h"

#include <algorithm>
#include <limits>

namespace vantrel {
namespace {

constexpr char32_t REPLACEMENT = U'\uFFFD';

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_ascii_space(char byte) {
  return is_white_space(static_cast<unsigned char>(byte), WhiteSpace::ascii);
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

Utf8Char utf8_char_at(std::string_view bytes, std::size_t at) {
  const auto b0 = static_cast<std::uint8_t>(bytes[at]);
  if (b0 < 0x80) return {b0, 1, Utf8Fault::none};
  std::size_t need;
  // Only the second byte's range ever narrows: after E0 and F0 to shut out overlongs, after ED
  // surrogates, after F4 anything past U+10FFFF.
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
    return {REPLACEMENT, 1, Utf8Fault::start_byte};
  }
  // Keeps the payload bits of the first byte: five, four or three for a length of two, three or
  // four.
  char32_t code_point = b0 & (0x7F >> need);
  std::size_t n = 1;
  for (; n < need && at + n < bytes.size(); ++n) {
    const auto b = static_cast<std::uint8_t>(bytes[at + n]);
    const bool ok = n == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    // The offending byte is not counted, as it may start a character itself: E2 82 41 gives length
    // 2, and 41 is read next.
    if (!ok) return {REPLACEMENT, n, Utf8Fault::continuation_byte};
    code_point = (code_point << 6) | (b & 0x3F);
  }
  if (n < need) return {REPLACEMENT, n, Utf8Fault::end_of_data};
  return {code_point, need, Utf8Fault::none};
}

std::string ascii_per_character(std::string_view utf8, char other, std::size_t max_characters) {
  std::string out;
  out.reserve(std::min(utf8.size(), max_characters));
  for (const char c : utf8) {
    const bool ascii = static_cast<unsigned char>(c) < 0x80;
    // With '?' as `other`, "1é2" becomes "1?2": the first byte of é gives the '?' and its second
    // is skipped here.
    if (!ascii && is_utf8_continuation(c) && !out.empty()) continue;  // the character before's
    if (out.size() == max_characters) break;
    out += ascii ? c : other;
  }
  return out;
}

bool equal_ignoring_case(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (ascii_lower(s[i]) != lower[i]) return false;
  }
  return true;
}

bool is_white_space(char32_t c, WhiteSpace set) {
  switch (set) {
    case WhiteSpace::ascii:
      return c == ' ' || (c >= '\t' && c <= '\r');
    case WhiteSpace::unicode:
      return is_unicode_white_space(c);
    case WhiteSpace::unicode_and_separators:
      return (c >= 0x1C && c <= 0x1F) || is_unicode_white_space(c);
  }
  return false;
}

std::string_view trim(std::string_view text, WhiteSpace set) {
  if (set == WhiteSpace::ascii) {
    while (!text.empty() && is_ascii_space(text.front()))
      text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back()))
      text.remove_suffix(1);
    return text;
  }
  while (!text.empty()) {
    const Utf8Char c = utf8_char_at(text, 0);
    if (!c.valid() || !is_white_space(c.code_point, set)) break;
    text.remove_prefix(c.length);
  }
  while (!text.empty()) {
    // Back to the byte that starts the last character, at most four bytes back.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_utf8_continuation(text[start]))
      --start;
    const Utf8Char c = utf8_char_at(text, start);
    // The character must reach exactly to the end. In 20 80 the step back lands on the space,
    // whose length 1 leaves the stray 80 uncovered, so nothing is trimmed.
    if (!c.valid() || start + c.length != text.size() || !is_white_space(c.code_point, set)) break;
    text.remove_suffix(c.length);
  }
  return text;
}

std::optional<std::int64_t> parse_decimal(std::string_view text, DigitGroups groups) {
  text = trim(text, WhiteSpace::ascii);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Refuses a lone sign, a space after the sign and an underscore at either end; the last also
  // keeps the neighbour lookups below inside the text.
  if (text.empty() || !is_digit(text.front()) || !is_digit(text.back())) return std::nullopt;
  // 2^63, the magnitude of the lowest value and one more than the highest, so both signs can
  // saturate from one number.
  constexpr std::uint64_t limit = std::uint64_t{std::numeric_limits<std::int64_t>::max()} + 1;
  std::uint64_t magnitude = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_' && groups == DigitGroups::underscores) {
      // Ends are digits (checked above), so only a neighbouring underscore can fail here.
      if (text[i - 1] == '_' || text[i + 1] == '_') return std::nullopt;
      continue;
    }
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so nothing wraps around; once at the limit, every further digit
    // leaves it there, yet is still checked to be a digit.
    magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
  }
  if (negative) {
    // The lowest value is returned by name because its magnitude does not fit the signed type and
    // could not be negated after the cast.
    return magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                              : -static_cast<std::int64_t>(magnitude);
  }
  return magnitude >= limit ? std::numeric_limits<std::int64_t>::max()
                            : static_cast<std::int64_t>(magnitude);
}

}  // namespace vantrel
