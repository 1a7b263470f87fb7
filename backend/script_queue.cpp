/*
 * Decides which script runs next and which caller must start a delivery. push() and hold_over()
 * return true only when they turn delivering_ from false to true, so a single delivery runs at a
 * time; next() clears it when it has no script to give.
 */
#include "script_queue.h"

#include <algorithm>
#include <utility>

namespace vantrel {
namespace {

// The statuses as one script, in their order, and none left waiting.
std::string take_all(std::vector<ScriptQueue::Script>& statuses) {
  std::string joined;
  for (const auto& s : statuses)
    joined.append(s.text).append(";\n");
  statuses.clear();
  return joined;
}

}  // namespace

bool ScriptQueue::push(std::string script, Delivery delivery, Clock::time_point now) {
  std::lock_guard lock(lock_);
  if (delivery.kind == Delivery::status) {
    const auto same = std::find_if(statuses_.begin(), statuses_.end(),
                                   [&](const Script& s) { return s.delivery.key == delivery.key; });
    if (same != statuses_.end()) {
      same->text = std::move(script);
    } else {
      // Marks the oldest waiting status. Replacing a text leaves the time alone, so a status
      // renewed constantly still falls due.
      if (statuses_.empty()) statuses_since_ = now;
      statuses_.push_back({std::move(script), std::move(delivery)});
    }
    // A hold already set will deliver it.
    return !holding_ && !std::exchange(delivering_, true);
  }
  if (delivery.kind == Delivery::newest) {
    std::erase_if(waiting_, [](const Script& s) { return s.delivery.kind == Delivery::newest; });
  }
  waiting_.push_back({std::move(script), std::move(delivery)});
  return !std::exchange(delivering_, true);
}

ScriptQueue::Next ScriptQueue::next(Clock::time_point now) {
  std::lock_guard lock(lock_);
  if (!waiting_.empty()) {
    Script script = std::move(waiting_.front());
    waiting_.pop_front();
    if (!statuses_.empty()) script.text.append(";\n").append(take_all(statuses_));
    return {std::move(script), {}};
  }
  if (!statuses_.empty()) {
    // A status first pushed at 0 ms and asked for at 300 ms is due at 1000 ms.
    const auto due = statuses_since_ + STATUS_HOLD;
    if (now >= due) return {Script{take_all(statuses_), Delivery::status}, {}};
    holding_ = true;
    // Cleared during a hold, so that a script that is not a status can start a delivery at once.
    delivering_ = false;
    return {{}, due};
  }
  delivering_ = false;
  return {};
}

bool ScriptQueue::hold_over() {
  std::lock_guard lock(lock_);
  holding_ = false;
  return !statuses_.empty() && !std::exchange(delivering_, true);
}

}  // namespace vantrel
