#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fake_tcp_server.h"

namespace vantrel::peers {

// An IP tally light's HTTP interface on a loopback address and port.
// Records every request and answers with the status it is told, or not at all.
// A request whose head or body is over its bounds, or whose length is not a
// number, is answered 400 or 413 and not recorded.
class FakeLight {
 public:
  struct Request {
    std::string method, path, content_type, body;
    std::chrono::steady_clock::time_point at;
  };

  using RequestHandler = std::function<void(const Request&)>;

  static constexpr std::size_t MAX_HEAD = 16 * 1024;
  static constexpr std::size_t MAX_BODY = 64 * 1024;

  // Listens at `port` (0: one the system picks) on `host`, a loopback
  // address; with `host` empty, on a free 127.0.0.N.
  explicit FakeLight(std::uint16_t port = 0, const std::string& host = {});
  // "127.0.0.N:port", as a light is addressed.
  std::string address() const;
  const std::string& host() const { return server_.address(); }

  void set_status(int status) { status_ = status; }
  // Accept requests but never answer them.
  void stall(bool on) { stalled_ = on; }
  // Answer each request only after `delay`, and then, with a `byte_gap`, one
  // byte at a time that far apart: a light on a slow or lossy link.
  void set_pace(std::chrono::milliseconds delay, std::chrono::milliseconds byte_gap = {}) {
    delay_ms_ = delay.count();
    byte_gap_ms_ = byte_gap.count();
  }

  std::vector<Request> requests() const;
  // The state of each state command received, in order.
  std::vector<std::string> states() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = 10s);

  // Called with each request as it is recorded, on the server's thread, before
  // it is answered.
  void on_request(RequestHandler handler);
  // Keep only the newest `count` requests and no record of finished links,
  // for a light that runs for hours.
  void limit_history(std::size_t count);

 private:
  void on_data(FakeTcpServer::Client& client, std::string_view chunk);

  std::atomic<int> status_{200};
  std::atomic<bool> stalled_{false};
  std::atomic<std::int64_t> delay_ms_{0}, byte_gap_ms_{0};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Request> requests_;
  std::size_t history_limit_ = 0;  // 0: keep all
  RequestHandler on_request_;
  FakeTcpServer server_;  // last: its threads use the members above
};

}  // namespace vantrel::peers
