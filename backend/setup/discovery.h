#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/mdns_browser.h"

namespace vantrel {

// One light found by a scan, as the page receives it. The TXT-derived fields
// are empty when the light's TXT record lacks the key and none (null) when
// the key has no value.
struct DiscoveredLight {
  std::string name;
  std::string ip;
  int port = 80;
  std::optional<std::string> input_num;
  std::optional<std::string> device_id;
  std::optional<std::string> firmware;

  nlohmann::ordered_json to_json() const;
};

// Finds the tally lights that announce themselves by mDNS/DNS-SD, in a scan of
// fixed length. Scans on one object run one after the other.
class TallyDiscovery {
 public:
  static constexpr std::string_view SERVICE_TYPE = "_ikaniptally._tcp.local.";
  static constexpr double DEFAULT_SCAN_DURATION = 3.0;
  // Longest scan a caller may ask for; the page never asks for one.
  static constexpr double MAX_SCAN_DURATION = 3600.0;
  // A hostile network cannot make one scan's list grow past this.
  static constexpr std::size_t MAX_DEVICES = 1024;

  using Opener = std::function<std::unique_ptr<Mdns>()>;

  // `open_browser` opens the platform's mDNS/DNS-SD browser for each scan.
  explicit TallyDiscovery(Opener open_browser = open_mdns);
  TallyDiscovery(const TallyDiscovery&) = delete;
  TallyDiscovery& operator=(const TallyDiscovery&) = delete;

  // Scans for `duration` seconds (DEFAULT_SCAN_DURATION when none) and returns
  // {success, devices} or {success: false, error, devices: []}. Blocks for the
  // whole scan; a call made while another scan runs waits for it first.
  nlohmann::ordered_json discover(std::optional<double> duration = std::nullopt);

 private:
  void _on_service_state_change(Mdns& mdns, const std::string& service_type,
                                const std::string& name, ServiceChange change);
  void _resolve_service(Mdns& mdns, const std::string& service_type, const std::string& name);
  void _cleanup();

  Opener open_browser_;

  std::mutex _lock;                      // guards devices
  std::vector<DiscoveredLight> devices;  // in the order each address was first resolved
  // Held only by the scan under way, on its caller's thread.
  std::unique_ptr<Mdns> mdns;
  std::unique_ptr<MdnsBrowse> browser;

  std::mutex turn_mutex_;  // guards scanning_
  std::condition_variable turn_;
  bool scanning_ = false;
};

}  // namespace vantrel
