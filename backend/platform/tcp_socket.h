#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/socket_error.h"

namespace vantrel {

// IPv4 TCP client socket.
//
// close() may be called from any thread: it shuts the socket down so that a
// connect or receive blocked on another thread returns at once (with
// SocketError). The descriptor itself is freed only by the destructor, so
// share the socket (std::shared_ptr) with every thread that may still use it.
class TcpSocket {
 public:
  TcpSocket();  // throws SocketError
  ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Resolves `host` to an IPv4 address and connects, giving up after
  // `timeout`. Afterwards the socket blocks without limit.
  void connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

  // Waits for data; returns the number of bytes read, 0 at end of stream.
  // Throws SocketError on failure, and also once close() has been called.
  std::size_t receive(char* buffer, std::size_t size);

  void send_all(std::string_view data);
  // Each send goes out at once, not held back until the peer has
  // acknowledged the last (no Nagle): for small messages that are each news.
  void send_at_once() noexcept;

  // The link's own check that its peer is still there, with nothing sent at
  // the application's level: after KEEPALIVE_IDLE without a word from the
  // peer the system probes it every KEEPALIVE_INTERVAL, and once
  // KEEPALIVE_PROBES go unanswered, or data stays unacknowledged as long, it
  // ends the link and a blocked receive fails. A peer whose system answers
  // keeps its link, however long it says nothing itself. Any time, before
  // or after connect(); throws SocketError, but not once closed.
  static constexpr std::chrono::seconds KEEPALIVE_IDLE{4};
  static constexpr std::chrono::seconds KEEPALIVE_INTERVAL{1};
  static constexpr int KEEPALIVE_PROBES = 5;
  void set_keepalive(bool on);
  // set_keepalive() as `wanted` says, and again while it changes meanwhile: a
  // caller that changes `wanted` and then calls this on every socket it holds
  // leaves each as the last change says, a socket being made at that moment
  // included. A failure is a diagnostic line; the link goes on without it.
  void follow_keepalive(const std::atomic<bool>& wanted) noexcept;
  // Whether the system's keep-alive is on for this socket; throws SocketError.
  bool keepalive() const;

  // Idempotent; never fails.
  void close() noexcept;

 private:
  using native_handle = std::intptr_t;  // SOCKET on Windows, int elsewhere
  native_handle handle_;
  std::atomic<bool> closed_{false};
};

}  // namespace vantrel
