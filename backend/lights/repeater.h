#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace vantrel {

// Runs a task every so often on a thread of its own, until told otherwise or
// destroyed. The thread holds only what it shares with this object, so it
// may still be ending when its owner is gone; a task under way finishes, and
// none starts after.
class Repeater {
 public:
  Repeater() = default;
  ~Repeater();
  Repeater(const Repeater&) = delete;
  Repeater& operator=(const Repeater&) = delete;

  // From now on runs `task` every `interval` (first after one interval),
  // instead of what it ran before; an interval of zero or less stops it.
  void set(std::chrono::milliseconds interval, std::function<void()> task);

 private:
  struct Shared {
    std::mutex lock;  // guards `round`
    std::condition_variable changed;
    std::uint64_t round = 0;  // each set() and the end begin a new one
  };

  static void run(std::shared_ptr<Shared> shared, std::uint64_t round,
                  std::chrono::milliseconds interval, std::function<void()> task);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace vantrel
