/*
 * Checks that diag() keeps lines whole when many threads write at once, and that escape_controls()
 * makes control characters visible and leaves the rest alone. The first test captures standard
 * output and counts equal lines. The second compares a table of inputs with their exact results.
 */
#include "platform/diag.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "stdout_capture.h"

namespace vantrel {
namespace {

TEST(Diag, LinesFromManyThreadsArriveWholeAndFlushed) {
  constexpr int THREADS = 8, LINES = 500;
  test::StdoutCapture capture;
  {
    // Leaving this block joins the writers, so every line has been written before the capture is
    // read.
    std::vector<std::jthread> writers;
    for (int t = 0; t < THREADS; ++t) {
      writers.emplace_back([t] {
        // Long lines make a torn write likely if the writes were not whole.
        const std::string body(300, static_cast<char>('a' + t));
        for (int i = 0; i < LINES; ++i)
          diag(std::to_string(t) + ":" + body);
      });
    }
  }
  // A torn or merged line would add a key of its own, and a lost one would lower a count: 8 keys
  // of 500 rule out both.
  std::map<std::string, int> seen;
  for (const auto& line : capture.lines())
    ++seen[line];
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(THREADS));
  for (int t = 0; t < THREADS; ++t) {
    EXPECT_EQ(seen[std::to_string(t) + ":" + std::string(300, static_cast<char>('a' + t))], LINES);
  }
}

TEST(EscapeControls, WritesControlCharactersAsEscapesAndKeepsAllElse) {
  // Backslashes pass unchanged, so a real line feed and a typed \n come out alike.
  const struct {
    const char* what;
    std::string text;
    std::string written;
  } cases[] = {
      {"plain ASCII kept", "VERSION OK 27.0.0.49", "VERSION OK 27.0.0.49"},
      {"empty", "", ""},
      {"line ends", "a\nb\r\nc\rd", "a\\nb\\r\\nc\\rd"},
      {"tab", "x\ty", "x\\ty"},
      {"escape sequence", "\x1b[2Jgone", "\\x1b[2Jgone"},
      {"NUL inside", std::string("a\0b", 3), "a\\x00b"},
      {"other C0 controls", "\x01\x07\x08\x0b\x0c\x1f", "\\x01\\x07\\x08\\x0b\\x0c\\x1f"},
      {"DEL", "del\x7f", "del\\x7f"},
      {"printable edges kept", " ~!", " ~!"},
      {"backslashes kept as they are", "C:\\path\\n", "C:\\path\\n"},
      {"non-ASCII letters kept", "Zo\u00eb \u6771\u4eac \U0001f3a5",
       "Zo\u00eb \u6771\u4eac \U0001f3a5"},
      {"bytes above 0x7f kept, even when not UTF-8", "\x80\xff\xc3", "\x80\xff\xc3"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(escape_controls(c.text), c.written) << c.what;
}

}  // namespace
}  // namespace vantrel
