#include "platform/text_encoding.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

struct Case {
  const char* name;
  std::string bytes;
  std::string replaced;  // expected U+FFFD substitution; equals bytes when well-formed
};

const std::string R = "\xEF\xBF\xBD";

// The ill-formed rows follow Unicode's examples of maximal subparts.
const Case kCases[] = {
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
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_decode_replace(c.bytes), c.replaced);
    if (c.bytes == c.replaced) {
      EXPECT_EQ(utf8_decode_strict(c.bytes), c.bytes);
    } else {
      EXPECT_THROW(utf8_decode_strict(c.bytes), EncodingError);
    }
  }
}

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

}  // namespace
}  // namespace vantrel
