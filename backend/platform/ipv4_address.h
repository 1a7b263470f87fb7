#pragma once

// Name resolution for the socket layers of this folder (TCP, UDP), so both
// look up the same names the same way. Like socket_sys.h, the rest of the
// core never includes it.

#include <cstdint>
#include <string>

#include "platform/socket_sys.h"

namespace vantrel {

// `host` (a name or a numeric IPv4 address) and `port` as an IPv4 address.
// Blocks while the name service answers. Throws SocketError when `host`
// cannot be an address or does not resolve.
sockaddr_in resolve_ipv4(const std::string& host, std::uint16_t port);

}  // namespace vantrel
