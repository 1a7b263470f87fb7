// A switcher that vanishes without a word (power lost, cable pulled): with
// the links' keep-alive on, the bridge notices and the page's reconnecting
// takes over; a switcher that is there but says nothing keeps its link.
// The switchers sit in a network namespace of their own, joined to the
// bridge's by a veth pair whose far end a test takes down: packets just stop.
#include <gtest/gtest.h>

#ifdef _WIN32

TEST(DeadLink, NeedsLinuxNetworkNamespaces) {
  GTEST_SKIP() << "a vanishing switcher needs Linux network namespaces";
}

#else

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/app.h"
#include "fake_light.h"
#include "fake_tricaster.h"
#include "fake_vmix.h"
#include "recording_window.h"
#include "stdout_capture.h"
#include "test_bridge.h"
#include "veth_network.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A fake switcher of either kind that shows a program and a preview input.
struct Peer {
  std::string type;
  std::uint16_t port;
  std::function<void(int program, int preview)> show;
  std::string address;
};

Peer vmix_peer(peers::FakeVmix& fake) {
  return {"vMix", peers::FakeVmix::PORT,
          [&fake](int program, int preview) {
            std::string tally(2, '0');
            tally[program - 1] = '1';
            tally[preview - 1] = '2';
            fake.set_tally(tally);
          },
          fake.address()};
}

Peer tricaster_peer(peers::FakeTricaster& fake) {
  return {"TriCaster", peers::FakeTricaster::PORT,
          [&fake](int program, int preview) {
            // Rows count inputs from 0.
            fake.set_state({"<shortcut_states><shortcut_state name=\"main_a_row\" value=\"" +
                            std::to_string(program - 1) +
                            "\"/><shortcut_state name=\"main_b_row\" value=\"" +
                            std::to_string(preview - 1) + "\"/></shortcut_states>"});
          },
          fake.address()};
}

// The bridge as the page holds it, with one light on input 1.
struct Bridge {
  Bridge() {
    api->set_tally_lights(
        Json::array({Json{{"ip", light.address()}, {"input_num", "1"}, {"green_disable", false}}}));
  }

  bool connected() { return api->get_status()["connected"].get<bool>(); }

  // The number of the first script from `from` on that starts with one of
  // `prefixes`, waiting up to `timeout`.
  std::optional<std::size_t> wait_for_script(std::size_t from,
                                             const std::vector<std::string>& prefixes,
                                             std::chrono::milliseconds timeout) {
    const auto give_up = Clock::now() + timeout;
    do {
      const auto scripts = window.scripts();
      for (std::size_t i = from; i < scripts.size(); ++i) {
        for (const auto& prefix : prefixes)
          if (scripts[i].starts_with(prefix)) return i;
      }
      std::this_thread::sleep_for(10ms);
    } while (Clock::now() < give_up);
    return std::nullopt;
  }

  // When the light was first told `state` from its `from`th command on.
  std::optional<Clock::time_point> wait_for_light(const std::string& state, std::size_t from,
                                                  std::chrono::milliseconds timeout) {
    const auto give_up = Clock::now() + timeout;
    do {
      const auto requests = light.requests();
      for (std::size_t i = from; i < requests.size(); ++i)
        if (requests[i].body == "state=" + state) return requests[i].at;
      std::this_thread::sleep_for(10ms);
    } while (Clock::now() < give_up);
    return std::nullopt;
  }

  peers::FakeLight light;
  test::TestBridge bridge;  // after the fakes: it ends before them
  test::RecordingWindow& window = bridge.window;
  std::shared_ptr<Api>& api = bridge.api;
};

// What the system holds for a TCP socket's keep-alive.
struct KeepAlive {
  int on = -1, idle_s = -1, interval_s = -1, probes = -1, user_timeout_ms = -1;
  bool operator==(const KeepAlive&) const = default;
};

std::ostream& operator<<(std::ostream& out, const KeepAlive& k) {
  return out << "{on " << k.on << ", idle " << k.idle_s << " s, interval " << k.interval_s
             << " s, probes " << k.probes << ", user time-out " << k.user_timeout_ms << " ms}";
}

// The keep-alive of this process's socket linked to `address`:`port`, read
// from the system; nothing when no such socket is open.
std::optional<KeepAlive> keepalive_of_link_to(const std::string& address, std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    char text[INET_ADDRSTRLEN] = {};
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port ||
        !::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) || address != text) {
      continue;
    }
    KeepAlive k;
    const auto get = [fd](int level, int name, int& value) {
      socklen_t size = sizeof value;
      ::getsockopt(fd, level, name, &value, &size);
    };
    get(SOL_SOCKET, SO_KEEPALIVE, k.on);
    get(IPPROTO_TCP, TCP_KEEPIDLE, k.idle_s);
    get(IPPROTO_TCP, TCP_KEEPINTVL, k.interval_s);
    get(IPPROTO_TCP, TCP_KEEPCNT, k.probes);
    get(IPPROTO_TCP, TCP_USER_TIMEOUT, k.user_timeout_ms);
    return k;
  }
  return std::nullopt;
}

bool wait_connected(Bridge& bridge, std::chrono::milliseconds timeout = 10s) {
  const auto give_up = Clock::now() + timeout;
  while (!bridge.connected()) {
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The page's setting reaches the socket of a link made after it and of the
// live link, both ways; off, the system's own behaviour is untouched. Needs
// no namespace: the switchers are on loopback here.
TEST(LinkKeepAlive, TheSettingReachesNewAndLiveLinksSockets) {
  const KeepAlive on{1, 4, 1, 5, 9000};
  // Off, the timing is whatever the machine's or was set before; unused either way.
  const auto is_off = [](const std::optional<KeepAlive>& k) {
    return k && k->on == 0 && k->user_timeout_ms == 0;
  };
  const struct {
    const char* name;
    bool vmix;                        // or a TriCaster
    std::optional<bool> before_link;  // set before linking; nothing: never set
    bool linked_on;
  } cases[] = {
      {"vmix_default", true, std::nullopt, false},
      {"vmix_on_before", true, true, true},
      {"vmix_off_before", true, false, false},
      {"tricaster_default", false, std::nullopt, false},
      {"tricaster_on_before", false, true, true},
  };
  test::StdoutCapture quiet;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A switcher of its own, at an address of its own: the socket of an
    // earlier case's link may still be closing, and must not be found.
    std::optional<peers::FakeVmix> vmix;
    std::optional<peers::FakeTricaster> tricaster;
    const Peer peer = c.vmix ? vmix_peer(vmix.emplace()) : tricaster_peer(tricaster.emplace());
    Bridge bridge;
    if (c.before_link) {
      ASSERT_EQ(bridge.api->call("set_link_keepalive", Json::array({*c.before_link})),
                Json({{"success", true}}));
    }
    ASSERT_EQ(bridge.api->connect(peer.type, peer.address), Json({{"success", true}}));
    ASSERT_TRUE(wait_connected(bridge));
    const auto linked = keepalive_of_link_to(peer.address, peer.port);
    ASSERT_TRUE(linked);
    if (c.linked_on) {
      EXPECT_EQ(*linked, on);
    } else {
      EXPECT_TRUE(is_off(linked)) << *linked;
    }
    // The live link follows each change, both ways.
    for (const bool now_on : {!c.linked_on, c.linked_on}) {
      SCOPED_TRACE(now_on ? "turned on" : "turned off");
      EXPECT_EQ(bridge.api->set_link_keepalive(now_on), Json({{"success", true}}));
      const auto live = keepalive_of_link_to(peer.address, peer.port);
      ASSERT_TRUE(live);
      if (now_on) {
        EXPECT_EQ(*live, on);
      } else {
        EXPECT_TRUE(is_off(live)) << *live;
      }
    }
    bridge.api->disconnect();
  }
}

// Both switchers in the far namespace, each linked to a bridge of its own
// in the near one, with keep-alive on and the lights off when a link ends.
class DeadLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = test::why_no_network_namespaces("the dead-link tests");
        !why.empty()) {
      GTEST_SKIP() << why;
    }
    log_ = (std::filesystem::temp_directory_path() /
            ("vantrel-dead-link-" + std::to_string(::getpid()) + ".log"))
               .string();
    network_ = std::make_unique<test::VethNetwork>(log_);
    const std::string far = test::VethNetwork::FAR_ADDRESS;
    network_->in_far([&] {
      vmix_ = std::make_unique<peers::FakeVmix>(far);
      tricaster_ = std::make_unique<peers::FakeTricaster>(peers::FakeTricaster::Mode::answer, far);
    });
    peers_ = {vmix_peer(*vmix_), tricaster_peer(*tricaster_)};
  }
  void TearDown() override {
    if (HasFailure() && !log_.empty()) {
      std::ifstream in(log_);
      std::cout << "--- network commands\n" << in.rdbuf();
    }
    vmix_.reset();
    tricaster_.reset();
    network_.reset();
    if (!log_.empty()) std::filesystem::remove(log_);
  }

  // Runs `side(peer)` for each switcher at once, each on a thread of its own
  // in the near namespace, while `conduct` runs on this one.
  void each_switcher(const std::function<void(const Peer&)>& side,
                     const std::function<void()>& conduct) {
    std::vector<std::thread> threads;
    for (const Peer& peer : peers_)
      threads.emplace_back([&, peer] { network_->in_near([&] { side(peer); }); });
    conduct();
    for (auto& t : threads)
      t.join();
  }

  // Waits, up to `timeout`, until `done` or a side has failed; false if not done.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto give_up = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() >= give_up || failed_) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Packets the far end has received: the keep-alive probes, when all else is quiet.
  std::uint64_t far_packets_received() {
    std::uint64_t packets = 0;
    network_->in_far([&] {
      std::ifstream dev("/proc/thread-self/net/dev");
      for (std::string line; std::getline(dev, line);) {
        std::istringstream fields(line);
        std::string name;
        std::uint64_t bytes;
        if (fields >> name >> bytes >> packets && name == "vb:") return;
      }
      packets = 0;
    });
    return packets;
  }

  std::string log_;
  std::unique_ptr<test::VethNetwork> network_;
  std::unique_ptr<peers::FakeVmix> vmix_;
  std::unique_ptr<peers::FakeTricaster> tricaster_;
  std::vector<Peer> peers_;
  std::atomic<bool> failed_{false};
};

TEST_F(DeadLink, AVanishedSwitcherEndsItsLinkAndALinkIsMadeAgainWhenItIsBack) {
  test::StdoutCapture diagnostics;
  std::atomic<int> linked{0}, failed_while_cut{0}, relinked{0};
  std::atomic<bool> cut{false}, restoring{false};
  Clock::time_point cut_at, restored_at;
  std::mutex figures_mutex;
  std::vector<std::string> figures;

  for (const Peer& peer : peers_)
    peer.show(1, 2);  // the light on program
  each_switcher(
      [&](const Peer& peer) {
        const auto fail = [&] { failed_ = true; };
        Bridge bridge;
        bridge.api->set_lights_off_on_link_end(true);
        // vMix's link is made with the setting on, TriCaster's has it turned on live.
        const bool live = peer.type == "TriCaster";
        if (!live) bridge.api->set_link_keepalive(true);
        bridge.api->connect(peer.type, peer.address);
        if (!wait_connected(bridge) || !bridge.wait_for_light("red", 0, 10s)) {
          ADD_FAILURE() << peer.type << ": no link, or the light never followed it";
          return fail();
        }
        if (live) bridge.api->set_link_keepalive(true);
        ++linked;

        // The cut: the page hears of the link's end, as the link's own.
        const std::size_t scripts = bridge.window.scripts().size();
        while (!cut)
          std::this_thread::sleep_for(10ms);
        const auto ended = bridge.wait_for_script(scripts, {"window.onDisconnected()"}, 20s);
        if (!ended) {
          ADD_FAILURE() << peer.type << ": the page never heard of the vanished switcher";
          return fail();
        }
        const auto noticed = bridge.window.times()[*ended] - cut_at;
        EXPECT_LT(noticed, 15s) << peer.type;
        EXPECT_FALSE(bridge.connected()) << peer.type;
        const std::size_t commands = bridge.light.requests().size();
        EXPECT_TRUE(bridge.wait_for_light("off", 1, 5s)) << peer.type << ": lights stayed on";

        // Reconnecting as the page does, only sooner: in vain while the path is cut.
        int attempts = 0;
        for (const auto give_up = Clock::now() + 90s;;) {
          if (Clock::now() >= give_up || failed_) {
            ADD_FAILURE() << peer.type << ": no link made again";
            return fail();
          }
          const std::size_t from = bridge.window.scripts().size();
          bridge.api->connect(peer.type, peer.address);
          ++attempts;
          const auto outcome =
              bridge.wait_for_script(from, {"window.onConnected()", "window.onError("}, 15s);
          if (!outcome) {
            ADD_FAILURE() << peer.type << ": attempt " << attempts << " never ended";
            return fail();
          }
          if (bridge.window.scripts()[*outcome] == "window.onConnected()") {
            EXPECT_TRUE(restoring) << peer.type << ": linked while the path was cut";
            break;
          }
          if (!restoring) ++failed_while_cut;
          std::this_thread::sleep_for(1s);
        }
        ++relinked;
        // The switcher's state from while it was away reaches the light.
        const auto following = bridge.wait_for_light("green", commands, 15s);
        if (!following) {
          ADD_FAILURE() << peer.type << ": the light never followed the switcher back";
          return fail();
        }
        // And so does the next cut.
        const std::size_t after_return = bridge.light.requests().size();
        peer.show(1, 2);
        EXPECT_TRUE(bridge.wait_for_light("red", after_return, 5s)) << peer.type;

        std::ostringstream figure;
        figure << std::fixed << std::setprecision(1) << peer.type << ": cut to the page's notice "
               << seconds(noticed) << " s; switcher back to the light following "
               << seconds(*following - restored_at) << " s (" << attempts
               << " attempts, 1 s apart)";
        std::lock_guard lock(figures_mutex);
        figures.push_back(figure.str());
      },
      [&] {
        // The sides wait for each step, so each is taken even after a failure.
        const bool both = wait_until([&] { return linked == 2; }, 30s);
        cut_at = Clock::now();
        if (both) network_->set_far_link(false);
        cut = true;
        // Every side has tried and failed twice while cut.
        if (both) wait_until([&] { return failed_while_cut >= 4; }, 60s);
        for (const Peer& peer : peers_)
          peer.show(2, 1);  // changed while away: the light goes green
        restored_at = Clock::now();
        restoring = true;
        if (both) network_->set_far_link(true);
      });

  EXPECT_GE(failed_while_cut, 4);
  EXPECT_EQ(relinked, 2);
  // Each link ended as its own end does, by the system's time-out.
  const auto lines = diagnostics.lines();
  for (const std::string expected : {"TCP socket error: Connection timed out",
                                     "TriCaster TCP socket error: Connection timed out"}) {
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), expected) != lines.end())
        << expected << "\n not among:\n"
        << diagnostics.text();
  }
  for (const auto& figure : figures)
    std::cerr << "[ figure ] " << figure << "\n";
}

// Alive but silent for a minute: its system answers the probes, so the link
// stays, and the probes did go out (without them this would prove nothing).
TEST_F(DeadLink, ASilentSwitcherKeepsItsLinkForAMinute) {
  constexpr auto SILENCE = 60s;
  test::StdoutCapture quiet;
  std::atomic<int> linked{0};
  std::atomic<bool> done{false};
  std::uint64_t probes = 0;
  for (const Peer& peer : peers_)
    peer.show(1, 2);
  each_switcher(
      [&](const Peer& peer) {
        Bridge bridge;
        bridge.api->set_lights_off_on_link_end(true);
        bridge.api->set_link_keepalive(true);
        bridge.api->connect(peer.type, peer.address);
        if (!wait_connected(bridge) || !bridge.wait_for_light("red", 0, 10s)) {
          ADD_FAILURE() << peer.type << ": no link";
          failed_ = true;
          return;
        }
        ++linked;
        while (!done)
          std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(bridge.connected()) << peer.type;
        for (const auto& script : bridge.window.scripts())
          EXPECT_NE(script, "window.onDisconnected()") << peer.type;
        EXPECT_EQ(bridge.light.states(), std::vector<std::string>{"red"}) << peer.type;
        // Still the switcher's link: a cut reaches the light.
        peer.show(2, 1);
        EXPECT_TRUE(bridge.wait_for_light("green", 1, 5s)) << peer.type;
      },
      [&] {
        if (!wait_until([&] { return linked == 2; }, 30s)) {
          done = true;
          return;
        }
        const std::uint64_t before = far_packets_received();
        std::this_thread::sleep_for(SILENCE);
        probes = far_packets_received() - before;
        done = true;
      });
  // A probe after every 4 s of silence on each link: about 15 each.
  EXPECT_GE(probes, 2u * 10u);
  std::cerr << "[ figure ] packets from the bridge's side in " << SILENCE.count()
            << " s of silence on two links: " << probes << "\n";
}

}  // namespace
}  // namespace vantrel

#endif
