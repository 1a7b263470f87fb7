#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/window.h"

namespace vantrel::test {

using namespace std::chrono_literals;

// A window that records every script the bridge asks it to run, and can be
// made to fail as a closing page would. The lights' statuses, a channel of
// their own in the real window too, are kept apart from the other scripts.
class RecordingWindow : public Window {
 public:
  void notify(const Notification& n, Delivery delivery) override {
    const std::string js = script_of(n);
    if (fail) throw std::runtime_error("page is gone");
    if (fault_on_tally && js.starts_with("window.onTallyUpdate(")) throw Fault{};
    std::lock_guard lock(mutex_);
    if (delivery.kind == Delivery::status) {
      statuses_.push_back(js);
      changed_.notify_all();
      return;
    }
    scripts_.push_back(js);
    deliveries_.push_back(delivery);
    times_.push_back(std::chrono::steady_clock::now());
    // Under the lock: a test that wakes may end, and the window with it, at once.
    changed_.notify_all();
  }

  // Dialogs: each records what it was asked and gives `dialog_answer`.
  std::vector<std::string> save_file_dialog(const std::vector<std::string>& filters,
                                            const std::string& proposed_name) override {
    std::lock_guard lock(mutex_);
    dialogs_.push_back({"save", filters, proposed_name});
    return dialog_answer;
  }

  std::vector<std::string> open_file_dialog(const std::vector<std::string>& filters) override {
    std::lock_guard lock(mutex_);
    dialogs_.push_back({"open", filters, ""});
    return dialog_answer;
  }

  void quit() override { quits_ += 1; }
  int quits() const { return quits_; }

  struct Dialog {
    std::string kind;
    std::vector<std::string> filters;
    std::string proposed_name;
  };
  std::vector<Dialog> dialogs() const {
    std::lock_guard lock(mutex_);
    return dialogs_;
  }

  std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
  }

  // The lights' status scripts, in the order they were asked for.
  std::vector<std::string> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }

  bool wait_for_statuses(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return statuses_.size() >= count; });
  }

  std::vector<Delivery> deliveries() const {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }

  // When each script was asked for.
  std::vector<std::chrono::steady_clock::time_point> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }

  bool wait_for(const std::string& script, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& s : scripts_) {
        if (s == script) return true;
      }
      return false;
    });
  }

  std::atomic<bool> fail{false};
  // A tally notification throws what no window may, so the link's callback
  // fails as an unforeseen fault in it would.
  struct Fault {};
  std::atomic<bool> fault_on_tally{false};
  std::vector<std::string> dialog_answer;  // set before the dialog is shown

 private:
  std::atomic<int> quits_{0};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> scripts_;
  std::vector<std::string> statuses_;
  std::vector<Delivery> deliveries_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::vector<Dialog> dialogs_;
};

}  // namespace vantrel::test
