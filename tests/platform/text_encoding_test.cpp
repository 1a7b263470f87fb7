/*
 * Tests how text moves between UTF-8 and other encodings, and what happens when it can't. Table
 * rows feed two ways of reading UTF-8: the strict one throws EncodingError at the first bad byte,
 * the replacing one puts U+FFFD for each bad piece. Outside Windows, further tables run named
 * encodings in both directions, match the exact error texts, and set locale variables to see which
 * encoding default_encoding() picks. Those last rows use a Latin-1 locale generated by the test.
 */
#include "platform/text_encoding.h"

#include <gtest/gtest.h>

#include <optional>

#include "locale_env.h"

namespace vantrel {
namespace {

struct Case {
  const char* name;
  std::string bytes;
  std::string replaced;  // expected U+FFFD substitution; equals bytes when well-formed
};

// A piece that could still have begun a character counts once, other bad bytes singly: E2 82
// before an "a" gives one R, while ED A0 80 gives three, because ED may only be followed by 80 to
// 9F.
const std::string R = "\xEF\xBF\xBD";

// The ill-formed rows follow Unicode's examples of maximal subparts.
const Case CASES[] = {
    {"ascii", "TALLY OK 0120", "TALLY OK 0120"},
    {"two_three_four_byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA5",
     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA5"},
    {"boundaries", "\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
     "\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
    {"lone_continuation",
     "a\x80"
     "b",
     "a" + R + "b"},
    {"overlong_c0", "\xC0\xAF", R + R},
    {"truncated_at_end", "a\xC3", "a" + R},
    {"truncated_three_byte_is_one",
     "\xE2\x82"
     "a",
     R + "a"},
    {"surrogate", "\xED\xA0\x80", R + R + R},
    {"above_max", "\xF4\x90\x80\x80", R + R + R + R},
    {"f5_lead", "\xF5\x80", R + R},
    {"e0_overlong", "\xE0\x80\x80", R + R + R},
    {"truncated_four_then_ascii",
     "\xF0\x9F\x8E"
     "x",
     R + "x"},
};

TEST(TextEncoding, StrictAcceptsOnlyWellFormedAndReplaceSubstitutesMaximalSubparts) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_decode_replace(c.bytes), c.replaced);
    // Equal columns mark a row as well-formed, so no separate flag says whether the strict decoder
    // must return the input or throw.
    if (c.bytes == c.replaced) {
      EXPECT_EQ(utf8_decode_strict(c.bytes), c.bytes);
    } else {
      EXPECT_THROW(utf8_decode_strict(c.bytes), EncodingError);
    }
  }
}

// The offset counts bytes from zero and points at the lead byte of the broken character, not at
// the byte that broke it: for C3 followed by a bracket, C3 at 0 is named.
TEST(TextEncoding, StrictErrorNamesTheByteAndWhy) {
  try {
    utf8_decode_strict("ab\xC3");
    FAIL() << "no error";
  } catch (const EncodingError& e) {
    EXPECT_STREQ(e.what(), "invalid UTF-8: byte 0xC3 at offset 2 (unexpected end of data)");
  }
  try {
    utf8_decode_strict("\xC3(");
    FAIL() << "no error";
  } catch (const EncodingError& e) {
    EXPECT_STREQ(e.what(), "invalid UTF-8: byte 0xC3 at offset 0 (invalid continuation byte)");
  }
}

// The conversions by name through iconv, and the locale's encoding: Linux's.
// Windows' code page is checked by the presets suite there.
#ifndef _WIN32
struct ExactCase {
  const char* name;
  const char* encoding;
  std::string text;   // UTF-8
  std::string bytes;  // in `encoding`
};

TEST(TextEncoding, LegacyEncodingsConvertExactlyBothWays) {
  // Each row must hold in both directions, so only pairs with one exact counterpart fit here: é is
  // the single byte E9 in ISO-8859-1 and C3 A9 in UTF-8.
  const ExactCase cases[] = {
      {"utf8_unchanged", "UTF-8", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA5",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA5"},
      {"utf8_other_spelling", "utf8", "\xC3\xA9", "\xC3\xA9"},
      {"utf8_by_code_page", "cp65001", "\xC3\xA9", "\xC3\xA9"},
      {"byte_order_mark_neither_added_nor_removed", "UTF-8", "\xEF\xBB\xBFip:1",
       "\xEF\xBB\xBFip:1"},
      {"latin1", "ISO-8859-1", "caf\xC3\xA9 \xC3\xBF", "caf\xE9 \xFF"},
      {"double_byte", "EUC-JP", "\xE6\x97\xA5\xE6\x9C\xAC", "\xC6\xFC\xCB\xDC"},
      // A stateful encoding must shift back to ASCII at the end of the text.
      {"stateful_shifts_back_at_end", "ISO-2022-JP", "\xE6\x97\xA5", "\x1B$BF|\x1B(B"},
      {"empty", "ISO-8859-1", "", ""},
  };
  for (const ExactCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_strict(c.text, c.encoding), c.bytes);
    EXPECT_EQ(decode_strict(c.bytes, c.encoding), c.text);
  }
}

struct FailCase {
  const char* name;
  bool encode;
  const char* encoding;
  std::string input;
  const char* error;
};

TEST(TextEncoding, StrictConversionsNameWhatCannotBeConverted) {
  // Offsets count bytes of the input, not characters: the emoji follows one three-byte character
  // and is reported at 3. In EUC-JP, C6 FC is a complete character, so the lone CB after it is
  // reported at 2.
  const FailCase cases[] = {
      {"euro_not_in_latin1", true, "ISO-8859-1", "a\xE2\x82\xAC",
       "character U+20AC at offset 1 cannot be encoded in ISO-8859-1"},
      {"emoji_not_in_euc_jp", true, "EUC-JP", "\xE6\x97\xA5\xF0\x9F\x8E\xA5",
       "character U+1F3A5 at offset 3 cannot be encoded in EUC-JP"},
      {"ill_formed_text", true, "ISO-8859-1", "a\xC3",
       "invalid UTF-8: byte 0xC3 at offset 1 (unexpected end of data)"},
      {"ill_formed_text_to_utf8", true, "UTF-8", "\xED\xA0\x80",
       "invalid UTF-8: byte 0xED at offset 0 (invalid continuation byte)"},
      {"unknown_encoding", true, "NO-SUCH-ENCODING", "a", "unsupported encoding: NO-SUCH-ENCODING"},
      {"no_transliteration_by_name", true, "ISO-8859-1//TRANSLIT", "\xE2\x82\xAC",
       "unsupported encoding: ISO-8859-1//TRANSLIT"},
      {"utf8_bad_byte", false, "UTF-8", "ip:\xFF",
       "invalid UTF-8: byte 0xFF at offset 3 (invalid start byte)"},
      {"undefined_single_byte", false, "ISO-8859-7", "a\xAE",
       "byte 0xAE at offset 1 cannot be decoded as ISO-8859-7"},
      {"bad_second_byte", false, "EUC-JP", "\xC6\x41",
       "byte 0xC6 at offset 0 cannot be decoded as EUC-JP"},
      {"truncated_at_end", false, "EUC-JP", "\xC6\xFC\xCB",
       "incomplete character at offset 2 at the end of the data (EUC-JP)"},
      {"unknown_encoding", false, "NO-SUCH-ENCODING", "a",
       "unsupported encoding: NO-SUCH-ENCODING"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.encode ? encode_strict(c.input, c.encoding) : decode_strict(c.input, c.encoding);
      // Unlike FAIL, ADD_FAILURE does not leave the test, so the remaining rows still run after
      // one that converts without an error.
      ADD_FAILURE() << "no error";
    } catch (const EncodingError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

struct EnvCase {
  const char* name;
  std::optional<std::string> lc_all, lc_ctype, lang;
  const char* encoding;
};

TEST(TextEncoding, DefaultEncodingIsTheEnvironmentLocaleCodesetWithCAsUtf8) {
  const test::GeneratedLocale latin1("en_US", "ISO-8859-1");
  const std::string l1 = latin1.name();
  const auto none = std::nullopt;
  // The first of LC_ALL, LC_CTYPE and LANG that is set and not empty decides alone. When LC_ALL
  // names a locale that can't load, the result is UTF-8, neither the ISO-8859-1 in its name nor
  // the one LANG would give.
  const EnvCase cases[] = {
      {"nothing_set", none, none, none, "UTF-8"},
      {"c", "C", none, none, "UTF-8"},
      {"posix", "POSIX", none, none, "UTF-8"},
      {"c_utf8", "C.UTF-8", none, none, "UTF-8"},
      {"lc_all", l1, none, none, "ISO-8859-1"},
      {"lc_ctype", none, l1, none, "ISO-8859-1"},
      {"lang", none, none, l1, "ISO-8859-1"},
      {"empty_lc_all_is_unset", "", l1, none, "ISO-8859-1"},
      {"lc_all_wins", "C", l1, l1, "UTF-8"},
      {"lc_ctype_before_lang", none, "C", l1, "UTF-8"},
      {"locale_that_cannot_load", "xx_NOWHERE.ISO-8859-1", none, l1, "UTF-8"},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one row only, so default_encoding() has to be called while it is in scope.
    const test::ScopedLocaleEnv env(c.lc_all, c.lc_ctype, c.lang, latin1.dir());
    EXPECT_EQ(default_encoding(), c.encoding);
  }
}

#endif

}  // namespace
}  // namespace vantrel
