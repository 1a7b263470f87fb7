#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "bridge/app.h"
#include "loopback.h"

namespace vantrel::test {

// Turns the bridge's vMix tally server on at a free port of 127.0.0.1 and
// returns it. The bridge takes only a port it can listen on, so ports are
// tried from a point of this process's own, and tests in parallel processes
// seldom meet. Throws std::runtime_error with the bridge's refusal.
inline std::uint16_t serve_tally(Api& api) {
  const int first = peers::process_id() * 97 % 20000;
  std::string error = "no free port";
  for (int i = 0; i < 20000; ++i) {
    const int port = 30000 + (first + i) % 20000;
    const Json result =
        api.call("set_vmix_tally_server",
                 Json::array({{{"enabled", true}, {"port", port}, {"bind_address", "127.0.0.1"}}}));
    if (result["success"] == true) return static_cast<std::uint16_t>(port);
    error = result["error"].get<std::string>();
    if (!error.starts_with("Port ")) break;
  }
  throw std::runtime_error(error);
}

}  // namespace vantrel::test
