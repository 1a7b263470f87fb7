#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/window.h"

namespace vantrel {

// What waits for the page, delivered one at a time in the order asked for,
// so a page that falls behind holds back at most one tally and one status per
// key, never an ever longer queue: scripts, and the answers to the page's
// calls, which the shell hands over its own way. Any thread may push; one
// deliverer at a time takes.
//
// Tallies reach the page no closer together than TALLY_GAP, the newest one
// waiting winning: a window without a GPU cannot draw each one of a switcher
// sending at full speed. The gap is for tallies alone: anything else goes at
// once, a tally held before it going just ahead of it, so the page still ends
// on the newest tally and hears of a disconnect before the call's answer.
//
// Statuses are not urgent, and each script the page runs costs the machine
// the same whatever it holds: waiting statuses ride along with the next
// script taken, and on their own go only once the oldest of them has waited
// STATUS_HOLD. Cutting faster than that, the page runs one script per cut.
//
// What is pushed is opaque to the queue: each shell pushes a notification in
// its own form, and `join` makes the texts taken together (one or more, in
// order) into what the shell hands the page at once.
class ScriptQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Join = std::function<std::string(std::vector<std::string> texts)>;
  static constexpr std::chrono::milliseconds TALLY_GAP{200};
  static constexpr std::chrono::milliseconds STATUS_HOLD{1000};

  struct Script {
    std::string text;
    Delivery delivery;
    // Set for the answer to page call number `*answers`: `text` is then its
    // result record, not a script.
    std::optional<std::uint64_t> answers;
  };
  // What the deliverer is to do: run `script`, then come back for the next;
  // or else, with `ask_at`, call hold_over() then, as what waits is held;
  // with neither, stop.
  struct Next {
    std::optional<Script> script;
    std::optional<Clock::time_point> ask_at;
  };

  explicit ScriptQueue(Join join = guarded_script);

  // The Qt window's join: scripts, several run as one, each statement in a
  // guard of its own, so a page handler that throws keeps none of the others
  // from running; one script is left as it is.
  static std::string guarded_script(std::vector<std::string> scripts);

  // Adds `script`. True when no delivery is under way, nor a hold for a
  // status: the caller must then start one, which takes with next() until
  // it says to stop or to wait.
  bool push(std::string script, Delivery delivery, Clock::time_point now = Clock::now());
  // Adds the answer to page call `call`, which must reach the page after
  // every script pushed before it. True as for push().
  bool push_answer(std::uint64_t call, std::string record);
  // The next thing to deliver, a script taken with the statuses waiting
  // behind it; when nothing else may go, the statuses as one script once
  // they are due. Anything but a script ends the delivery under way.
  Next next(Clock::time_point now = Clock::now());
  // The time next() named has come: true when no delivery took what was held
  // meanwhile, and the caller must then start one.
  bool hold_over();

 private:
  // `first` (if any) and the statuses, joined, and no status left waiting.
  std::string take_joined(std::string* first);

  const Join join_;
  std::mutex lock_;  // guards the fields below
  std::deque<Script> waiting_;
  std::vector<Script> statuses_;  // in the order of their keys' first push
  Clock::time_point statuses_since_;
  Clock::time_point next_tally_at_;  // the gap after the last tally taken
  bool delivering_ = false;
  bool holding_ = false;  // next() named a time to ask again
};

}  // namespace vantrel
