#pragma once

// The one seam between BSD sockets and Winsock, for the socket layers of
// this folder (TCP client and listener, the ATEM client's and the TSL
// output's UDP) and the tests' fake peers; everything above it is shared. The
// rest of the core never includes it.

#include <chrono>
#include <cstddef>
#include <string>

#ifdef _WIN32
// winsock2.h before windows.h, which would otherwise bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <mstcpip.h>

#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#endif

namespace vantrel::sys {

#ifdef _WIN32
using socket_t = SOCKET;
constexpr socket_t invalid = INVALID_SOCKET;
constexpr int shut_both = SD_BOTH;
constexpr int shut_read = SD_RECEIVE;
constexpr int send_flags = 0;
inline int last_error() {
  return WSAGetLastError();
}
inline bool interrupted(int) {
  return false;
}
inline bool in_progress(int e) {
  return e == WSAEWOULDBLOCK;
}
inline bool would_block(int e) {
  return e == WSAEWOULDBLOCK;
}
inline bool refused(int e) {
  return e == WSAECONNREFUSED;
}
// A datagram socket hears of an ICMP "port unreachable" as a reset.
inline bool datagram_refused(int e) {
  return e == WSAECONNREFUSED || e == WSAECONNRESET;
}
inline bool timed_out(int e) {
  return e == WSAETIMEDOUT;
}
// WSAEACCES: another socket holds the address exclusively.
inline bool address_in_use(int e) {
  return e == WSAEADDRINUSE || e == WSAEACCES;
}
// A connection that was gone before accept() took it.
inline bool accept_retry(int e) {
  return e == WSAECONNRESET;
}
// The system's text in the user's language, as UTF-8 so the page and the
// diagnostic lines show it as it reads.
inline std::string error_text(int e) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(e), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (length > 0) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr);
    out.resize(static_cast<std::size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr,
                        nullptr);
  }
  LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
    out.pop_back();
  return out.empty() ? "error " + std::to_string(e) : out;
}
// getaddrinfo()'s failures are Winsock errors. gai_strerror() would give them
// in the ANSI code page, from one buffer for every thread, which keeps the
// text before when the system has none for the code.
inline std::string resolve_error_text(int e) {
  return error_text(e);
}
// Ends the link and whatever a thread is blocked in on it (a receive, a
// send): Windows does not promise that shutdown() alone wakes them.
inline void shut_down_and_wake(socket_t s) {
  ::shutdown(s, SD_BOTH);
  CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}
inline void startup() {
  static const bool once = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)once;
}
inline int close_socket(socket_t s) {
  return closesocket(s);
}
// A socket that child processes do not inherit; invalid on failure.
// Overlapped, as socket() makes them: synchronous I/O on one handle is done
// one call at a time, and a receive that waits would hold up a send from
// another thread.
inline socket_t new_socket(int type) {
  startup();
  return ::WSASocketW(AF_INET, type, 0, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}
// For a listener. Windows' SO_REUSEADDR would let a bind take over an address
// in use; exclusive use is what makes a second listener fail instead.
inline void reuse_address(socket_t s) {
  const BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}
// Takes a connection off `listener`, not inherited by child processes and
// non-blocking whatever the listener's mode; invalid when none is taken.
inline socket_t accept_connection(socket_t listener, sockaddr_in& peer) {
  int length = sizeof peer;
  const socket_t s = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
  if (s == INVALID_SOCKET) return s;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long mode = 1;
  if (ioctlsocket(s, FIONBIO, &mode) != 0) {
    const int error = WSAGetLastError();
    closesocket(s);
    WSASetLastError(error);
    return INVALID_SOCKET;
  }
  return s;
}
// WSAPoll for many sockets: unlike select() it has no limit of 64, and a
// listener and its connections need none of what it misses (a refused connect).
// It refuses flags a socket does not support, such as POLLIN's out-of-band
// half on a datagram socket, so these ask for normal data only.
constexpr short poll_read = POLLRDNORM;
constexpr short poll_write = POLLWRNORM;
inline int poll_sockets(pollfd* sockets, std::size_t count, int timeout_ms) {
  return WSAPoll(sockets, static_cast<ULONG>(count), timeout_ms);
}
inline int set_blocking(socket_t s, bool blocking) {
  u_long mode = blocking ? 0 : 1;
  return ioctlsocket(s, FIONBIO, &mode);
}
// select(), not WSAPoll: before Windows 10 2004 WSAPoll misses a refused
// connect, which select() reports as an exception.
inline int wait_connected(socket_t s, int timeout_ms) {
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  return ::select(0, nullptr, &writable, &failed, &limit);
}
inline int wait_readable(socket_t s, int timeout_ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  return ::select(0, &readable, nullptr, nullptr, &limit);
}
inline int wait_writable(socket_t s, int timeout_ms) {
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(s, &writable);
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  return ::select(0, nullptr, &writable, nullptr, &limit);
}
// The system's keep-alive on a TCP socket, or off: after `idle` without a word
// from the peer it probes every `interval`, and ends the link once `probes` go
// unanswered. Windows always sends ten probes (since Vista; a count of its
// own only from Windows 10 1703), so they come closer together, to give up
// when `probes` would. 0, or -1 with the error in last_error().
inline int set_keepalive(socket_t s, bool on, std::chrono::milliseconds idle,
                         std::chrono::milliseconds interval, int probes) {
  constexpr int WINDOWS_PROBES = 10;
  tcp_keepalive values{};
  values.onoff = on ? 1 : 0;
  values.keepalivetime = static_cast<ULONG>(idle.count());
  values.keepaliveinterval = static_cast<ULONG>(interval.count() * probes / WINDOWS_PROBES);
  DWORD returned = 0;
  return ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                    nullptr) == 0
             ? 0
             : -1;
}
#else
using socket_t = int;
constexpr socket_t invalid = -1;
constexpr int shut_both = SHUT_RDWR;
constexpr int shut_read = SHUT_RD;
constexpr int send_flags = MSG_NOSIGNAL;  // a closed peer must not raise SIGPIPE
inline int last_error() {
  return errno;
}
inline bool interrupted(int e) {
  return e == EINTR;
}
inline bool in_progress(int e) {
  return e == EINPROGRESS;
}
inline bool would_block(int e) {
  return e == EAGAIN || e == EWOULDBLOCK;
}
inline bool refused(int e) {
  return e == ECONNREFUSED;
}
inline bool datagram_refused(int e) {
  return e == ECONNREFUSED;
}
inline bool timed_out(int e) {
  return e == ETIMEDOUT;
}
inline bool address_in_use(int e) {
  return e == EADDRINUSE;
}
// A connection that was gone, or failed, before accept() took it: Linux
// hands such errors to accept(), which takes the next one on a retry.
inline bool accept_retry(int e) {
  return e == ECONNABORTED || e == EPROTO || e == EINTR;
}
inline std::string error_text(int e) {
  return std::strerror(e);
}
// The text of getaddrinfo()'s failure `e`.
inline std::string resolve_error_text(int e) {
  return gai_strerror(e);
}
inline void shut_down_and_wake(socket_t s) {
  ::shutdown(s, SHUT_RDWR);  // wakes a blocked receive or send
}
inline void startup() {}
inline int close_socket(socket_t s) {
  return ::close(s);
}
inline socket_t new_socket(int type) {
  return ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
}
// A listener may take over an address whose old connections still linger
// (TIME_WAIT) but never one that another socket listens on.
inline void reuse_address(socket_t s) {
  const int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}
inline socket_t accept_connection(socket_t listener, sockaddr_in& peer) {
  socklen_t length = sizeof peer;
  return ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                   SOCK_CLOEXEC | SOCK_NONBLOCK);
}
constexpr short poll_read = POLLIN;
constexpr short poll_write = POLLOUT;
inline int poll_sockets(pollfd* sockets, std::size_t count, int timeout_ms) {
  return ::poll(sockets, static_cast<nfds_t>(count), timeout_ms);
}
inline int set_blocking(socket_t s, bool blocking) {
  const int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) return -1;
  return fcntl(s, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}
inline int wait_connected(socket_t s, int timeout_ms) {
  pollfd p{s, POLLOUT, 0};
  return ::poll(&p, 1, timeout_ms);
}
inline int wait_readable(socket_t s, int timeout_ms) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms);
}
inline int wait_writable(socket_t s, int timeout_ms) {
  pollfd p{s, POLLOUT, 0};
  return ::poll(&p, 1, timeout_ms);
}
// As Windows' above. Data sent and not acknowledged ends the link as soon
// (TCP_USER_TIMEOUT): a peer that vanishes while we send is not retried for
// the system's quarter of an hour. Off puts that bound back to the system's.
inline int set_keepalive(socket_t s, bool on, std::chrono::milliseconds idle,
                         std::chrono::milliseconds interval, int probes) {
  const auto seconds = [](std::chrono::milliseconds t) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(t).count());
  };
  const int flag = on ? 1 : 0;
  const int idle_s = seconds(idle), interval_s = seconds(interval);
  const unsigned user_timeout_ms =
      on ? static_cast<unsigned>((idle + interval * probes).count()) : 0;
  const auto set = [s](int level, int name, const auto& value) {
    return ::setsockopt(s, level, name, &value, sizeof value) == 0;
  };
  const bool done = set(SOL_SOCKET, SO_KEEPALIVE, flag) &&
                    (!on || (set(IPPROTO_TCP, TCP_KEEPIDLE, idle_s) &&
                             set(IPPROTO_TCP, TCP_KEEPINTVL, interval_s) &&
                             set(IPPROTO_TCP, TCP_KEEPCNT, probes))) &&
                    set(IPPROTO_TCP, TCP_USER_TIMEOUT, user_timeout_ms);
  return done ? 0 : -1;
}
#endif

// Small messages that are each news (a tally line, a TSL packet) go out at
// once, rather than wait under Nagle's rule for the peer to acknowledge the
// one before: a peer that delays its acknowledgements would otherwise hold a
// change that follows another closely back by tens of milliseconds.
inline void send_at_once(socket_t s) {
  const int on = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace vantrel::sys
