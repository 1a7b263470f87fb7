#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback.h"
#include "platform/socket_sys.h"

namespace vantrel::peers {

// A UDP receiver on 127.0.0.1 (the one loopback address Wine's UDP gets
// right), keeping every datagram with when it came.
class UdpReceiver {
 public:
  struct Datagram {
    std::string bytes;
    std::chrono::steady_clock::time_point at;
  };

  // `reads` false: a receiver that never reads. `keep`: how many of the
  // newest datagrams it keeps; of those `keep_if` passes, when given.
  explicit UdpReceiver(bool reads = true, std::size_t keep = SIZE_MAX,
                       std::function<bool(std::string_view)> keep_if = {})
      : fd_(make_socket(SOCK_DGRAM)), keep_(keep), keep_if_(std::move(keep_if)) {
    bind_loopback(fd_, "127.0.0.1", 0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    if (reads) thread_ = std::thread([this] { run(); });
  }
  ~UdpReceiver() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    sys::close_socket(fd_);
  }
  std::uint16_t port() const { return port_; }

  std::vector<Datagram> datagrams() const {
    std::lock_guard lock(mutex_);
    return datagrams_;
  }
  // Waits until `done` holds for what has come.
  bool wait_for(const std::function<bool(const std::vector<Datagram>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(datagrams_); });
  }
  // Waits until every one of `expected` has come, from the `from`th datagram on.
  bool wait_for_all(const std::vector<std::string>& expected, std::size_t from = 0) {
    return wait_for([&](const std::vector<Datagram>& got) {
      for (const auto& e : expected) {
        const bool found =
            std::any_of(got.begin() + static_cast<std::ptrdiff_t>(std::min(from, got.size())),
                        got.end(), [&](const Datagram& d) { return d.bytes == e; });
        if (!found) return false;
      }
      return true;
    });
  }

 private:
  void run() {
    char buffer[4096];
    while (!stopping_) {
      if (sys::wait_readable(fd_, 10) <= 0) continue;
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0) continue;
      if (keep_if_ && !keep_if_(std::string_view(buffer, static_cast<std::size_t>(n)))) continue;
      std::lock_guard lock(mutex_);
      datagrams_.push_back(
          {std::string(buffer, static_cast<std::size_t>(n)), std::chrono::steady_clock::now()});
      if (datagrams_.size() > keep_) datagrams_.erase(datagrams_.begin());
      changed_.notify_all();
    }
  }

  sys::socket_t fd_;
  std::size_t keep_;
  std::function<bool(std::string_view)> keep_if_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Datagram> datagrams_;
  std::thread thread_;
};

}  // namespace vantrel::peers
