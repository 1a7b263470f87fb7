#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "links/switcher.h"

namespace vantrel::test {

using namespace std::chrono_literals;

// Records what a switcher connection reports, and on which thread. The
// callbacks share the record, so a detached worker that reports after the
// test has ended does no harm.
class SwitcherEvents {
 public:
  struct Event {
    std::string kind;  // "tally", "connected", "disconnected" or "error"
    std::string text;  // the tally string or the error message
    std::thread::id thread;
  };

  SwitcherCallbacks callbacks();

  std::vector<Event> events() const;
  std::vector<std::string> tallies() const;
  std::size_t count(const std::string& kind) const;
  // Waits until `kind` has been reported at least `n` times.
  bool wait_for(const std::string& kind, std::size_t n = 1, std::chrono::milliseconds timeout = 5s);
  bool wait_for_tally(const std::string& tally, std::chrono::milliseconds timeout = 5s);

  // Makes on_tally_update throw, as a failing handler would.
  void throw_on_tally(bool on) { state_->throw_on_tally = on; }

 private:
  struct State {
    void record(std::string kind, std::string text = {});
    std::size_t count(const std::string& kind) const;  // mutex held

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;
    std::atomic<bool> throw_on_tally{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vantrel::test
