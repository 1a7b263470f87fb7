// The resolver's failures as the operator reads them. No name is looked up:
// the tests talk to nothing but loopback.
#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/socket_sys.h"
#include "platform/text_encoding.h"

namespace vantrel {
namespace {

// Each in the system's own words, in UTF-8, whatever failure was told before
// (Windows' gai_strerror() keeps the text before when it has none).
TEST(ResolveFailure, EachIsToldInItsOwnWordsWhateverWasToldBefore) {
  const int codes[] = {EAI_NONAME,  EAI_AGAIN,    EAI_FAIL,   EAI_FAMILY,
                       EAI_SERVICE, EAI_SOCKTYPE, EAI_MEMORY, EAI_BADFLAGS};
  for (const int code : codes) {
    SCOPED_TRACE(code);
    const std::string text = sys::resolve_error_text(code);
    EXPECT_NO_THROW(utf8_decode_strict(text)) << text;
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(trim(text, WhiteSpace::unicode), text);
    for (const int before : codes) {
      (void)sys::resolve_error_text(before);
      EXPECT_EQ(sys::resolve_error_text(code), text) << "after " << before;
    }
  }
}

}  // namespace
}  // namespace vantrel
