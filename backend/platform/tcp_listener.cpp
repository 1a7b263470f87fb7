/*
 * Accepts IPv4 TCP connections and waits on them, on the listening socket and on a wake-up socket
 * in one poll. wait() builds the poll list anew from the caller's watches and writes its findings
 * back into them; accept(), receive() and send() then do the work without waiting. A thread
 * calling wake() meets the serving thread only through the waker socket and the woken_ flag.
 * System errors reach the caller as SocketError by way of fail().
 */
#include "platform/tcp_listener.h"

#include <algorithm>
#include <limits>

#include "platform/socket_sys.h"

namespace vantrel {
namespace {

sys::socket_t native(std::intptr_t handle) {
  return static_cast<sys::socket_t>(handle);
}

[[noreturn]] void fail(int error) {
  throw SocketError(sys::error_text(error), sys::address_in_use(error) ? SocketError::Kind::in_use
                                                                       : SocketError::Kind::other);
}

// Owns a socket until it is handed on, so a failure half-way closes it.
class Held {
 public:
  explicit Held(int type) : s_(sys::new_socket(type)) {
    if (s_ == sys::invalid) fail(sys::last_error());
  }
  ~Held() {
    if (s_ != sys::invalid) sys::close_socket(s_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  sys::socket_t get() const { return s_; }
  // Whoever takes the handle must close it: the destructor now sees an invalid socket and does
  // nothing.
  std::intptr_t release() {
    const auto s = static_cast<std::intptr_t>(s_);
    s_ = sys::invalid;
    return s;
  }

 private:
  sys::socket_t s_;
};

sockaddr_in ipv4(const std::string& address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    throw SocketError("'" + address + "' is not a numeric IPv4 address");
  }
  return a;
}

// Fills `bound` with the address the system assigned and returns its port in host byte order. A
// bind to port 0 learns its real port this way.
std::uint16_t bound_port(sys::socket_t s, sockaddr_in& bound) {
  socklen_t length = sizeof bound;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    fail(sys::last_error());
  }
  return ntohs(bound.sin_port);
}

// Poll takes an int, with -1 for no limit. A longer wait is capped, not wrapped: 30 days are
// 2,592,000,000 ms and become 2,147,483,647, about 24.8 days.
int milliseconds(std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) return -1;
  return static_cast<int>(
      std::min<std::chrono::milliseconds::rep>(timeout.count(), std::numeric_limits<int>::max()));
}

}  // namespace

TcpConnection::~TcpConnection() {
  sys::close_socket(native(handle_));
}

std::optional<std::size_t> TcpConnection::receive(char* buffer, std::size_t size) {
  for (;;) {
    const auto n = ::recv(native(handle_), buffer, static_cast<int>(size), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    // The end of the stream must stay distinct from "nothing yet", which is 0 below. `size` must
    // be above zero, as a read of no bytes would look like the end.
    if (n == 0) return std::nullopt;
    const int error = sys::last_error();
    if (sys::would_block(error)) return 0;
    if (!sys::interrupted(error)) fail(error);
  }
}

// May take only the first part of `bytes`; the caller keeps the rest and offers it again once
// wait() reports room.
std::size_t TcpConnection::send(std::string_view bytes) {
  for (;;) {
    const auto n =
        ::send(native(handle_), bytes.data(), static_cast<int>(bytes.size()), sys::send_flags);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int error = sys::last_error();
    if (sys::would_block(error)) return 0;
    if (!sys::interrupted(error)) fail(error);
  }
}

void TcpConnection::limit_send_buffer(int bytes) noexcept {
  ::setsockopt(native(handle_), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
               sizeof bytes);
}

// Both sockets stay in a Held until every step has succeeded, because the destructor does not run
// for a constructor that throws.
TcpListener::TcpListener(const std::string& address, std::uint16_t port) {
  const sockaddr_in at = ipv4(address, port);
  Held listener(SOCK_STREAM);
  sys::reuse_address(listener.get());
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0 || sys::set_blocking(listener.get(), false) != 0) {
    fail(sys::last_error());
  }
  sockaddr_in bound{};
  // Read back from the system, since `port` may have been 0.
  port_ = bound_port(listener.get(), bound);

  Held waker(SOCK_DGRAM);
  const sockaddr_in loopback = ipv4("127.0.0.1", 0);
  if (::bind(waker.get(), reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) != 0) {
    fail(sys::last_error());
  }
  sockaddr_in self{};
  // The system picked the waker's port, so it has to be asked for before the socket can be
  // connected to itself. Once connected, it takes datagrams from its own address alone.
  bound_port(waker.get(), self);
  if (::connect(waker.get(), reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 ||
      sys::set_blocking(waker.get(), false) != 0) {
    fail(sys::last_error());
  }
  listener_ = listener.release();
  waker_ = waker.release();
}

TcpListener::~TcpListener() {
  // No thread may still be in wake() at this point: a closed descriptor's number can be given to
  // another socket.
  sys::close_socket(native(listener_));
  sys::close_socket(native(waker_));
}

std::unique_ptr<TcpConnection> TcpListener::accept() {
  for (;;) {
    sockaddr_in peer{};
    const sys::socket_t s = sys::accept_connection(native(listener_), peer);
    if (s == sys::invalid) {
      const int error = sys::last_error();
      if (sys::would_block(error)) return nullptr;
      if (sys::accept_retry(error)) continue;
      fail(error);
    }
    sys::send_at_once(s);  // what its servers send is small and each piece news
    // The "?" stays as the address if the conversion to text fails.
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    const std::string address(text);
    return std::unique_ptr<TcpConnection>(
        new TcpConnection(static_cast<std::intptr_t>(s),
                          address + ":" + std::to_string(ntohs(peer.sin_port)), address.size()));
  }
}

bool TcpListener::wait(std::vector<Watch>& watches, bool accepting,
                       std::chrono::milliseconds timeout) {
  std::vector<pollfd> polled;
  // Slot 0 is the waker, slot 1 the listener, and watch i sits at i + 2; the reading of results
  // below relies on this order.
  polled.reserve(watches.size() + 2);
  // A socket watched for nothing stays in the list, so indexes match, but
  // never wakes the wait: WSAPoll refuses a negative descriptor.
  polled.push_back({native(waker_), sys::poll_read, 0});
  polled.push_back({native(listener_), static_cast<short>(accepting ? sys::poll_read : 0), 0});
  for (const Watch& w : watches) {
    const short events =
        static_cast<short>((w.read ? sys::poll_read : 0) | (w.write ? sys::poll_write : 0));
    // Each watch's connection must be non-null and stay alive for the length of the call.
    polled.push_back({native(w.connection->handle_), events, 0});
  }
  // An interrupted poll is no failure: it goes on with `ready` negative, which leaves each
  // readable and writable false and returns false.
  const int ready = sys::poll_sockets(polled.data(), polled.size(), milliseconds(timeout));
  if (ready < 0) {
    const int error = sys::last_error();
    if (!sys::interrupted(error)) fail(error);
  }
  if (polled[0].revents != 0) {
    char drain[64];
    // Ends when the socket is empty, as it does not block.
    while (::recv(native(waker_), drain, sizeof drain, 0) > 0) {
    }
    // Cleared after the bytes are taken, never before: a wake() that finds
    // it set, and so sends nothing, has then come before the caller looks
    // at what woke it.
    woken_ = false;
  }
  // An error or hang-up shows to the one who reads or sends next.
  constexpr short failed = POLLERR | POLLHUP;
  for (std::size_t i = 0; i < watches.size(); ++i) {
    const short got = ready > 0 ? polled[i + 2].revents : 0;
    watches[i].readable = watches[i].read && (got & (sys::poll_read | failed));
    watches[i].writable = watches[i].write && (got & (sys::poll_write | failed));
  }
  return ready > 0 && accepting && (polled[1].revents & (sys::poll_read | failed));
}

void TcpListener::wake() noexcept {
  // Calls that come before wait() has taken the byte share it: three in a row send one datagram
  // and end one wait.
  if (woken_.exchange(true)) return;
  const char byte = 0;
  if (::send(native(waker_), &byte, 1, sys::send_flags) != 1)
    woken_ = false;  // the next may get through
}

}  // namespace vantrel
