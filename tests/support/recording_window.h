#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app.h"

namespace vantrel::test {

using namespace std::chrono_literals;

// A window that records every script the bridge asks it to run, and can be
// made to fail as a closing page would.
class RecordingWindow : public Window {
 public:
  void evaluate_js(const std::string& js) override {
    if (fail) throw std::runtime_error("page is gone");
    {
      std::lock_guard lock(mutex_);
      scripts_.push_back(js);
      times_.push_back(std::chrono::steady_clock::now());
    }
    changed_.notify_all();
  }

  std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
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

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> scripts_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

}  // namespace vantrel::test
