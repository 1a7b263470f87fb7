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

  // Idempotent; never fails.
  void close() noexcept;

 private:
  using native_handle = std::intptr_t;  // SOCKET on Windows, int elsewhere
  native_handle handle_;
  std::atomic<bool> closed_{false};
};

}  // namespace vantrel
