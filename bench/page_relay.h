// What the benchmarks of the relay beside a web server share: `lights` fake
// lights, all on input 1, a fake vMix, and the bridge with the browser
// shell's page server (on loopback, any port) as its window, linked to the
// vMix once made.
#pragma once

// Asio with GCC 12 in C++20 uses std::exchange without including <utility>.
#include <utility>

#include <memory>
#include <string>
#include <vector>

#include "bridge/app.h"
#include "fake_light.h"
#include "fake_vmix.h"
#include "platform/startup.h"
#include "web/page_server.h"

namespace vantrel::bench {

struct PageRelay {
  static constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef";

  explicit PageRelay(int light_count) {
    Json entries = Json::array();
    for (int i = 0; i < light_count; ++i) {
      lights.push_back(std::make_unique<peers::FakeLight>());
      entries.push_back(
          {{"ip", lights.back()->address()}, {"input_num", "1"}, {"green_disable", false}});
    }
    window_ref->open(&server);
    api->set_tally_lights(entries);
    api->connect("vMix", vmix.address());
    vmix.wait_for_subscriptions();
  }
  ~PageRelay() {
    api->disconnect();
    window_ref->close();
  }
  PageRelay(const PageRelay&) = delete;
  PageRelay& operator=(const PageRelay&) = delete;

  // The cookie a page of the server shows.
  std::string cookie() const { return "vantrel-" + std::to_string(server.port()) + "=" + TOKEN; }

  std::vector<std::unique_ptr<peers::FakeLight>> lights;
  peers::FakeVmix vmix;
  std::shared_ptr<WindowRef> window_ref = std::make_shared<WindowRef>();
  std::shared_ptr<Api> api = std::make_shared<Api>(window_ref);
  PageServer server{{.listen_address = "127.0.0.1",
                     .port = 0,
                     .host_names = {"127.0.0.1"},
                     .root = resource_root() / "frontend",
                     .token = TOKEN,
                     .policy = PAGE_POLICY},
                    [api = api](const std::string& op, const std::string& args) {
                      return api->call_text(op, args);
                    },
                    [] {}};
};

}  // namespace vantrel::bench
