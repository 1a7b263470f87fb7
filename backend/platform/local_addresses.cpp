/*
 * Gathers the IPv4 addresses of interfaces that are up, from GetAdaptersAddresses on Windows and
 * getifaddrs elsewhere. Both paths pass each address to add(), which drops other families and
 * repeats; loopback is then moved last. A failed system call gives an empty list.
 */
#include "platform/local_addresses.h"

#include <algorithm>

#include "platform/socket_sys.h"

#ifdef _WIN32
#include <iphlpapi.h>
#else
#include <ifaddrs.h>
#include <net/if.h>
#endif

namespace vantrel {
namespace {

void add(std::vector<std::string>& out, const sockaddr* address) {
  // getifaddrs leaves the address null for an interface that has none.
  if (!address || address->sa_family != AF_INET) return;
  char text[INET_ADDRSTRLEN] = "";
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
  if (!::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return;
  if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
}

}  // namespace

std::vector<std::string> local_ipv4_addresses() {
  std::vector<std::string> out;
#ifdef _WIN32
  constexpr ULONG FLAGS = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                          GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
  std::vector<unsigned char> buffer(16 * 1024);
  // On overflow, size holds the length needed, but the adapters may change before the next call,
  // hence several tries. Three overflows leave the list empty.
  for (int tries = 0; tries < 3; ++tries) {
    auto size = static_cast<ULONG>(buffer.size());
    const ULONG rc = GetAdaptersAddresses(
        AF_INET, FLAGS, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    if (rc == ERROR_BUFFER_OVERFLOW) {
      buffer.resize(size);
      continue;
    }
    if (rc != NO_ERROR) return {};
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
         adapter = adapter->Next) {
      if (adapter->OperStatus != IfOperStatusUp) continue;
      for (auto* a = adapter->FirstUnicastAddress; a; a = a->Next)
        add(out, a->Address.lpSockaddr);
    }
    break;
  }
#else
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return {};
  for (const ifaddrs* i = all; i; i = i->ifa_next) {
    if (i->ifa_flags & IFF_UP) add(out, i->ifa_addr);
  }
  ::freeifaddrs(all);
#endif
  std::stable_partition(out.begin(), out.end(),
                        [](const std::string& a) { return !a.starts_with("127."); });
  return out;
}

}  // namespace vantrel
