#include "loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vantrel::test {
namespace {

int make_tcp_socket(bool reuse_address = true) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int on = 1;
  if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return fd;
}

sockaddr_in loopback(int host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl((127u << 24) | static_cast<std::uint32_t>(host));
  return a;
}

}  // namespace

std::string bind_free_loopback(int fd, std::uint16_t port) {
  constexpr int first = 2, count = 250;
  const int start = static_cast<int>((::getpid() * 37) % count);
  for (int i = 0; i < count; ++i) {
    const int host = first + (start + i) % count;
    const sockaddr_in a = loopback(host, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
      return "127.0.0." + std::to_string(host);
    }
    if (errno != EADDRINUSE) break;
  }
  throw std::runtime_error("no free loopback address for port " + std::to_string(port) + ": " +
                           std::strerror(errno));
}

bool is_loopback_address(const std::string& host) {
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

std::string bind_loopback(int fd, const std::string& host, std::uint16_t port) {
  if (host.empty()) return bind_free_loopback(fd, port);
  if (!is_loopback_address(host)) {
    throw std::runtime_error(host + " is not a numeric loopback address (127.x.x.x)");
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("cannot use " + host + " port " + std::to_string(port) + ": " +
                             std::strerror(errno));
  }
  return host;
}

RefusingAddress::RefusingAddress(std::uint16_t port) : fd_(make_tcp_socket(false)) {
  // Bound but not listening: holds the address for this test, and SYNs get a reset.
  // Without SO_REUSEADDR: two sockets that both have it may share an address
  // while neither listens, so a later listener could take this one over.
  address_ = bind_free_loopback(fd_, port);
}

RefusingAddress::~RefusingAddress() {
  ::close(fd_);
}

SilentAddress::SilentAddress(std::uint16_t port) : listener_(make_tcp_socket()) {
  address_ = bind_free_loopback(listener_, port);
  if (::listen(listener_, 0) != 0) throw std::runtime_error("listen failed");
  // Never accepted, these fill the queue; after them the kernel drops SYNs.
  const sockaddr_in a = loopback(std::stoi(address_.substr(address_.rfind('.') + 1)), port);
  // The first completes at once; the second, left pending, covers a kernel
  // that lets one more into the queue than the backlog says.
  for (int& f : fillers_) {
    f = make_tcp_socket();
    if (&f != &fillers_[0]) ::fcntl(f, F_SETFL, O_NONBLOCK);
    ::connect(f, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
}

SilentAddress::~SilentAddress() {
  for (int f : fillers_)
    ::close(f);
  ::close(listener_);
}

}  // namespace vantrel::test
