/*
 * Connects a client socket, then reads and writes on it in blocking mode, with close() able to end
 * the work from another thread. The closed_ flag ties the methods together: close() sets it and
 * then shuts the socket down, and a call that comes back from the system checks it to tell our own
 * close from a network error. Only connect() makes the socket non-blocking, for as long as the
 * attempt lasts.
 */
#include "platform/tcp_socket.h"

#include <algorithm>

#include "platform/diag.h"
#include "platform/ipv4_address.h"
#include "platform/socket_sys.h"

namespace vantrel {
namespace {

SocketError::Kind kind_of(int error) {
  return sys::refused(error)     ? SocketError::Kind::refused
         : sys::timed_out(error) ? SocketError::Kind::timed_out
                                 : SocketError::Kind::other;
}

[[noreturn]] void fail(int error) {
  throw SocketError(sys::error_text(error), kind_of(error));
}

// How long a connect waits at most before it looks whether it was closed.
constexpr std::chrono::milliseconds CLOSE_SLICE{50};

sys::socket_t native(std::intptr_t handle) {
  return static_cast<sys::socket_t>(handle);
}

}  // namespace

TcpSocket::TcpSocket() {
  const sys::socket_t s = sys::new_socket(SOCK_STREAM);
  if (s == sys::invalid) fail(sys::last_error());
  handle_ = static_cast<std::intptr_t>(s);
}

TcpSocket::~TcpSocket() {
  sys::close_socket(native(handle_));
}

void TcpSocket::connect(const std::string& host, std::uint16_t port,
                        std::chrono::milliseconds timeout) {
  // A close() that came during the lookup is caught by the check of closed_ below.
  const sockaddr_in address = resolve_ipv4(host, port);
  const sys::socket_t s = native(handle_);
  if (closed_) throw SocketError("socket closed");
  // Lets ::connect return at once with the attempt under way, so that the wait for it can be
  // sliced.
  if (sys::set_blocking(s, false) != 0) fail(sys::last_error());
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = sys::last_error();
    if (!sys::in_progress(error)) fail(error);
    // The wait is sliced: a close() from another thread ends the attempt
    // within a slice, also where it cannot wake the wait (Windows), or where
    // it ran before the attempt began.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (closed_) throw SocketError("socket closed");
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) {
        throw SocketError("connection timed out", SocketError::Kind::timed_out);
      }
      // Waits for a slice or for what is left, whichever is shorter: a timeout of 120 ms gives
      // waits of 50, 50 and about 20 ms.
      const int ready =
          sys::wait_connected(s, static_cast<int>(std::min(left, CLOSE_SLICE).count()));
      if (ready > 0) break;
      // A close() may end the wait as a failure (Windows cancels it).
      if (ready < 0 && !closed_ && !sys::interrupted(sys::last_error())) fail(sys::last_error());
    }
    // Checked before SO_ERROR, as a shutdown can also make the socket ready.
    if (closed_) throw SocketError("socket closed");
    // Readiness says only that the attempt is over; SO_ERROR says whether it succeeded.
    int so_error = 0;
    socklen_t length = sizeof so_error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &length) != 0) {
      fail(sys::last_error());
    }
    if (so_error != 0) fail(so_error);
  }
  // receive() and send_all() count on a blocking socket.
  if (sys::set_blocking(s, true) != 0) fail(sys::last_error());
}

std::size_t TcpSocket::receive(char* buffer, std::size_t size) {
  for (;;) {
    const auto n = ::recv(native(handle_), buffer, static_cast<int>(size), 0);
    // After close() a receive may report end of stream; it is our own close, not the peer's.
    if (closed_) throw SocketError("socket closed");
    if (n >= 0) return static_cast<std::size_t>(n);
    if (!sys::interrupted(sys::last_error())) fail(sys::last_error());
  }
}

// The system may take a part at a time, so the sent bytes are cut from the front until none are
// left. After a throw, some of `data` may already have gone out.
void TcpSocket::send_all(std::string_view data) {
  while (!data.empty()) {
    if (closed_) throw SocketError("socket closed");
    const auto n =
        ::send(native(handle_), data.data(), static_cast<int>(data.size()), sys::send_flags);
    if (n < 0) {
      if (sys::interrupted(sys::last_error())) continue;
      fail(sys::last_error());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TcpSocket::send_at_once() noexcept {
  sys::send_at_once(native(handle_));
}

void TcpSocket::set_keepalive(bool on) {
  if (closed_) return;  // no link left to keep
  // closed_ is looked at again after the call, since a close() in between can be what made it
  // fail.
  if (sys::set_keepalive(native(handle_), on, KEEPALIVE_IDLE, KEEPALIVE_INTERVAL,
                         KEEPALIVE_PROBES) != 0 &&
      !closed_) {
    fail(sys::last_error());
  }
}

void TcpSocket::follow_keepalive(const std::atomic<bool>& wanted) noexcept {
  try {
    // Reads `wanted` again after applying it and stops once both agree. If it turns from true to
    // false during the first call, the loop runs again with false.
    for (bool on = wanted;;) {
      set_keepalive(on);
      const bool now = wanted;
      if (now == on) return;
      on = now;
    }
  } catch (const std::exception& e) {
    diag(std::string("TCP keep-alive not set: ") + e.what());
  }
}

bool TcpSocket::keepalive() const {
  int on = 0;
  socklen_t length = sizeof on;
  if (::getsockopt(native(handle_), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&on),
                   &length) != 0) {
    fail(sys::last_error());
  }
  return on != 0;
}

void TcpSocket::close() noexcept {
  // The flag is set before the shutdown, so a thread this wakes finds closed_ true. The exchange
  // lets only the first caller shut down.
  if (!closed_.exchange(true)) sys::shut_down_and_wake(native(handle_));
}

}  // namespace vantrel
