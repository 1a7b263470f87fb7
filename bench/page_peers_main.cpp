// The peers of the page benchmarks: a fake vMix and some fake lights, each
// on its own loopback address, as one process. Prints them as one JSON line
// ({"vmix": ..., "lights": [...]}, the end-to-end peers' shape), then takes
// one command a line on standard input:
//   tally <string>   the vMix shows this tally; answers with the wall-clock
//                    time, in microseconds since 1970, just before its line
//                    went to the link
// The page stamps its handler with the same clock, so the two can be set
// side by side across processes.
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_light.h"
#include "fake_vmix.h"

int main(int argc, char** argv) {
  const int light_count = argc > 1 ? std::stoi(argv[1]) : 8;
  vantrel::peers::FakeVmix vmix;
  std::vector<std::unique_ptr<vantrel::peers::FakeLight>> lights;
  nlohmann::json addresses = {{"vmix", vmix.address()}, {"lights", nlohmann::json::array()}};
  for (int i = 0; i < light_count; ++i) {
    lights.push_back(std::make_unique<vantrel::peers::FakeLight>());
    addresses["lights"].push_back(lights.back()->address());
  }
  std::cout << addresses.dump() << std::endl;

  for (std::string line; std::getline(std::cin, line);) {
    if (line.starts_with("tally ")) {
      const auto at = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      vmix.set_tally(line.substr(6));
      std::cout << at.count() << std::endl;
    } else {
      std::cout << "unknown command: " << line << std::endl;
    }
  }
}
