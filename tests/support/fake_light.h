#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "fake_tcp_server.h"

namespace vantrel::test {

// An IP tally light's HTTP interface on a free loopback address and port.
// Records every request and answers with the status it is told, or not at all.
class FakeLight {
 public:
  struct Request {
    std::string method, path, content_type, body;
    std::chrono::steady_clock::time_point at;
  };

  // Listens on a free loopback address at `port` (0: one the system picks).
  explicit FakeLight(std::uint16_t port = 0);
  // "127.0.0.N:port", as a light is addressed.
  std::string address() const;
  const std::string& host() const { return server_.address(); }

  void set_status(int status) { status_ = status; }
  // Accept requests but never answer them.
  void stall(bool on) { stalled_ = on; }

  std::vector<Request> requests() const;
  // The state of each state command received, in order.
  std::vector<std::string> states() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = 10s);

 private:
  void on_data(FakeTcpServer::Client& client, std::string_view chunk);

  std::atomic<int> status_{200};
  std::atomic<bool> stalled_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Request> requests_;
  FakeTcpServer server_;  // last: its threads use the members above
};

}  // namespace vantrel::test
