#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vantrel::test {

class VethNetwork;

// What a scan's failure tells the operator to do where this platform has no
// mDNS/DNS-SD service.
std::string missing_service_hint();

// A light as the announcer puts it on the network.
struct AnnouncedLight {
  std::string name;  // the instance name, without the service type
  std::uint16_t port = 80;
  std::vector<std::string> addresses;  // its A and AAAA records
  std::vector<std::string> txt;        // raw TXT strings (any bytes), in record order
};

// A small network made for one test: two network namespaces joined by a veth
// pair. In the "browser" one run a private D-Bus system bus and avahi-daemon;
// from the "lights" one python3-zeroconf announces lights. Nothing reaches any
// other network. Everything goes with the object, and with the process if it
// dies (the daemons get SIGKILL and the namespaces have no other holder).
//
// Every process that links this gets, from its start, a D-Bus system bus
// address of its own (libdbus reads it once per process), which leads to a
// bus only while an MdnsNetwork exists: no test can reach the machine's
// avahi-daemon and through it a real network.
class MdnsNetwork {
 public:
  // Why this machine cannot make network namespaces (not root, say), or empty.
  static std::string cannot_run();
  // The D-Bus system bus address of this process.
  static std::string bus_address();

  // Builds the network and starts both daemons; throws std::runtime_error.
  MdnsNetwork();
  ~MdnsNetwork();
  MdnsNetwork(const MdnsNetwork&) = delete;
  MdnsNetwork& operator=(const MdnsNetwork&) = delete;

  // Runs `fn` with the calling thread inside the browser's namespace.
  void in_browser_namespace(const std::function<void()>& fn);

  // Announces the lights (at most once per network) and returns when all of
  // them are on the network.
  void announce(const std::vector<AnnouncedLight>& lights);
  // Sends the goodbye of light `index` and returns when it is sent.
  void withdraw(std::size_t index);

  // Stops avahi-daemon, leaving the bus up.
  void stop_avahi();

  // What the daemons and the announcer wrote, to show when a test fails.
  std::string logs() const;

 private:
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void teardown();
  std::string read_line(int fd, int timeout_ms, const char* what);
  void wait_for_avahi();

  std::string dir_;
  std::shared_ptr<VethNetwork> veth_;  // shared: its type is whole only on Linux
  pid_t dbus_ = -1;
  pid_t avahi_ = -1;
  pid_t announcer_ = -1;
  int announcer_link_ = -1;  // the announcer's standard input and output
};

}  // namespace vantrel::test
