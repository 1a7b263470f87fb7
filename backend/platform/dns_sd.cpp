/*
 * Filters TXT strings and runs a browse's handler on detached threads. report() queues a change
 * and starts another thread while fewer than MAX_THREADS run; each takes changes in run() until
 * none wait or stop() has set stopped_. One mutex guards the queue, count and flags, and is
 * released during handler calls.
 */
#include "platform/dns_sd.h"

#include <set>
#include <thread>
#include <utility>

#include "platform/diag.h"

namespace vantrel {
namespace {

// Set on a handler thread while it runs its browse's calls.
thread_local const BrowseHandlers* current_handlers = nullptr;

}  // namespace

std::vector<TxtProperty> dns_sd_txt(std::vector<TxtProperty> strings) {
  std::vector<TxtProperty> out;
  std::set<std::string> seen;
  for (auto& s : strings) {
    // The set copies the key, so s can still be moved: a=1, a=2 leaves a=1.
    if (s.key.empty() || !seen.insert(s.key).second) continue;
    out.push_back(std::move(s));
  }
  return out;
}

void BrowseHandlers::report(std::string name, ServiceChange change) {
  bool spawn = false;
  bool warn = false;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    if (pending_.size() >= MAX_PENDING) {
      warn = !std::exchange(warned_, true);
    } else {
      pending_.push_back({std::move(name), change});
      if (threads_ < MAX_THREADS) {
        // Counted before the thread exists, so a stop() in between still waits for it.
        ++threads_;
        spawn = true;
      }
    }
  }
  if (warn) {
    diag("mDNS browse: more than " + std::to_string(MAX_PENDING) +
         " changes waiting; dropping the rest");
  }
  if (!spawn) return;
  try {
    std::thread([self = shared_from_this()] { self->run(); }).detach();
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(mutex_);
      // Without this, stop() would wait forever for a thread that never began. The change stays
      // queued.
      --threads_;
    }
    idle_.notify_all();
    diag(std::string("mDNS browse: cannot start a handler thread: ") + e.what());
  }
}

void BrowseHandlers::run() {
  current_handlers = this;
  for (;;) {
    Change change;
    {
      std::unique_lock lock(mutex_);
      // Checked and counted down under one lock, so a change reported meanwhile is either seen
      // here or finds the lower count.
      if (stopped_ || pending_.empty()) {
        --threads_;
        current_handlers = nullptr;
        idle_.notify_all();
        return;
      }
      change = std::move(pending_.front());
      pending_.pop_front();
    }
    try {
      handler_(change.name, change.kind);
    } catch (const std::exception& e) {
      // The handler's failure may quote the name.
      diag("mDNS browse handler error for " + escape_controls(change.name) + ": " +
           escape_controls(e.what()));
    } catch (...) {
      diag("mDNS browse handler error for " + escape_controls(change.name) + ": unknown failure");
    }
  }
}

void BrowseHandlers::stop(const std::function<void()>& end_waits) {
  if (current_handlers == this) throw MdnsError("a browse cannot be stopped from its own handler");
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    pending_.clear();
  }
  // Runs unlocked: the Avahi browse takes the event loop's lock here, which a callback inside
  // report() already holds.
  end_waits();
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return threads_ == 0; });
}

}  // namespace vantrel
