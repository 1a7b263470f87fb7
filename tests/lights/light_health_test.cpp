// Light health: how each command went reaches the page, the lights can be
// sent their states again, and they can go off when the switcher link ends.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "bridge/app.h"
#include "fake_atem.h"
#include "fake_light.h"
#include "fake_tcp_server.h"
#include "fake_tricaster.h"
#include "fake_vmix.h"
#include "lights/tally.h"
#include "loopback.h"
#include "platform/http_client.h"
#include "recording_window.h"
#include "stdout_capture.h"
#include "test_bridge.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using States = std::vector<std::string>;

// Every status the controller tells, in order.
class StatusLog {
 public:
  LightStatusListener listener() {
    return [this](const LightStatus& s) {
      std::lock_guard lock(mutex_);
      statuses_.push_back(s);
      changed_.notify_all();
    };
  }
  std::vector<LightStatus> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return statuses_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LightStatus> statuses_;
};

Json entry(const std::string& ip, const std::string& input, bool green_disable = false) {
  return {{"ip", ip}, {"input_num", input}, {"green_disable", green_disable}};
}

TEST(LightHealth, AFailureIsToldInAFewWordsBesideTheHttpLayersOwnText) {
  peers::FakeLight taken, failing, stalled;
  failing.set_status(500);
  stalled.stall(true);
  peers::RefusingAddress refusing(18080);
  // Takes the request and closes without a word.
  peers::FakeTcpServer mute(0, {},
                            [](peers::FakeTcpServer::Client& c, std::string_view) { c.close(); });
  const struct {
    const char* name;
    std::string ip;
    const char* reason;  // none: taken
    const char* what = nullptr;
  } cases[] = {
      {"taken", taken.address(), nullptr},
      {"http_status", failing.address(), "HTTP 500", "HTTP status 500"},
      {"refused", refusing.address() + ":18080", "refused"},
      {"timed_out", stalled.address(), "timed out"},
      {"closed_without_reply", mute.address() + ":" + std::to_string(mute.port()), "no reply"},
      {"not_an_address", "a b", "invalid address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      http_post("http://" + c.ip + "/api/ndi_tally_cmd", "application/x-www-form-urlencoded",
                "state=red", 300ms);
      EXPECT_EQ(c.reason, nullptr);
    } catch (const HttpError& e) {
      ASSERT_NE(c.reason, nullptr) << e.what();
      EXPECT_EQ(e.reason(), c.reason) << e.what();
      if (c.what) {
        EXPECT_STREQ(e.what(), c.what);
      }
    }
  }
}

TEST(LightHealth, EveryCommandOfTheMappingAFlashAndIdentifyIsTold) {
  peers::FakeLight good, bad;
  bad.set_status(503);
  StatusLog log;
  test::StdoutCapture quiet;
  TallyLightController controller(log.listener());
  const auto lights = read_tally_lights(
      Json::array({entry(good.address(), "1"), entry(bad.address(), "2"), entry("", "1")}));
  const auto before = std::chrono::system_clock::now();
  controller.send_tally_commands("12", lights);
  auto statuses = log.statuses();
  ASSERT_EQ(statuses.size(), 2u);  // the entry without an address is no light
  EXPECT_EQ(statuses[0].ip, good.address());
  EXPECT_EQ(statuses[0].state, "red");
  EXPECT_TRUE(statuses[0].ok);
  EXPECT_EQ(statuses[0].reason, "");
  EXPECT_EQ(statuses[1].ip, bad.address());
  EXPECT_EQ(statuses[1].state, "green");
  EXPECT_FALSE(statuses[1].ok);
  EXPECT_EQ(statuses[1].reason, "HTTP 503");
  EXPECT_EQ(statuses[1].detail, "HTTP status 503");
  for (const auto& s : statuses) {
    EXPECT_GE(s.at, before);
    EXPECT_LE(s.at, std::chrono::system_clock::now());
  }

  // A flash: ten cycles of red and off and a last red, each told.
  controller.send_tally_commands("02", lights, true,
                                 [&](const std::string& ip) { controller.flash_tally(ip); });
  controller.send_tally_commands("12", lights, true,
                                 [&](const std::string& ip) { controller.flash_tally(ip); });
  ASSERT_TRUE(log.wait_for(2 + 1 + 21));
  controller.identify(good.address());
  ASSERT_TRUE(log.wait_for(2 + 1 + 21 + 11));
  States told;
  for (const auto& s : log.statuses())
    if (s.ip == good.address()) told.push_back(s.state);
  EXPECT_EQ(told, good.states());
}

TEST(LightHealth, ResendSendsEveryLightTheCurrentTallysStateWhateverWasSent) {
  peers::FakeLight program, preview;
  test::StdoutCapture quiet;
  TallyLightController controller;
  // The same address twice: the later entry's state, once.
  const auto lights =
      read_tally_lights(Json::array({entry(program.address(), "1"), entry(preview.address(), "1"),
                                     entry(preview.address(), "2"), entry("x", "not a number")}));
  EXPECT_EQ(controller.resend(lights), std::nullopt);  // no tally yet
  EXPECT_TRUE(program.requests().empty());

  controller.send_tally_commands("12", lights);
  EXPECT_EQ(controller.resend(lights), 2u);
  EXPECT_EQ(program.states(), (States{"red", "red"}));
  EXPECT_EQ(preview.states(), (States{"red", "green", "green"}));
  // What the resend sent counts as sent: the same tally again sends nothing.
  controller.send_tally_commands("12", lights);
  EXPECT_EQ(program.states().size(), 2u);

  controller.reset();
  EXPECT_EQ(controller.resend(lights), std::nullopt);
  EXPECT_EQ(program.states().size(), 2u);
}

TEST(LightHealth, ResendLeavesALightBeingFlashedToItsFlash) {
  peers::FakeLight light;
  test::StdoutCapture quiet;
  TallyLightController controller;
  const auto lights = read_tally_lights(Json::array({entry(light.address(), "1")}));
  controller.send_tally_commands("1", lights, true,
                                 [&](const std::string& ip) { controller.flash_tally(ip); });
  ASSERT_TRUE(light.wait_for_requests(1));
  EXPECT_EQ(controller.resend(lights), 0u);
  ASSERT_TRUE(light.wait_for_requests(21));
  std::this_thread::sleep_for(200ms);
  const States states = light.states();
  ASSERT_EQ(states.size(), 21u);  // the flash's own commands, nothing between
  for (std::size_t i = 0; i < states.size(); ++i)
    EXPECT_EQ(states[i], i % 2 == 0 ? "red" : "off") << i;
}

// A command decided before another must not reach the light after it. Here
// a cut's command waits behind a slow one while a resend, asked for before
// the cut but decided after it with the newer lights list, goes first.
TEST(LightHealth, ACutDecidedBeforeAResendNeverFollowsItToTheLight) {
  peers::FakeLight light;
  light.set_pace(300ms);
  test::StdoutCapture quiet;
  TallyLightController controller;
  const auto old_list = read_tally_lights(Json::array({entry(light.address(), "1")}));
  const auto new_list = read_tally_lights(Json::array({entry(light.address(), "1", true)}));
  std::thread first([&] { controller.send_tally_commands("1", old_list); });  // red, slow
  ASSERT_TRUE(light.wait_for_requests(1));
  std::thread resend([&] { controller.resend(new_list); });  // waits for the light
  std::this_thread::sleep_for(50ms);
  std::thread cut([&] { controller.send_tally_commands("2", old_list); });  // decides green
  first.join();
  resend.join();
  cut.join();
  // The resend read the cut's tally with green disabled: off, and that stands.
  EXPECT_EQ(light.states().back(), "off");
}

// A resend held up by a light that never answers holds no update up for a
// second time-out: an update's command for that light is left to the resend,
// and the update goes on to the next light at once. The resend then sends
// the update's state, unless it is the one it was sending.
TEST(LightHealth, AnUpdateLeavesASilentLightsCommandToTheResendHoldingIt) {
  const struct {
    const char* name;
    bool reset;          // before the update, as a new link's first update comes
    std::string tally;   // the update's, after the resend's "10"
    std::string other;   // what the update sends the healthy light
    States silent_gets;  // what the silent light is sent from the resend on
  } cases[] = {
      {"another_state", false, "21", "red", {"red", "green"}},
      {"the_same_state_after_a_reset", true, "12", "green", {"red"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peers::FakeLight silent, healthy;
    silent.stall(true);
    test::StdoutCapture quiet;
    StatusLog log;
    TallyLightController controller(log.listener());
    const auto lights = read_tally_lights(
        Json::array({entry(silent.address(), "1"), entry(healthy.address(), "2")}));
    controller.send_tally_commands("10", lights);  // the silent light times out
    ASSERT_TRUE(log.wait_for(2));
    const std::size_t before = silent.requests().size();
    std::thread resend([&] { controller.resend(lights); });
    ASSERT_TRUE(silent.wait_for_requests(before + 1));
    if (c.reset) controller.reset();
    controller.send_tally_commands(c.tally, lights);
    // The healthy light had the update's command while the resend still
    // waited for the silent one, whose time-out is told after it.
    const auto statuses = log.statuses();
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[2].ip, healthy.address());
    EXPECT_EQ(statuses[2].state, c.other);
    resend.join();
    ASSERT_TRUE(silent.wait_for_requests(before + c.silent_gets.size(), 15s));
    const States got = silent.states();
    EXPECT_EQ(States(got.begin() + static_cast<long>(before), got.end()), c.silent_gets);
    // What the update left to the resend counts as sent.
    const std::size_t sent = silent.requests().size();
    controller.send_tally_commands(c.tally, lights);
    EXPECT_EQ(silent.requests().size(), sent);
  }
}

TEST(LightHealth, LightsOffNeverOvertakesANewerCommand) {
  peers::FakeLight slow, other;
  slow.set_pace(300ms);
  test::StdoutCapture quiet;
  TallyLightController controller;
  const auto lights =
      read_tally_lights(Json::array({entry(slow.address(), "1"), entry(other.address(), "2")}));
  controller.send_tally_commands("21", lights);
  controller.reset();
  controller.lights_off(lights);
  // A new link's first update, decided after the lights were sent off.
  controller.send_tally_commands("12", lights);
  ASSERT_TRUE(other.wait_for_requests(2));
  std::this_thread::sleep_for(800ms);  // the off commands have had their time
  EXPECT_EQ(slow.states().back(), "red");
  EXPECT_EQ(other.states().back(), "green");
}

// A switcher of each kind on its fake, which can end the link by itself
// (vMix and TriCaster) and show a tally.
class Switcher {
 public:
  explicit Switcher(const std::string& type) : type_(type) {
    if (type == "vMix") vmix_.emplace();
    if (type == "TriCaster") tricaster_.emplace();
    if (type == "ATEM") atem_.emplace(std::vector<std::uint8_t>{0x01, 0x00});
  }
  const std::string& type() const { return type_; }
  std::string address() const {
    if (vmix_) return vmix_->address();
    if (tricaster_) return tricaster_->address();
    return atem_->address();
  }
  // Program on input 1, the only input the lights below follow, on the
  // `link`th link made to this switcher.
  void program_on_1(std::size_t link) {
    if (vmix_) vmix_->set_tally("10");
    if (tricaster_) {
      // Lines go to a link the TriCaster has taken on, so wait for its subscription.
      ASSERT_TRUE(tricaster_->wait_for_subscriptions(link));
      ASSERT_TRUE(tricaster_->send_lines(
          {R"(<shortcut_states><shortcut_state name="main_a_row" value="0"/>)"
           R"(<shortcut_state name="main_b_row" value="1"/></shortcut_states>)"}));
    }
  }
  void drop() {
    if (vmix_) vmix_->server().close_client();
    if (tricaster_) tricaster_->server().close_client();
  }

 private:
  std::string type_;
  std::optional<peers::FakeVmix> vmix_;
  std::optional<peers::FakeTricaster> tricaster_;
  std::optional<peers::FakeAtem> atem_;
};

class LinkEnds : public ::testing::TestWithParam<std::string> {
 protected:
  // Links to the switcher, whose program on input 1 turns both lights red:
  // their `commands`th command.
  void link_and_show_program(std::size_t commands) {
    ASSERT_EQ(api->connect(switcher.type(), switcher.address()), Json({{"success", true}}));
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!api->get_status()["connected"].get<bool>()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no link";
      std::this_thread::sleep_for(10ms);
    }
    switcher.program_on_1(++links_made);
    ASSERT_TRUE(a.wait_for_requests(commands));
    ASSERT_TRUE(b.wait_for_requests(commands));
    EXPECT_EQ(a.states().back(), "red");
  }

  test::StdoutCapture quiet;
  Switcher switcher{GetParam()};
  std::size_t links_made = 0;
  peers::FakeLight a, b;
  test::TestBridge bridge;  // after the fakes: it ends before them
  test::RecordingWindow& window = bridge.window;
  std::shared_ptr<Api>& api = bridge.api;
};

TEST_P(LinkEnds, LightsKeepTheirStateUnlessTheOperatorAskedForThemToGoOff) {
  api->set_tally_lights(Json::array({entry(a.address(), "1"), entry(b.address(), "1")}));
  link_and_show_program(1);
  api->disconnect();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a.states(), States{"red"});

  api->set_lights_off_on_link_end(true);
  link_and_show_program(2);  // a new link sends every light afresh
  api->disconnect();
  ASSERT_TRUE(a.wait_for_requests(3));
  ASSERT_TRUE(b.wait_for_requests(3));
  EXPECT_EQ(a.states().back(), "off");
  EXPECT_EQ(b.states().back(), "off");
}

// An ATEM that falls silent keeps its link; the others can lose theirs.
class LinkLost : public LinkEnds {};

TEST_P(LinkLost, TheLightsGoOffAndTheNextLinkBringsThemBack) {
  api->set_tally_lights(Json::array({entry(a.address(), "1"), entry(b.address(), "1")}));
  api->set_lights_off_on_link_end(true);
  link_and_show_program(1);
  switcher.drop();
  ASSERT_TRUE(window.wait_for("window.onDisconnected()"));
  ASSERT_TRUE(a.wait_for_requests(2));
  EXPECT_EQ(a.states(), (States{"red", "off"}));
  // As the page's automatic reconnect does.
  link_and_show_program(3);
  EXPECT_EQ(a.states(), (States{"red", "off", "red"}));
}

INSTANTIATE_TEST_SUITE_P(Switchers, LinkEnds, ::testing::Values("vMix", "TriCaster", "ATEM"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Switchers, LinkLost, ::testing::Values("vMix", "TriCaster"),
                         [](const auto& info) { return info.param; });

class PageHealth : public ::testing::Test {
 protected:
  // The record of the status script `script` for `ip`, less its time.
  static Json record_of(const std::string& script, const std::string& ip) {
    const std::string head = "window.onLightStatus('" + ip + "', ";
    EXPECT_TRUE(script.starts_with(head) && script.ends_with(")")) << script;
    Json record = Json::parse(script.substr(head.size(), script.size() - head.size() - 1));
    EXPECT_TRUE(record["at"].is_number_integer());
    record.erase("at");
    return record;
  }

  test::StdoutCapture quiet;
  peers::FakeVmix vmix;
  test::TestBridge bridge;  // after the fakes: it ends before them
  test::RecordingWindow& window = bridge.window;
  std::shared_ptr<Api>& api = bridge.api;
};

TEST_F(PageHealth, EachCommandsOutcomeReachesThePageWithoutHoldingUpTheTally) {
  peers::FakeLight good, bad;
  bad.set_status(500);
  api->set_tally_lights(Json::array({entry(good.address(), "1"), entry(bad.address(), "2")}));
  api->connect("vMix", vmix.address());
  vmix.set_tally("12");
  ASSERT_TRUE(window.wait_for("window.onTallyUpdate('12')"));
  ASSERT_TRUE(window.wait_for_statuses(2));
  const auto statuses = window.statuses();
  EXPECT_EQ(record_of(statuses[0], good.address()), Json({{"ok", true}, {"state", "red"}}));
  EXPECT_EQ(record_of(statuses[1], bad.address()), Json({{"ok", false},
                                                         {"state", "green"},
                                                         {"error", "HTTP 500"},
                                                         {"detail", "HTTP status 500"}}));
  for (const auto& d : window.deliveries())
    EXPECT_NE(d.kind, Delivery::status);

  // Send again: the light that failed is tried again, and now takes it.
  bad.set_status(200);
  EXPECT_EQ(api->call("resend_tally_lights", Json::array()),
            Json({{"success", true}, {"lights", 2}}));
  ASSERT_TRUE(window.wait_for_statuses(4));
  EXPECT_EQ(record_of(window.statuses()[3], bad.address()),
            Json({{"ok", true}, {"state", "green"}}));
  EXPECT_EQ(bad.states(), (States{"green", "green"}));

  api->disconnect();
  EXPECT_EQ(api->resend_tally_lights(),
            Json({{"success", false}, {"error", "No tally to send yet"}}));
}

TEST_F(PageHealth, RefreshSendsTheLightsTheirStatesUntilItIsTurnedOff) {
  peers::FakeLight light;
  api->set_tally_lights(Json::array({entry(light.address(), "1")}));
  api->connect("vMix", vmix.address());
  vmix.set_tally("1");
  ASSERT_TRUE(light.wait_for_requests(1));
  EXPECT_EQ(api->call("set_light_refresh", Json::array({1})), Json({{"success", true}}));
  ASSERT_TRUE(light.wait_for_requests(3, 5s));
  EXPECT_EQ(light.states(), (States{"red", "red", "red"}));
  EXPECT_EQ(api->call("set_light_refresh", Json::array({0})), Json({{"success", true}}));
  std::this_thread::sleep_for(100ms);  // one under way when turned off still ends
  const std::size_t at_off = light.requests().size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(light.requests().size(), at_off);
}

}  // namespace
}  // namespace vantrel
