/*
 * Each worker thread remembers the round it was started for and ends once the shared counter has
 * moved on, so stopping or replacing a task never waits for the old thread.
 */
#include "lights/repeater.h"

#include <exception>
#include <thread>
#include <utility>

#include "platform/diag.h"

namespace vantrel {

Repeater::~Repeater() {
  std::lock_guard lock(shared_->lock);
  ++shared_->round;
  shared_->changed.notify_all();
}

void Repeater::set(std::chrono::milliseconds interval, std::function<void()> task) {
  std::uint64_t round;
  {
    std::lock_guard lock(shared_->lock);
    round = ++shared_->round;
    shared_->changed.notify_all();
  }
  if (interval <= std::chrono::milliseconds::zero()) return;
  std::thread(&Repeater::run, shared_, round, interval, std::move(task)).detach();
}

void Repeater::run(std::shared_ptr<Shared> shared, std::uint64_t round,
                   std::chrono::milliseconds interval, std::function<void()> task) {
  const auto over = [&] { return shared->round != round; };
  std::unique_lock lock(shared->lock);
  // The wait tests the round before sleeping, so a change made while the task ran unlocked is
  // noticed although its notification was missed.
  while (!shared->changed.wait_for(lock, interval, over)) {
    // Unlocked so that set(), even from within the task, is not blocked.
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      // A failed round is written out; the next one comes as planned.
      diag(std::string("Repeated task failed: ") + e.what());
    }
    lock.lock();
  }
}

}  // namespace vantrel
