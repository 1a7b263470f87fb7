#include "script_queue.h"

#include <algorithm>
#include <utility>

namespace vantrel {

bool ScriptQueue::push(std::string script, Delivery delivery) {
  std::lock_guard lock(lock_);
  if (delivery == Delivery::newest) {
    std::erase_if(waiting_, [](const Script& s) { return s.delivery == Delivery::newest; });
  }
  waiting_.push_back({std::move(script), delivery});
  return !std::exchange(delivering_, true);
}

std::optional<ScriptQueue::Script> ScriptQueue::next() {
  std::lock_guard lock(lock_);
  if (waiting_.empty()) {
    delivering_ = false;
    return std::nullopt;
  }
  Script script = std::move(waiting_.front());
  waiting_.pop_front();
  return script;
}

}  // namespace vantrel
