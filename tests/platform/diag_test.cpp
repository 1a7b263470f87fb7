#include "platform/diag.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "stdout_capture.h"

namespace vantrel {
namespace {

TEST(Diag, LinesFromManyThreadsArriveWholeAndFlushed) {
  constexpr int kThreads = 8, kLines = 500;
  test::StdoutCapture capture;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        // Long lines make a torn write likely if the writes were not whole.
        const std::string body(300, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i)
          diag(std::to_string(t) + ":" + body);
      });
    }
  }
  std::map<std::string, int> seen;
  for (const auto& line : capture.lines())
    ++seen[line];
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[std::to_string(t) + ":" + std::string(300, static_cast<char>('a' + t))], kLines);
  }
}

}  // namespace
}  // namespace vantrel
