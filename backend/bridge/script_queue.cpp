/*
 * Merges what goes to the page and decides when it goes, under one lock. A push that returns true
 * has claimed delivering_ for its caller, who then calls next() until it returns no script. That
 * last call gives up the claim and may name a time for hold_over(), which claims it anew if
 * something still waits.
 */
#include "bridge/script_queue.h"

#include <algorithm>
#include <utility>

namespace vantrel {
namespace {

// One statement of a script that runs several: a page handler that throws
// must not keep the statements after it from running, and its fault is
// thrown again on its own, where the page's console shows it.
void append_guarded(std::string& joined, const std::string& statement) {
  // The newline before the brace keeps a statement ending in a line comment from swallowing it.
  joined.append("try {\n").append(statement).append(
      "\n} catch (e) { setTimeout(() => { throw e; }); }\n");
}

}  // namespace

ScriptQueue::ScriptQueue(Join join) : join_(std::move(join)) {}

std::string ScriptQueue::guarded_script(std::vector<std::string> scripts) {
  if (scripts.size() == 1) return std::move(scripts.front());
  std::string joined;
  for (const auto& s : scripts)
    append_guarded(joined, s);
  return joined;
}

// Runs with lock_ held by next(), so join_ must not call back into the queue.
std::string ScriptQueue::take_joined(std::string* first) {
  std::vector<std::string> texts;
  texts.reserve(statuses_.size() + 1);
  if (first) texts.push_back(std::move(*first));
  for (auto& s : statuses_)
    texts.push_back(std::move(s.text));
  statuses_.clear();
  return join_(std::move(texts));
}

bool ScriptQueue::push(std::string script, Delivery delivery, Clock::time_point now) {
  std::lock_guard lock(lock_);
  if (delivery.kind == Delivery::status) {
    const auto same = std::find_if(statuses_.begin(), statuses_.end(),
                                   [&](const Script& s) { return s.delivery.key == delivery.key; });
    if (same != statuses_.end()) {
      // The entry keeps its place and statuses_since_ stays, so a key pushed again every 100 ms
      // cannot put off the 1000 ms hold.
      same->text = std::move(script);
    } else {
      if (statuses_.empty()) statuses_since_ = now;
      statuses_.push_back({std::move(script), std::move(delivery), {}});
    }
    // A hold already set will deliver it.
    return !holding_ && !std::exchange(delivering_, true);
  }
  if (delivery.kind == Delivery::newest) {
    std::erase_if(waiting_, [](const Script& s) { return s.delivery.kind == Delivery::newest; });
  }
  waiting_.push_back({std::move(script), std::move(delivery), {}});
  return !std::exchange(delivering_, true);
}

bool ScriptQueue::push_answer(std::uint64_t call, std::string record) {
  std::lock_guard lock(lock_);
  waiting_.push_back({std::move(record), Delivery::every, call});
  return !std::exchange(delivering_, true);
}

ScriptQueue::Next ScriptQueue::next(Clock::time_point now) {
  std::lock_guard lock(lock_);
  std::optional<Clock::time_point> ask_at;
  if (!waiting_.empty()) {
    const bool tally_first = waiting_.front().delivery.kind == Delivery::newest;
    // Only a tally ever waits behind another, and it replaces the first.
    const bool urgent_behind = waiting_.size() > 1;
    // After a tally taken at 0 ms, one pushed at 50 waits until 200; a script pushed at 80
    // releases it at once, and the gap then runs to 280.
    if (!tally_first || now >= next_tally_at_ || urgent_behind) {
      Script script = std::move(waiting_.front());
      waiting_.pop_front();
      if (tally_first) next_tally_at_ = now + TALLY_GAP;
      // An answer goes alone: its text is a record, which cannot be joined with scripts.
      if (!script.answers) script.text = take_joined(&script.text);
      return {std::move(script), {}};
    }
    ask_at = next_tally_at_;
  }
  if (!statuses_.empty()) {
    const auto due = statuses_since_ + STATUS_HOLD;
    if (now >= due) return {Script{take_joined(nullptr), Delivery::status, {}}, {}};
    ask_at = std::min(ask_at.value_or(due), due);
  }
  delivering_ = false;
  holding_ = ask_at.has_value();
  return {{}, ask_at};
}

bool ScriptQueue::hold_over() {
  std::lock_guard lock(lock_);
  // With a delivery under way this returns false, and that delivery's last next() sets any hold
  // afresh.
  holding_ = false;
  return (!waiting_.empty() || !statuses_.empty()) && !std::exchange(delivering_, true);
}

}  // namespace vantrel
