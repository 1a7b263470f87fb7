#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "window.h"

namespace vantrel {

// The scripts waiting for the page, delivered one at a time, so a page that
// falls behind holds back at most one tally and one status per key, never an
// ever longer queue. Any thread may push; one deliverer at a time takes.
//
// Statuses are not urgent, and each script the page runs costs the machine
// the same whatever it holds: waiting statuses ride along with the next
// script taken, and on their own go only once the oldest of them has waited
// STATUS_HOLD. Cutting faster than that, the page runs one script per cut.
class ScriptQueue {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds STATUS_HOLD{1000};

  struct Script {
    std::string text;
    Delivery delivery;
  };
  // What the deliverer is to do: run `script`; or else, with `ask_at`, call
  // hold_over() then, as only statuses wait; with neither, stop.
  struct Next {
    std::optional<Script> script;
    std::optional<Clock::time_point> ask_at;
  };

  // Adds `script`. True when no delivery is under way, nor a hold for a
  // status: the caller must then start one, which takes scripts with next()
  // until it says to stop or to wait.
  bool push(std::string script, Delivery delivery, Clock::time_point now = Clock::now());
  // The next script, taken off the queue with the statuses waiting behind
  // it; when nothing else waits, the statuses as one script once they are
  // due. Anything but a script ends the delivery under way.
  Next next(Clock::time_point now = Clock::now());
  // The time next() named has come: true when no delivery took the statuses
  // meanwhile, and the caller must then start one.
  bool hold_over();

 private:
  std::mutex lock_;  // guards the fields below
  std::deque<Script> waiting_;
  std::vector<Script> statuses_;  // in the order of their keys' first push
  Clock::time_point statuses_since_;
  bool delivering_ = false;
  bool holding_ = false;  // next() named a time to ask again
};

}  // namespace vantrel
