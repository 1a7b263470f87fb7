/*
 * Checks that base64 encoding and decoding undo each other and that malformed text is refused as a
 * whole.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(Base64, BytesRoundTripAndOnlyWellFormedTextDecodes) {
  // The explicit length of 6 keeps the leading NUL, where a plain literal would end.
  for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"),
                                   std::string("foo"), std::string("\0\xff\x80 \r\n", 6)}) {
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
  }
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  for (const char* broken : {"Zm9", "Zm9v!A==", "Zg=A", "=Zg=", "Zm9vYg=\n", "Z===", "Zm 9"})
    EXPECT_FALSE(base64_decode(broken)) << broken;
}

}  // namespace
}  // namespace vantrel
