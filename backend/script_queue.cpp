#include "script_queue.h"

#include <algorithm>
#include <utility>

namespace vantrel {

bool ScriptQueue::push(std::string script, Delivery delivery) {
  std::lock_guard lock(lock_);
  if (delivery.kind == Delivery::status) {
    const auto same = std::find_if(statuses_.begin(), statuses_.end(),
                                   [&](const Script& s) { return s.delivery.key == delivery.key; });
    if (same != statuses_.end()) {
      same->text = std::move(script);
    } else {
      statuses_.push_back({std::move(script), std::move(delivery)});
    }
    return !std::exchange(delivering_, true);
  }
  if (delivery.kind == Delivery::newest) {
    std::erase_if(waiting_, [](const Script& s) { return s.delivery.kind == Delivery::newest; });
  }
  waiting_.push_back({std::move(script), std::move(delivery)});
  return !std::exchange(delivering_, true);
}

std::optional<ScriptQueue::Script> ScriptQueue::next() {
  std::lock_guard lock(lock_);
  if (!waiting_.empty()) {
    Script script = std::move(waiting_.front());
    waiting_.pop_front();
    return script;
  }
  if (!statuses_.empty()) {
    Script joined{"", Delivery::status};
    for (const Script& s : statuses_)
      joined.text.append(s.text).append(";\n");
    statuses_.clear();
    return joined;
  }
  delivering_ = false;
  return std::nullopt;
}

}  // namespace vantrel
