#include "loopback.h"

#include <stdexcept>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace vantrel::peers {
namespace {

sockaddr_in loopback(int host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl((127u << 24) | static_cast<std::uint32_t>(host));
  return a;
}

}  // namespace

int process_id() {
#ifdef _WIN32
  return static_cast<int>(GetCurrentProcessId());
#else
  return static_cast<int>(::getpid());
#endif
}

sys::socket_t make_socket(int type) {
  const sys::socket_t fd = sys::new_socket(type);
  if (fd == sys::invalid) throw std::runtime_error("socket: " + sys::error_text(sys::last_error()));
  return fd;
}

sys::socket_t make_server_socket() {
  const sys::socket_t fd = make_socket(SOCK_STREAM);
  sys::reuse_address(fd);
  return fd;
}

std::string bind_free_loopback(sys::socket_t fd, std::uint16_t port) {
  constexpr int first = 2, count = 250;
  const int start = (process_id() * 37) % count;
  for (int i = 0; i < count; ++i) {
    const int host = first + (start + i) % count;
    const sockaddr_in a = loopback(host, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
      return "127.0.0." + std::to_string(host);
    }
    if (!sys::address_in_use(sys::last_error())) break;
  }
  throw std::runtime_error("no free loopback address for port " + std::to_string(port) + ": " +
                           sys::error_text(sys::last_error()));
}

bool is_loopback_address(const std::string& host) {
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

#ifndef _WIN32
namespace {

ino_t network_namespace_of_this_thread() {
  struct stat ns {};
  return ::stat("/proc/thread-self/ns/net", &ns) == 0 ? ns.st_ino : 0;
}

// Taken as the program starts, before any test can have moved a thread.
const ino_t STARTING_NAMESPACE = network_namespace_of_this_thread();

}  // namespace
#endif

bool in_network_namespace_of_its_own() {
#ifdef _WIN32
  return false;
#else
  const ino_t now = network_namespace_of_this_thread();
  return now != 0 && STARTING_NAMESPACE != 0 && now != STARTING_NAMESPACE;
#endif
}

std::string bind_loopback(sys::socket_t fd, const std::string& host, std::uint16_t port) {
  if (host.empty()) return bind_free_loopback(fd, port);
  if (!is_loopback_address(host) && !in_network_namespace_of_its_own()) {
    throw std::runtime_error(host + " is not a numeric loopback address (127.x.x.x)");
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("cannot use " + host + " port " + std::to_string(port) + ": " +
                             sys::error_text(sys::last_error()));
  }
  return host;
}

#ifdef _WIN32
std::string refused_text() {
  return sys::error_text(WSAECONNREFUSED);
}
std::string reset_text() {
  return sys::error_text(WSAECONNRESET);
}
std::optional<std::string> reset_may_read_as_end() {
  if (!GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) return std::nullopt;
  return "under Wine a reader may see a peer's reset as a clean end (its server takes the "
         "reset from the socket while it peeks at it)";
}
#else
std::string refused_text() {
  return sys::error_text(ECONNREFUSED);
}
std::string reset_text() {
  return sys::error_text(ECONNRESET);
}
std::optional<std::string> reset_may_read_as_end() {
  return std::nullopt;
}
#endif

RefusingAddress::RefusingAddress(std::uint16_t port) : fd_(make_socket(SOCK_STREAM)) {
  // Bound but not listening: holds the address for this test, and SYNs get a reset.
  // Without SO_REUSEADDR: two sockets that both have it may share an address
  // while neither listens, so a later listener could take this one over.
  address_ = bind_free_loopback(fd_, port);
}

RefusingAddress::~RefusingAddress() {
  sys::close_socket(fd_);
}

SilentAddress::SilentAddress(std::uint16_t port) : listener_(make_server_socket()) {
  address_ = bind_free_loopback(listener_, port);
  if (::listen(listener_, 0) != 0) throw std::runtime_error("listen failed");
  // Never accepted, these fill the queue; after them the kernel drops SYNs.
  const sockaddr_in a = loopback(std::stoi(address_.substr(address_.rfind('.') + 1)), port);
  // The first completes at once; the second, left pending, covers a kernel
  // that lets one more into the queue than the backlog says.
  for (sys::socket_t& f : fillers_) {
    f = make_socket(SOCK_STREAM);
    if (&f != &fillers_[0]) sys::set_blocking(f, false);
    ::connect(f, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
}

SilentAddress::~SilentAddress() {
  for (const sys::socket_t f : fillers_)
    sys::close_socket(f);
  sys::close_socket(listener_);
}

}  // namespace vantrel::peers
