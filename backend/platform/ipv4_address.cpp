#include "platform/ipv4_address.h"

#include <cstring>
#include <memory>

#include "platform/socket_error.h"

namespace vantrel {
namespace {

// Only what can be a host name or an IPv4 address goes to the resolver, so
// text typed by mistake never turns into a name-service query.
bool plausible_host(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

sockaddr_in resolve_ipv4(const std::string& host, std::uint16_t port) {
  if (!plausible_host(host)) throw SocketError("invalid host name '" + host + "'");
  sys::startup();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    throw SocketError("cannot resolve '" + host + "': " + sys::resolve_error_text(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(found, &::freeaddrinfo);
  sockaddr_in address{};
  std::memcpy(&address, found->ai_addr, sizeof address);
  address.sin_port = htons(port);
  return address;
}

}  // namespace vantrel
