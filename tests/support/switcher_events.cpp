/*
 * Each callback appends an event to one shared list under its mutex and wakes the waiting test,
 * which checks its condition against the whole list. The getters return copies, so a test can go
 * through them while the connection goes on reporting.
 */
#include "switcher_events.h"

#include <algorithm>
#include <stdexcept>

namespace vantrel::test {

SwitcherCallbacks SwitcherEvents::callbacks() {
  auto s = state_;
  return {
      [s](const std::string& t) {
        // Recorded before the throw, so a test can wait for the very tally whose handler fails.
        s->record("tally", t);
        if (s->throw_on_tally) throw std::runtime_error("handler failed");
      },
      [s] { s->record("connected"); },
      [s] { s->record("disconnected"); },
      [s](const std::string& m) { s->record("error", m); },
  };
}

void SwitcherEvents::State::record(std::string kind, std::string text) {
  {
    std::lock_guard lock(mutex);
    events.push_back({std::move(kind), std::move(text), std::this_thread::get_id()});
  }
  changed.notify_all();
}

std::size_t SwitcherEvents::State::count(const std::string& kind) const {
  // Takes no lock: the callers already hold the mutex, and a std::mutex must not be locked twice
  // by one thread.
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.kind == kind; }));
}

std::vector<SwitcherEvents::Event> SwitcherEvents::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

std::vector<std::string> SwitcherEvents::tallies() const {
  std::vector<std::string> out;
  for (const auto& e : events()) {
    if (e.kind == "tally") out.push_back(e.text);
  }
  return out;
}

std::size_t SwitcherEvents::count(const std::string& kind) const {
  std::lock_guard lock(state_->mutex);
  return state_->count(kind);
}

bool SwitcherEvents::wait_for(const std::string& kind, std::size_t n,
                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // Counts from the start of the record, not from this call: after two "connected" events, n = 2
  // returns at once and awaiting a third takes n = 3.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->count(kind) >= n; });
}

bool SwitcherEvents::wait_for_tally(const std::string& tally, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    return std::any_of(state_->events.begin(), state_->events.end(),
                       [&](auto& e) { return e.kind == "tally" && e.text == tally; });
  });
}

}  // namespace vantrel::test
