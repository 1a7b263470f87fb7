#pragma once

// The one seam between BSD sockets and Winsock, for the socket layers of
// this folder (TCP, the ATEM client's and the TSL output's UDP) and the
// tests' fake peers; everything above it is shared. The rest of the core
// never includes it.

#include <string>

#ifdef _WIN32
// winsock2.h before windows.h, which would otherwise bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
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
inline std::string error_text(int e) {
  return std::strerror(e);
}
inline void shut_down_and_wake(socket_t s) {
  ::shutdown(s, SHUT_RDWR);  // wakes a blocked receive or send
}
inline void startup() {}
inline int close_socket(socket_t s) {
  return ::close(s);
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
#endif

}  // namespace vantrel::sys
