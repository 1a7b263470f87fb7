// How long a tally light scan takes end to end on a real mDNS network: the
// test network of two namespaces with avahi-daemon and announced lights.
// Prints figures; never fails on time. Needs root (network namespaces).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "mdns_network.h"
#include "rows.h"
#include "setup/discovery.h"

namespace {

using Clock = std::chrono::steady_clock;
using vantrel::TallyDiscovery;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Quantiles {
  double median, p99;
};

Quantiles quantiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  };
  return {at(0.5), at(0.99)};
}

void print(const char* what, const std::vector<double>& samples, double floor) {
  const Quantiles q = quantiles(samples);
  std::printf(
      "%-34s n=%zu  median %.3f s  p99 %.3f s  min %.3f s  floor %.3f s  (median over floor %+.1f "
      "ms)\n",
      what, samples.size(), q.median, q.p99, *std::min_element(samples.begin(), samples.end()),
      floor, (q.median - floor) * 1000);
}

}  // namespace

std::vector<vantrel::test::AnnouncedLight> some_lights() {
  std::vector<vantrel::test::AnnouncedLight> lights;
  for (int i = 1; i <= 8; ++i) {
    lights.push_back({"Cam " + std::to_string(i),
                      80,
                      {"192.0.2." + std::to_string(10 + i)},
                      {"input=" + std::to_string(i), "id=cam-" + std::to_string(i), "fw=1.0"}});
  }
  return lights;
}

int main(int argc, char** argv) {
  const bool rows = vantrel::bench::rows_wanted(argc, argv);
  int scans = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) != "--rows") scans = std::max(1, std::atoi(argv[i]));
  }
  const auto lights = some_lights();
  const std::string full_scan =
      "discovery: default scan, " + std::to_string(lights.size()) + " lights announced, s";
  const std::string no_daemon = "discovery: scan with no daemon, until it fails, s";
  if (const std::string why = vantrel::test::MdnsNetwork::cannot_run(); !why.empty()) {
    if (rows) {
      vantrel::bench::print_skipped(full_scan, why);
      vantrel::bench::print_skipped(no_daemon, why);
    } else {
      std::printf("skipped: %s\n", why.c_str());
    }
    return 0;
  }

  // How early in a scan the lights are in, for the first scan a daemon makes
  // (later scans find its cache filled). A count for each length has no row.
  if (!rows) {
    std::printf("first scan on a fresh daemon, lights found (of %zu) by its length:",
                lights.size());
    for (double length : {0.5, 1.0, 1.25, 1.5, 2.0}) {
      vantrel::test::MdnsNetwork network;
      network.announce(lights);
      TallyDiscovery discovery;
      network.in_browser_namespace([&] {
        std::printf("  %.2f s: %zu", length, discovery.discover(length)["devices"].size());
        std::fflush(stdout);
      });
    }
    std::printf("\n");
  }

  vantrel::test::MdnsNetwork network;
  network.announce(lights);
  TallyDiscovery discovery;
  std::vector<double> full;
  std::size_t found_least = lights.size();
  network.in_browser_namespace([&] {
    for (int i = 0; i < scans; ++i) {
      const auto start = Clock::now();
      const auto result = discovery.discover();
      full.push_back(seconds_since(start));
      found_least = std::min(found_least, result["devices"].size());
    }
  });
  if (!rows) {
    print("default scan, 8 lights", full, TallyDiscovery::DEFAULT_SCAN_DURATION);
    std::printf("fewest lights found by a default scan: %zu of %zu\n", found_least, lights.size());
  }

  network.stop_avahi();
  std::vector<double> failing;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    discovery.discover();
    failing.push_back(seconds_since(start));
  }
  if (!rows) {
    print("no daemon: failure record", failing, 0.0);
    return 0;
  }
  // A scan that missed lights is no measure of a scan: the row says so.
  const std::string found = found_least == lights.size()
                                ? ""
                                : " (a scan found only " + std::to_string(found_least) + ")";
  const Quantiles scan = quantiles(full), failure = quantiles(failing);
  vantrel::bench::print_row(full_scan + found, 3, scan.median, scan.p99,
                            TallyDiscovery::DEFAULT_SCAN_DURATION);
  vantrel::bench::print_row(no_daemon, 3, failure.median, failure.p99, std::nullopt);
  return 0;
}
