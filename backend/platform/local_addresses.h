#pragma once

#include <string>
#include <vector>

namespace vantrel {

// This computer's own IPv4 addresses, numeric ("192.168.1.20"), as the
// system has them now: those other machines can reach first, in the
// system's order, then loopback. Each once. Empty when the system will not
// say; never throws.
std::vector<std::string> local_ipv4_addresses();

}  // namespace vantrel
