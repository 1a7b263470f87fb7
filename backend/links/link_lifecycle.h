#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>

namespace vantrel {

// The rules every switcher link keeps, whichever thread reports for it: the
// link is up or not; once released (by cleanup() or disconnect(), or by a
// discard where the connection says so) it never goes up again and its worker
// reports nothing more; its end is reported once, by whichever side takes it
// down; and nothing a worker throws leaves the worker. A connection holds one
// in the state its worker shares.
//
// The lock also guards the connection's own fields that the lambdas below
// touch (its socket or client, what it has read), so that checking the link
// and changing them is one step. It is never held across a callback.
class LinkLifecycle {
 public:
  bool up() const { return up_; }
  bool released() const;

  // Runs `hold` under the lock unless the link has been released, and returns
  // whether it ran: an attempt takes hold of its socket or client here, so
  // that a release can close it, or ends if it comes too late.
  template <class F>
  bool unless_released(F&& hold) {
    std::lock_guard lock(lock_);
    if (released_) return false;
    hold();
    return true;
  }

  // Marks the link up, with `on_up` under the lock, unless it has been
  // released: an abandoned attempt then ends without a word.
  template <class F>
  bool go_up(F&& on_up) {
    return unless_released([&] {
      up_ = true;
      on_up();
    });
  }
  bool go_up() {
    return go_up([] {});
  }

  // Runs `f` under the lock if the link is up, and returns whether it ran.
  template <class F>
  bool while_up(F&& f) {
    std::lock_guard lock(lock_);
    if (!up_) return false;
    f();
    return true;
  }

  // Runs `f` under the lock, whatever the link's state, and returns what it returns.
  template <class F>
  auto locked(F&& f) const {
    std::lock_guard lock(lock_);
    return f();
  }

  // Marks the link released and takes it down, with `let_go` under the lock
  // (the connection gives up its socket or client there, to close it after).
  // Returns whether the link was up: only then has a disconnect() an end to
  // report, and the worker no longer has.
  template <class F>
  bool release(F&& let_go) {
    std::lock_guard lock(lock_);
    released_ = true;
    const bool was_up = up_.exchange(false);
    let_go();
    return was_up;
  }

  // Takes the link down; true only for the one caller that found it up.
  bool take_down() { return up_.exchange(false); }

  // A worker's report of a link that ended by itself: runs `report` only if
  // this call took the link down, so an end that disconnect() or a release
  // has already taken is not reported twice. Nothing `report` throws leaves.
  void report_end(const std::function<void()>& report);

  // A worker's report of a failure: runs `report` unless the link has been
  // released. Nothing `report` throws leaves.
  void report_unless_released(const std::function<void()>& report) const;

  // Runs a worker's `body`. What it throws goes to `failed` (as "unknown
  // failure" when it is no std::exception); what `failed` throws goes nowhere,
  // since a thread that lets an exception out takes the program down.
  static void guard(const std::function<void()>& body,
                    const std::function<void(const std::exception&)>& failed) noexcept;

 private:
  std::atomic<bool> up_{false};
  mutable std::mutex lock_;  // guards released_, and what the lambdas touch
  bool released_ = false;
};

}  // namespace vantrel
