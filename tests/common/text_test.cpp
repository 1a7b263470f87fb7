/*
 * Checks how text is classified, trimmed, decoded, counted and read as numbers, with much of the
 * input chosen where neighbouring rules part. The tests walk tables of inputs, and where several
 * modes or readers exist, a row holds the result expected from each, so it shows where they
 * differ. The counting test reads its text through a small helper built on utf8_char_at, which
 * ties it to the decoding test.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace vantrel {
namespace {

// Digits past the 64-bit range read as the nearest limit and are not refused: 9223372036854775808,
// one above this, still reads as this.
constexpr std::int64_t MOST = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t LEAST = std::numeric_limits<std::int64_t>::min();

TEST(Text, WhiteSpaceSetsSideBySide) {
  const struct {
    char32_t c;
    // Each set contains the one before it, so a row can turn from false to true going right but
    // never back: U+001F is only in the last set, U+0085 in the last two.
    bool ascii, unicode, unicode_and_separators;
  } cases[] = {
      {U'\t', true, true, true},         // TAB
      {U'\r', true, true, true},         // CARRIAGE RETURN
      {U' ', true, true, true},          // SPACE
      {U'\b', false, false, false},      // BACKSPACE
      {U'\x0E', false, false, false},    // SHIFT OUT
      {U'\x1C', false, false, true},     // FILE SEPARATOR
      {U'\x1F', false, false, true},     // UNIT SEPARATOR
      {U'\u0085', false, true, true},    // NEXT LINE
      {U'\u00A0', false, true, true},    // NO-BREAK SPACE
      {U'\u1680', false, true, true},    // OGHAM SPACE MARK
      {U'\u180E', false, false, false},  // MONGOLIAN VOWEL SEPARATOR, no longer White_Space
      {U'\u2000', false, true, true},    // EN QUAD
      {U'\u200A', false, true, true},    // HAIR SPACE
      {U'\u200B', false, false, false},  // ZERO WIDTH SPACE
      {U'\u2028', false, true, true},    // LINE SEPARATOR
      {U'\u2029', false, true, true},    // PARAGRAPH SEPARATOR
      {U'\u202F', false, true, true},    // NARROW NO-BREAK SPACE
      {U'\u205F', false, true, true},    // MEDIUM MATHEMATICAL SPACE
      {U'\u3000', false, true, true},    // IDEOGRAPHIC SPACE
      {U'\uFEFF', false, false, false},  // ZERO WIDTH NO-BREAK SPACE
      {U'\0', false, false, false},      // NULL
      {U'\uFFFD', false, false, false},  // REPLACEMENT CHARACTER
  };
  for (const auto& c : cases) {
    // Cast to a number because standard streams do not print a char32_t as a character; hex suits
    // the U+ notation.
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(c.c));
    EXPECT_EQ(is_white_space(c.c, WhiteSpace::ascii), c.ascii);
    EXPECT_EQ(is_white_space(c.c, WhiteSpace::unicode), c.unicode);
    EXPECT_EQ(is_white_space(c.c, WhiteSpace::unicode_and_separators), c.unicode_and_separators);
  }
}

TEST(Text, TrimsSideBySide) {
  const struct {
    const char* what;
    // What each mode must leave. Of NBSP, space, U+001F the ASCII trim removes nothing, as neither
    // end is ASCII white space; the Unicode trim takes the first two and stops at U+001F; the last
    // mode takes all three. Trimming from the end must go by whole characters: in D1 85 the last
    // byte is only a continuation byte, while NEL is C2 85.
    std::string text, ascii, unicode, unicode_and_separators;
  } cases[] = {
      {"empty", "", "", "", ""},
      {"ASCII white space at both ends, inner kept", " \t\n\v\f\rx y\r\n", "x y", "x y", "x y"},
      {"information separators", "\x1C\x1Dx\x1E\x1F", "\x1C\x1Dx\x1E\x1F", "\x1C\x1Dx\x1E\x1F",
       "x"},
      {"NEL, NBSP, ideographic space", "\xC2\x85\xC2\xA0x\xE3\x80\x80",
       "\xC2\x85\xC2\xA0x\xE3\x80\x80", "x", "x"},
      {"line separator and NNBSP at the end", "x\xE2\x80\xA8\xE2\x80\xAF",
       "x\xE2\x80\xA8\xE2\x80\xAF", "x", "x"},
      {"a separator stops the Unicode trim", "\xC2\xA0 \x1F", "\xC2\xA0 \x1F", "\x1F", ""},
      {"zero-width space and byte-order mark kept", "\xE2\x80\x8Bx\xEF\xBB\xBF",
       "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      {"a character ending in NEL's byte kept", "x\xD1\x85", "x\xD1\x85", "x\xD1\x85", "x\xD1\x85"},
      {"a stray continuation byte is no NEL", " \x85x", "\x85x", "\x85x", "\x85x"},
      {"overlong spaces are no white space", "\xE0\x80\xA0x\xF0\x83\x80\x80",
       "\xE0\x80\xA0x\xF0\x83\x80\x80", "\xE0\x80\xA0x\xF0\x83\x80\x80",
       "\xE0\x80\xA0x\xF0\x83\x80\x80"},
      {"a cut sequence before a space", "x\xC3 ", "x\xC3", "x\xC3", "x\xC3"},
      {"four continuation bytes before a space", "\x80\x80\x80\x80 ", "\x80\x80\x80\x80",
       "\x80\x80\x80\x80", "\x80\x80\x80\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(trim(c.text, WhiteSpace::ascii), c.ascii);
    EXPECT_EQ(trim(c.text, WhiteSpace::unicode), c.unicode);
    EXPECT_EQ(trim(c.text, WhiteSpace::unicode_and_separators), c.unicode_and_separators);
  }
}

TEST(Text, Utf8CharactersFollowTheWellFormedTable) {
  constexpr char32_t R = U'\uFFFD';
  // The valid rows include the edges of the encoded lengths, so a range that is off by one shows:
  // U+07FF is the last code point in two bytes, U+0800 the first in three.
  const struct {
    std::string bytes;
    std::size_t at;
    char32_t code_point;
    // How far a reader steps to the next character. A fault covers the bytes that could still have
    // begun a character: E2 82 before a parenthesis gives 2, but E0 80 gives 1, since 80 cannot
    // follow E0.
    std::size_t length;
    Utf8Fault fault;
  } cases[] = {
      {"A", 0, U'A', 1, Utf8Fault::none},
      {"\x7F", 0, U'\x7F', 1, Utf8Fault::none},
      {"\xC2\x80", 0, U'\u0080', 2, Utf8Fault::none},
      {"\xDF\xBF", 0, U'\u07FF', 2, Utf8Fault::none},
      {"\xE0\xA0\x80", 0, U'\u0800', 3, Utf8Fault::none},
      {"\xEF\xBF\xBF", 0, U'\uFFFF', 3, Utf8Fault::none},
      {"\xF0\x90\x80\x80", 0, U'\U00010000', 4, Utf8Fault::none},
      {"\xF4\x8F\xBF\xBF", 0, U'\U0010FFFF', 4, Utf8Fault::none},
      {"a\xC3\xA9", 1, U'\u00E9', 2, Utf8Fault::none},
      {"\x80", 0, R, 1, Utf8Fault::start_byte},
      {"\xC0\xAF", 0, R, 1, Utf8Fault::start_byte},
      {"\xF5\x80\x80\x80", 0, R, 1, Utf8Fault::start_byte},
      {"\xE0\x80\xA0", 0, R, 1, Utf8Fault::continuation_byte},      // overlong
      {"\xED\xA0\x80", 0, R, 1, Utf8Fault::continuation_byte},      // surrogate
      {"\xF4\x90\x80\x80", 0, R, 1, Utf8Fault::continuation_byte},  // past U+10FFFF
      {"\xE2\x82(", 0, R, 2, Utf8Fault::continuation_byte},
      {"\xF0\x9F\x8E", 0, R, 3, Utf8Fault::end_of_data},
      {"ab\xE2\x82", 2, R, 2, Utf8Fault::end_of_data},
  };
  for (const auto& c : cases) {
    // PrintToString escapes bytes that do not print, which keeps a failure message readable.
    SCOPED_TRACE(testing::PrintToString(c.bytes) + " at " + std::to_string(c.at));
    const Utf8Char got = utf8_char_at(c.bytes, c.at);
    EXPECT_EQ(got.code_point, c.code_point);
    EXPECT_EQ(got.length, c.length);
    EXPECT_EQ(got.fault, c.fault);
    EXPECT_EQ(got.valid(), c.fault == Utf8Fault::none);
  }
}

// The text read with utf8_char_at, one char per character as ascii_per_character writes it.
std::string ascii_per_decoded_character(std::string_view text) {
  std::string out;
  // The header has no step: the loop ends only if every length is at least 1, for a faulty byte
  // too.
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char c = utf8_char_at(text, at);
    // A fault comes back as U+FFFD, which is not below 0x80, so it becomes a question mark just as
    // a valid non-ASCII character does.
    out += c.code_point < 0x80 ? static_cast<char>(c.code_point) : '?';
    at += c.length;
  }
  return out;
}

TEST(Text, CharacterCountsSideBySide) {
  const struct {
    // A literal is split where a digit follows a hex escape, since the escape would otherwise take
    // in every hex digit after it.
    std::string text;
    std::string by_lead_bytes;  // ascii_per_character, as the tally string counts
    std::string by_decoder;     // utf8_char_at's maximal subparts
  } cases[] = {
      {"", "", ""},
      {"\xC3\xA9"
       "12",
       "?12", "?12"},
      {"\xF0\x9F\x8E\xAC"
       "21",
       "?21", "?21"},
      {"1\x80", "1", "1?"},
      {"\x80"
       "1",
       "?1", "?1"},
      {"\x80\x80"
       "1",
       "?1", "??1"},
      {"\xE2\x82"
       "1",
       "?1", "?1"},
      {"\xF0\x80\x80\x80", "?", "????"},
      {"\xC0\xAF", "?", "??"},
      {"\xED\xA0\x80", "?", "???"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(ascii_per_character(c.text, '?'), c.by_lead_bytes);
    EXPECT_EQ(ascii_per_decoded_character(c.text), c.by_decoder);
    // A bounded count is the start of the whole one, wherever it stops.
    for (std::size_t n = 0; n <= c.by_lead_bytes.size(); ++n) {
      // The bound runs from 0, which must give an empty string, to the full size, where nothing is
      // cut off.
      EXPECT_EQ(ascii_per_character(c.text, '?', n), c.by_lead_bytes.substr(0, n)) << n;
    }
  }
}

TEST(Text, DecimalsSideBySide) {
  using N = std::optional<std::int64_t>;
  const struct {
    std::string text;
    N digits_only;  // DigitGroups::none, as an input number reads
    // An underscore is accepted only singly and between digits: 1_0 reads as 10, while 1__0, _1
    // and 1_ are refused below.
    N underscores;  // DigitGroups::underscores, as a TriCaster row number reads
  } cases[] = {
      {"7", 7, 7},
      {" \t7\r\n", 7, 7},
      {"\v-7\f", -7, -7},
      {"+7", 7, 7},
      {"007", 7, 7},
      {"-0", 0, 0},
      {"1_0", std::nullopt, 10},
      {"1_000_000", std::nullopt, 1000000},
      {"9223372036854775807", MOST, MOST},
      {"9223372036854775808", MOST, MOST},
      {"99999999999999999999999", MOST, MOST},
      {"-9223372036854775808", LEAST, LEAST},
      {"-9223372036854775809", LEAST, LEAST},
      {"-99_999_999_999_999_999_999", std::nullopt, LEAST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(parse_decimal(c.text, DigitGroups::none), c.digits_only);
    EXPECT_EQ(parse_decimal(c.text, DigitGroups::underscores), c.underscores);
  }
  // Refused by both readers. A separator or a no-break space after the digits
  // is no ASCII white space; U+0667 is ARABIC-INDIC DIGIT SEVEN.
  const std::string refused_by_both[] = {
      "1__0", "_1",  "1_",  "-_1", "",      " ",         "+",        "+-7",
      "- 7",  "7 7", "7.0", "0x7", "7\x1C", "7\xC2\xA0", "\xD9\xA7", std::string("7\0", 2)};
  // The last entry is built with a length of 2, so its NUL belongs to the text and must cause a
  // refusal, not end the number at 7.
  for (const auto& text : refused_by_both) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(parse_decimal(text, DigitGroups::none), std::nullopt);
    EXPECT_EQ(parse_decimal(text, DigitGroups::underscores), std::nullopt);
  }
}

}  // namespace
}  // namespace vantrel
