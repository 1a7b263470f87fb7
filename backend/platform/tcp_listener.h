#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tcp_socket.h"

namespace vantrel {

// One connection a TcpListener accepted. It never waits: it is served by the
// thread that waits on the listener, which owns it. Closed when destroyed.
class TcpConnection {
 public:
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // The peer's address and port, "192.0.2.7:50312".
  const std::string& peer() const { return peer_; }
  // The peer's address alone, "192.0.2.7".
  std::string_view peer_address() const { return std::string_view(peer_).substr(0, address_size_); }

  // Reads what has arrived: the number of bytes (0 when none wait), or
  // nothing once the peer has ended its side. Throws SocketError.
  std::optional<std::size_t> receive(char* buffer, std::size_t size);
  // Hands over what the connection takes now: the number of bytes (0 when it
  // has no room). Throws SocketError.
  std::size_t send(std::string_view bytes);
  // Caps what the system holds for the peer to read (SO_SNDBUF), so a peer
  // that never reads holds that much at most.
  void limit_send_buffer(int bytes) noexcept;

 private:
  friend class TcpListener;
  TcpConnection(std::intptr_t handle, std::string peer, std::size_t address_size)
      : handle_(handle), peer_(std::move(peer)), address_size_(address_size) {}

  std::intptr_t handle_;  // SOCKET on Windows, int elsewhere
  std::string peer_;
  std::size_t address_size_;  // of the address at the start of peer_
};

// A listening IPv4 TCP socket for a server whose one thread serves all its
// connections: accept() and the connections never wait, and wait() waits for
// any of them at once. wake() may be called from any thread; everything else
// belongs to the serving thread.
class TcpListener {
 public:
  // What wait() watches on one connection, and what it found.
  struct Watch {
    TcpConnection* connection;
    bool read = false;   // watch for bytes, or the peer's end
    bool write = false;  // watch for room to send
    bool readable = false, writable = false;
  };

  // Listens on `address` (numeric IPv4; "0.0.0.0" for all of this machine's)
  // at `port` (0: one the system picks). Throws SocketError in the system's
  // words, of kind in_use when another socket holds the port.
  TcpListener(const std::string& address, std::uint16_t port);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  std::uint16_t port() const { return port_; }

  // A connection waiting to be taken, or nullptr when none waits. Throws
  // SocketError when taking one fails (no descriptors left, say).
  std::unique_ptr<TcpConnection> accept();

  // Waits until a connection waits to be accepted (when `accepting`), one of
  // `watches` is ready as it asks, wake() is called, or `timeout` has passed
  // (negative: no limit). Sets each watch's readable and writable; returns
  // whether a connection waits. Throws SocketError.
  bool wait(std::vector<Watch>& watches, bool accepting, std::chrono::milliseconds timeout);

  // Makes the wait() under way, or else the next, return at once. Never
  // waits itself and never fails.
  void wake() noexcept;

 private:
  std::intptr_t listener_;
  // A datagram socket connected to itself on loopback: a byte sent to it
  // makes wait() return, on every platform's poll.
  std::intptr_t waker_;
  std::atomic<bool> woken_{false};  // from a wake() until wait() has taken its byte
  std::uint16_t port_ = 0;
};

}  // namespace vantrel
