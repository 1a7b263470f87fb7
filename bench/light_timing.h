// What the relay benchmarks share: the median and p99 of their times, and
// when the last of the fake lights received a cut's command.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "fake_light.h"

namespace vantrel::bench {

struct Figures {
  double median_ms, p99_ms;
};

inline Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// Waits for the light commanded last first: the relay commands them in list
// order, so this thread sleeps until the cut is through. Waking at each light
// and copying its history (which grows every round) would take CPU from the
// relay while it works, but not from a floor whose POSTs are done by then.
inline std::chrono::steady_clock::time_point last_arrival(
    const std::vector<std::unique_ptr<peers::FakeLight>>& lights, std::size_t count) {
  std::chrono::steady_clock::time_point last{};
  for (auto l = lights.rbegin(); l != lights.rend(); ++l) {
    (*l)->wait_for_requests(count);
    last = std::max(last, (*l)->requests()[count - 1].at);
  }
  return last;
}

}  // namespace vantrel::bench
