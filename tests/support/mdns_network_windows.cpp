// Windows has neither network namespaces nor avahi-daemon: the tests that
// need a network of their own skip, saying so.
#include "mdns_network.h"

#include <stdexcept>

namespace vantrel::test {

std::string missing_service_hint() {
  return "Windows 10 1809 or later";
}

std::string MdnsNetwork::cannot_run() {
  return "a test network needs Linux network namespaces and avahi-daemon";
}

std::string MdnsNetwork::bus_address() {
  return {};
}

MdnsNetwork::MdnsNetwork() {
  throw std::runtime_error(cannot_run());
}

MdnsNetwork::~MdnsNetwork() = default;

void MdnsNetwork::in_browser_namespace(const std::function<void()>&) {}
void MdnsNetwork::announce(const std::vector<AnnouncedLight>&) {}
void MdnsNetwork::withdraw(std::size_t) {}
void MdnsNetwork::stop_avahi() {}

std::string MdnsNetwork::logs() const {
  return {};
}

}  // namespace vantrel::test
