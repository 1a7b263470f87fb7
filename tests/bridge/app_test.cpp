#include "bridge/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <thread>

#include "common/base64.h"
#include "fake_atem.h"
#include "fake_light.h"
#include "fake_obs.h"
#include "fake_tricaster.h"
#include "fake_vmix.h"
#include "links/atem.h"
#include "locale_env.h"
#include "loopback.h"
#include "mdns_network.h"
#include "node_output.h"
#include "outputs/outputs.h"
#include "platform/startup.h"
#include "platform/text_encoding.h"
#include "recording_window.h"
#include "stdout_capture.h"
#include "test_bridge.h"
#include "web_client.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

const std::string CONNECTING = "window.onStatusUpdate('Connecting...')";

class Bridge : public ::testing::Test {
 protected:
  Json connect_to_vmix() {
    Json result = api->connect("vMix", vmix.address());
    EXPECT_TRUE(vmix.wait_for_subscriptions());
    return result;
  }

  test::StdoutCapture capture;
  peers::FakeVmix vmix;
  test::TestBridge bridge;  // after the fakes: it ends before them
  test::RecordingWindow& window = bridge.window;
  std::shared_ptr<Api>& api = bridge.api;
};

TEST_F(Bridge, LinkToVmixNotifiesThePageInOrder) {
  EXPECT_EQ(connect_to_vmix(), Json({{"success", true}}));
  EXPECT_EQ(api->get_status(), Json({{"connected", true}, {"switcher_type", "vMix"}}));
  vmix.set_tally("0120");
  vmix.set_tally("1'\\\"");
  ASSERT_TRUE(window.wait_for("window.onTallyUpdate('1\\'\\\\\\\"')"));

  EXPECT_EQ(api->disconnect(), Json({{"success", true}}));
  EXPECT_EQ(window.scripts(), (std::vector<std::string>{
                                  CONNECTING,
                                  "window.onConnected()",
                                  "window.onTallyUpdate('0120')",
                                  "window.onTallyUpdate('1\\'\\\\\\\"')",
                                  "window.onDisconnected()",
                              }));
  // Only tallies may be skipped by a page that falls behind.
  const auto E = Delivery::every, N = Delivery::newest;
  EXPECT_EQ(window.deliveries(), (std::vector<Delivery>{E, E, N, N, E}));
  EXPECT_EQ(api->get_status(), Json({{"connected", false}, {"switcher_type", "vMix"}}));
}

TEST_F(Bridge, TallyDrivesTheLightsBeforeThePageIsTold) {
  peers::FakeLight program, preview, off;
  api->set_tally_lights(Json::array({
      {{"ip", program.address()}, {"input_num", "2"}, {"green_disable", false}},
      {{"ip", preview.address()}, {"input_num", "3"}, {"green_disable", false}},
      {{"ip", off.address()}, {"input_num", "1"}, {"green_disable", false}},
  }));
  connect_to_vmix();
  vmix.set_tally("0120");
  ASSERT_TRUE(window.wait_for("window.onTallyUpdate('0120')"));
  EXPECT_EQ(program.states(), std::vector<std::string>{"red"});
  EXPECT_EQ(preview.states(), std::vector<std::string>{"green"});
  EXPECT_EQ(off.states(), std::vector<std::string>{"off"});
  const auto scripts = window.scripts();
  const auto told = window.times()[static_cast<std::size_t>(
      std::find(scripts.begin(), scripts.end(), "window.onTallyUpdate('0120')") - scripts.begin())];
  for (auto* light : {&program, &preview, &off})
    EXPECT_LT(light->requests().back().at, told);

  // A disconnect resets the memory: the next link commands every light afresh.
  api->disconnect();
  connect_to_vmix();
  ASSERT_TRUE(vmix.wait_for_subscriptions(2));
  ASSERT_TRUE(window.wait_for("window.onConnected()"));
  ASSERT_TRUE(off.wait_for_requests(2));
  EXPECT_EQ(program.states(), (std::vector<std::string>{"red", "red"}));
}

TEST_F(Bridge, DisconnectDropsWhatTheLinkHadAlreadyRead) {
  peers::FakeLight slow, next;
  slow.set_pace(400ms);
  api->set_tally_lights(Json::array({{{"ip", slow.address()}, {"input_num", "1"}},
                                     {{"ip", next.address()}, {"input_num", "2"}}}));
  connect_to_vmix();
  // Two lines read at once; the first update is still at the slow light when
  // the operator disconnects.
  ASSERT_TRUE(vmix.server().send("TALLY OK 12\r\nTALLY OK 21\r\n"));
  ASSERT_TRUE(slow.wait_for_requests(1));
  api->disconnect();
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(slow.states(), std::vector<std::string>{"red"});
  EXPECT_TRUE(next.requests().empty());
  for (const auto& script : window.scripts())
    EXPECT_FALSE(script.starts_with("window.onTallyUpdate(")) << script;
  EXPECT_EQ(window.scripts().back(), "window.onDisconnected()");
}

TEST_F(Bridge, AtemLinkReportsFromItsWorkerAndEndsOnDisconnect) {
  peers::FakeAtem atem({0x00, 0x01, 0x02});
  peers::FakeLight light;
  api->set_tally_lights(Json::array({{{"ip", light.address()}, {"input_num", "2"}}}));
  EXPECT_EQ(api->connect("ATEM", atem.address()), Json({{"success", true}}));
  ASSERT_TRUE(window.wait_for("window.onTallyUpdate('012')"));
  EXPECT_EQ(light.states(), std::vector<std::string>{"red"});
  EXPECT_EQ(api->get_status(), Json({{"connected", true}, {"switcher_type", "ATEM"}}));
  atem.set_tally({0x02, 0x02, 0x00});
  ASSERT_TRUE(window.wait_for("window.onTallyUpdate('220')"));
  EXPECT_EQ(api->disconnect(), Json({{"success", true}}));
  std::this_thread::sleep_for(200ms);  // two poll intervals: nothing may follow
  const auto scripts = window.scripts();
  EXPECT_EQ(scripts.front(), CONNECTING);
  EXPECT_EQ(scripts[1], "window.onConnected()");
  EXPECT_EQ(scripts.back(), "window.onDisconnected()");
  EXPECT_EQ(std::count(scripts.begin(), scripts.end(), "window.onDisconnected()"), 1);
}

// A callback that fails while the ATEM link polls ends the polling with an
// error, the link staying up until the operator's Disconnect, whose end the
// page then hears of once.
TEST_F(Bridge, AtemLinkThatFailedWhilePollingIsHeardEndingOnceAtDisconnect) {
  if (!ATEM_AVAILABLE) GTEST_SKIP() << "this build has no ATEM client";
  peers::FakeAtem atem({0x00, 0x01});
  window.fault_on_tally = true;
  EXPECT_EQ(api->connect("ATEM", atem.address()), Json({{"success", true}}));
  ASSERT_TRUE(window.wait_for(
      "window.onError('" +
      js_string_body("Failed to connect to ATEM at " + atem.address() + "\nunknown failure") +
      "')"));
  EXPECT_FALSE(api->get_status()["connected"]);
  EXPECT_EQ(api->disconnect(), Json({{"success", true}}));
  const auto scripts = window.scripts();
  EXPECT_EQ(scripts.back(), "window.onDisconnected()");
  EXPECT_EQ(std::count(scripts.begin(), scripts.end(), "window.onDisconnected()"), 1);
  EXPECT_EQ(api->disconnect(), Json({{"success", true}}));
  EXPECT_EQ(window.scripts(), scripts);
}

TEST_F(Bridge, TricasterLinesDriveTheLights) {
  peers::FakeTricaster tricaster;
  peers::FakeLight program, preview;
  api->set_tally_lights(Json::array({{{"ip", program.address()}, {"input_num", "3"}},
                                     {{"ip", preview.address()}, {"input_num", "1"}}}));
  EXPECT_EQ(api->connect("TriCaster", tricaster.address()), Json({{"success", true}}));
  ASSERT_TRUE(tricaster.wait_for_subscriptions());
  ASSERT_TRUE(
      tricaster.send_lines({R"(<shortcut_states><shortcut_state name="main_a_row" value="2"/>)"
                            R"(<shortcut_state name="main_b_row" value="0"/></shortcut_states>)"}));
  ASSERT_TRUE(window.wait_for("window.onTallyUpdate('20100000')"));
  EXPECT_EQ(program.states(), std::vector<std::string>{"red"});
  EXPECT_EQ(preview.states(), std::vector<std::string>{"green"});
  EXPECT_EQ(api->disconnect(), Json({{"success", true}}));
  EXPECT_EQ(window.scripts().back(), "window.onDisconnected()");
  EXPECT_EQ(tricaster.unexpected(), "");
}

TEST_F(Bridge, ConnectWhileConnectedIsRefusedAndChangesNothing) {
  connect_to_vmix();
  const auto before = window.scripts();
  EXPECT_EQ(api->connect("TriCaster", "127.0.0.9"),
            Json({{"success", false}, {"error", "Already connected"}}));
  EXPECT_EQ(window.scripts(), before);
  EXPECT_EQ(api->get_status(), Json({{"connected", true}, {"switcher_type", "vMix"}}));
  EXPECT_EQ(vmix.server().client_count(), 1u);
}

TEST_F(Bridge, MissingAddressIsRefusedWithoutStatus) {
  EXPECT_EQ(api->connect("TriCaster", ""),
            Json({{"success", false}, {"error", "Please enter TriCaster IP address"}}));
  EXPECT_EQ(api->call("connect", Json::array({"ATEM"})),
            Json({{"success", false}, {"error", "Please enter ATEM IP address"}}));
  EXPECT_EQ(api->call("connect", Json::array({"vMix", nullptr})),
            Json({{"success", false}, {"error", "Please enter vMix IP address"}}));
  EXPECT_TRUE(window.scripts().empty());
  EXPECT_EQ(api->get_status()["switcher_type"], "vMix");
}

TEST_F(Bridge, UnknownSwitcherTypeIsAcceptedButConnectsNothing) {
  EXPECT_EQ(api->connect("Panasonic", "127.0.0.9"), Json({{"success", true}}));
  EXPECT_EQ(window.scripts(), std::vector<std::string>{CONNECTING});
  EXPECT_EQ(api->get_status(), Json({{"connected", false}, {"switcher_type", "Panasonic"}}));
}

TEST_F(Bridge, UnreachableVmixReportsStatusThenErrorBeforeTheResult) {
  peers::RefusingAddress refusing(8099);
  EXPECT_EQ(api->connect("vMix", refusing.address()), Json({{"success", true}}));
  // connect() has returned: both notifications were sent before the result.
  EXPECT_EQ(window.scripts(),
            (std::vector<std::string>{CONNECTING, "window.onError('Failed to connect to vMix at " +
                                                      refusing.address() + ":8099\\n" +
                                                      peers::refused_text() + "')"}));
  EXPECT_FALSE(api->get_status()["connected"]);
}

TEST_F(Bridge, AddressOfSpacesIsPassedOnAndFailsInTheConnection) {
  EXPECT_EQ(api->connect("vMix", "   "), Json({{"success", true}}));
  EXPECT_EQ(window.scripts(),
            (std::vector<std::string>{CONNECTING,
                                      "window.onError('Failed to connect to vMix at    "
                                      ":8099\\ninvalid host name \\'   \\'')"}));
}

TEST_F(Bridge, LostLinkIsReportedOnceAndALaterDisconnectIsQuiet) {
  connect_to_vmix();
  vmix.server().close_client();
  ASSERT_TRUE(window.wait_for("window.onDisconnected()"));
  EXPECT_FALSE(api->get_status()["connected"]);
  EXPECT_EQ(api->disconnect(), Json({{"success", true}}));
  EXPECT_EQ(window.scripts().back(), "window.onDisconnected()");
  EXPECT_EQ(window.scripts().size(), 3u);
}

// A switcher on its fake, and how a test knows that a link to it is up.
struct Peer {
  std::string type;
  std::string address;
  peers::FakeTcpServer& server;
  // Waits until link number `n` to this fake is up and the page has been told.
  std::function<bool(std::size_t n, test::RecordingWindow& window)> linked;
  std::string end_line;  // the listener's line for a link the peer has reset
};

std::vector<Peer> peers(peers::FakeVmix& vmix, peers::FakeTricaster& tricaster) {
  return {
      {"vMix", vmix.address(), vmix.server(),
       [&vmix](std::size_t n, test::RecordingWindow& window) {
         // A tally after the confirmation: once the page has it, the listener
         // has written the confirmation's line.
         const std::string tally = std::to_string(n);
         if (!vmix.wait_for_subscriptions(n)) return false;
         vmix.set_tally(tally);
         return window.wait_for("window.onTallyUpdate('" + tally + "')");
       },
       "TCP socket error: " + peers::reset_text()},
      {"TriCaster", tricaster.address(), tricaster.server(),
       [&tricaster](std::size_t n, test::RecordingWindow& window) {
         return tricaster.wait_for_subscriptions(n) && window.wait_for("window.onConnected()");
       },
       "TriCaster TCP socket error: " + peers::reset_text()},
  };
}

long disconnected_count(const std::vector<std::string>& scripts) {
  return std::count(scripts.begin(), scripts.end(), "window.onDisconnected()");
}

// A bridge and its window for one link.
struct OneLink {
  test::TestBridge bridge;  // after the fakes: it ends before them
  test::RecordingWindow& window = bridge.window;
  std::shared_ptr<Api>& api = bridge.api;
};

// The peer ends the link (orderly or abortive, at random) a random few
// microseconds before or after the operator disconnects: whichever side sees
// the end first, the page hears of it exactly once.
TEST(BridgeRace, PeerEndDuringDisconnectNotifiesThePageExactlyOnce) {
  constexpr int ROUNDS = 200;
  peers::FakeVmix vmix;
  peers::FakeTricaster tricaster;
  std::mt19937 random(std::random_device{}());
  for (const Peer& peer : peers(vmix, tricaster)) {
    int unheard = 0, doubled = 0, rounds = 0;
    std::string setup_failure;
    {
      test::StdoutRedirect quiet;  // lines for hundreds of links
      for (int round = 1; round <= ROUNDS; ++round) {
        OneLink link;
        link.api->connect(peer.type, peer.address);
        if (!peer.linked(static_cast<std::size_t>(round), link.window)) {
          setup_failure = "round " + std::to_string(round) + " did not link";
          break;
        }
        peers::race_link_end(peer.server, random, [&] { link.api->disconnect(); });
        link.window.wait_for("window.onDisconnected()", 300ms);
        std::this_thread::sleep_for(5ms);  // room for a second report
        const long heard = disconnected_count(link.window.scripts());
        unheard += heard == 0;
        doubled += heard > 1;
        ++rounds;
      }
    }
    SCOPED_TRACE(peer.type);
    ASSERT_EQ(setup_failure, "");
    EXPECT_EQ(unheard, 0) << "of " << rounds << " rounds";
    EXPECT_EQ(doubled, 0) << "of " << rounds << " rounds";
  }
}

// The listener sees the peer's reset first, and its report then waits behind
// its diagnostic line on a stalled standard output while the operator
// disconnects: the page still hears of the end once, before the result.
TEST(BridgeRace, LinkEndHeldUpInItsListenerIsNotifiedBeforeDisconnectReturns) {
#ifdef _WIN32
  GTEST_SKIP() << "a stalled standard output is made of a POSIX pipe";
#else
  peers::FakeVmix vmix;
  peers::FakeTricaster tricaster;
  for (const Peer& peer : peers(vmix, tricaster)) {
    SCOPED_TRACE(peer.type);
    OneLink link;
    link.api->connect(peer.type, peer.address);
    ASSERT_TRUE(peer.linked(1, link.window));
    std::vector<std::string> at_result, later;
    bool line_written;
    {
      test::StdoutStall stall;
      peer.server.reset_client();
      peer.server.wait_for_client_gone();
      std::this_thread::sleep_for(100ms);  // the listener has the reset and waits at its line
      link.api->disconnect();
      at_result = link.window.scripts();
      line_written = stall.release_until(peer.end_line, 5s);
      std::this_thread::sleep_for(50ms);  // the listener's report follows its line at once
      later = link.window.scripts();
    }
    EXPECT_TRUE(line_written);
    EXPECT_EQ(disconnected_count(at_result), 1);
    EXPECT_EQ(disconnected_count(later), 1);
  }
#endif
}

TEST_F(Bridge, DisconnectWhileIdleSucceedsSilently) {
  EXPECT_EQ(api->disconnect(), Json({{"success", true}}));
  EXPECT_TRUE(window.scripts().empty());
}

TEST_F(Bridge, RepeatedDisconnectedNotifiesAgainAndStaysIdle) {
  api->_on_disconnected();
  api->_on_disconnected();
  EXPECT_EQ(window.scripts(),
            (std::vector<std::string>{"window.onDisconnected()", "window.onDisconnected()"}));
  EXPECT_FALSE(api->get_status()["connected"]);
}

TEST_F(Bridge, NotificationBeforeTheWindowExistsIsDropped) {
  auto early = std::make_shared<Api>(std::make_shared<WindowRef>());
  early->_update_status("Connecting...");
  EXPECT_EQ(early->connect("Panasonic", "x"), Json({{"success", true}}));
  EXPECT_TRUE(capture.text().empty());
}

TEST_F(Bridge, FailedNotificationIsWrittenOutAndTheOperationStillSucceeds) {
  window.fail = true;
  EXPECT_EQ(api->connect("Panasonic", "x"), Json({{"success", true}}));
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"Error evaluating JS: page is gone"});
}

TEST_F(Bridge, ConfigurationCallsKeepWhatThePageSent) {
  const Json lights = Json::parse(R"([{"ip":"127.0.0.5","input_num":"2","green_disable":false},
                                      {"ip":"x","input_num":7}])");
  EXPECT_EQ(api->call("set_tally_lights", Json::array({lights})), Json({{"success", true}}));
  EXPECT_EQ(api->call("set_flash_mode", Json::array({true})), Json({{"success", true}}));
  EXPECT_TRUE(window.scripts().empty());
}

TEST_F(Bridge, OnlyBridgeOperationsWithWellFormedArgumentsAreRun) {
  const struct {
    const char* op;
    Json args;
    std::string error;
  } cases[] = {
      {"_on_connected", Json::array(), "Unknown operation: _on_connected"},
      {"_eval_js", Json::array({"alert(1)"}), "Unknown operation: _eval_js"},
      {"connect", Json::object(), "Arguments must be a list"},
      {"connect", Json::array({"vMix", 5}), "connect: must be a text"},
      {"set_tally_lights", Json::array({"x"}), "tally_lights must be a list"},
      {"set_tally_lights", Json::array(), "tally_lights must be a list"},
      {"set_flash_mode", Json::array({1}), "enabled must be true or false"},
      {"set_lights_off_on_link_end", Json::array({1}), "enabled must be true or false"},
      {"set_link_keepalive", Json::array({"true"}), "enabled must be true or false"},
      {"set_link_keepalive", Json::array(), "enabled must be true or false"},
      {"set_light_refresh", Json::array({1.5}), "seconds must be a whole number from 0 to 3600"},
      {"set_light_refresh", Json::array({-1}), "seconds must be a whole number from 0 to 3600"},
      {"set_light_refresh", Json::array({3601}), "seconds must be a whole number from 0 to 3600"},
      {"set_light_refresh", Json::array({"5"}), "seconds must be a whole number from 0 to 3600"},
      {"set_light_refresh", Json::array(), "seconds must be a whole number from 0 to 3600"},
      {"resend_tally_lights", Json::array(), "No tally to send yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(api->call(c.op, c.args), Json({{"success", false}, {"error", c.error}}));
  }
  EXPECT_TRUE(window.scripts().empty());
  EXPECT_FALSE(api->get_status()["connected"]);
}

// The operations the page's bridge offers (frontend/bridge.js) are the ones
// the bridge runs: one list, held together here.
TEST(BridgeOperations, ThePagesListIsTheBridgesTable) {
  std::ifstream file(path_from_utf8(resource_path("frontend/bridge.js")));
  const std::string script((std::istreambuf_iterator<char>(file)), {});
  const auto start = script.find("const OPERATIONS = [");
  ASSERT_NE(start, std::string::npos);
  const std::string list = script.substr(start, script.find("];", start) - start);
  std::vector<std::string> page;
  static const std::regex name("'([a-z_]+)'");
  for (std::sregex_iterator m(list.begin(), list.end(), name), end; m != end; ++m)
    page.push_back((*m)[1].str());
  std::vector<std::string> bridge;
  for (const auto op : Api::operations())
    bridge.emplace_back(op);
  std::sort(page.begin(), page.end());
  std::sort(bridge.begin(), bridge.end());
  EXPECT_EQ(page, bridge);
}

// The page's calls as the window hands them on: JSON text in, JSON text out.
TEST_F(Bridge, PageCallsAsTextAnswerEveryInputWithARecord) {
  const struct {
    const char* name;
    const char* op;
    std::string args;
    std::string result;
  } cases[] = {
      {"well_formed", "get_status", "[]", R"({"connected":false,"switcher_type":"vMix"})"},
      {"cut_short", "connect", R"(["vMix",)",
       R"({"success":false,"error":"Arguments are not valid JSON"})"},
      {"not_utf8", "connect", "[\"vMix\",\"1.2.3.\xff\"]",
       R"({"success":false,"error":"Arguments are not valid JSON"})"},
      {"empty", "get_status", "", R"({"success":false,"error":"Arguments are not valid JSON"})"},
      {"not_a_list", "connect", "{}", R"({"success":false,"error":"Arguments must be a list"})"},
      {"unknown", "nope", "[]", R"({"success":false,"error":"Unknown operation: nope"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(api->call_text(c.op, c.args), c.result);
  }
  EXPECT_TRUE(window.scripts().empty());
}

TEST_F(Bridge, RenameGivesTheLightsAnswerAsARecord) {
  peers::FakeLight light;
  EXPECT_EQ(api->call("rename_tally_light", Json::array({light.address(), " Cam 1 "})),
            Json({{"success", true}}));
  EXPECT_EQ(Json::parse(light.requests().at(0).body), Json({{"id", " Cam 1 "}}));
  light.set_status(500);
  EXPECT_EQ(api->rename_tally_light(light.address(), ""),
            Json({{"success", false}, {"error", "HTTP status 500"}}));
  peers::RefusingAddress refusing(18080);
  const Json refused = api->rename_tally_light(refusing.address() + ":18080", "x");
  EXPECT_EQ(refused["success"], false);
  EXPECT_FALSE(refused["error"].get<std::string>().empty());
  EXPECT_TRUE(capture.text().empty());  // a rename writes no line
}

TEST_F(Bridge, ScanWithoutAnMdnsServiceFailsAtOnceSayingWhatIsMissing) {
  // This test process has no mDNS daemon to reach (the discovery tests make their own).
  const Json result = api->call("discover_tally_lights", Json::array());
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["devices"], Json::array());
  EXPECT_NE(result["error"].get<std::string>().find(test::missing_service_hint()),
            std::string::npos)
      << result.dump();
}

TEST_F(Bridge, IdentifyAnswersAtOnceWhileTheLightBlinksOn) {
  peers::FakeLight light;
  EXPECT_EQ(api->call("detect_tally_light", Json::array({light.address()})),
            Json({{"success", true}}));
  EXPECT_LT(light.requests().size(), 2u);  // the sequence has only just begun
  ASSERT_TRUE(light.wait_for_requests(3));
  EXPECT_EQ(light.states(), (std::vector<std::string>{"green", "red", "green"}));
  EXPECT_TRUE(window.scripts().empty());
}

class BridgePresets : public Bridge {
 protected:
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  const test::TempDir temp;
  const std::filesystem::path dir = path_from_utf8(temp.path());
  const Json lights = Json::parse(R"([{"ip":"10.0.0.21","input_num":"1","green_disable":false},
                                      {"ip":"10.0.0.22","input_num":"2","green_disable":true}])");
};

TEST_F(BridgePresets, CancelledDialogsTouchNoFile) {
  window.dialog_answer = {};
  EXPECT_EQ(api->call("save_preset", Json::array({"vMix", "1.2.3.4", lights, false})),
            Json({{"success", false}, {"error", "Cancelled"}}));
  window.dialog_answer = {""};
  EXPECT_EQ(api->call("load_preset", Json::array()),
            Json({{"success", false}, {"error", "Cancelled"}}));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  const auto dialogs = window.dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].kind, "save");
  EXPECT_EQ(dialogs[0].filters, std::vector<std::string>{"Preset Files (*.txt)"});
  EXPECT_EQ(dialogs[0].proposed_name, "preset.txt");
  EXPECT_EQ(dialogs[1].kind, "open");
  EXPECT_EQ(dialogs[1].filters,
            (std::vector<std::string>{"Preset Files (*.txt)", "All Files (*.*)"}));
}

TEST_F(BridgePresets, SavedFileHoldsThePagesArgumentsNotTheBridgesState) {
  api->set_tally_lights(Json::array({{{"ip", "10.9.9.9"}, {"input_num", "4"}}}));
  api->set_flash_mode(false);
  const auto first = dir / "show.txt", second = dir / "other.txt";
  window.dialog_answer = {utf8_of(first), utf8_of(second)};  // the first path is used
  const Json options{{"refresh_seconds", 5}, {"lights_off_on_link_end", true}};
  EXPECT_EQ(api->call("save_preset", Json::array({"ATEM", "10.0.0.9", lights, true, options})),
            Json({{"success", true}}));
#ifdef _WIN32
  const std::string eol = "\r\n";
#else
  const std::string eol = "\n";
#endif
  EXPECT_EQ(read(first), "switcher_type:ATEM" + eol + "ip:10.0.0.9" + eol + "flash_mode:1" + eol +
                             "tally:10.0.0.21,1,0" + eol + "tally:10.0.0.22,2,1" + eol +
                             "refresh_seconds:5" + eol + "lights_off_on_link_end:1" + eol);
  EXPECT_FALSE(std::filesystem::exists(second));

  window.dialog_answer = {utf8_of(first)};
  EXPECT_EQ(api->call("load_preset", Json::array()),
            Json({{"success", true},
                  {"data",
                   {{"switcher_type", "ATEM"},
                    {"ip", "10.0.0.9"},
                    {"flash_mode", true},
                    {"tally_lights", lights},
                    {"refresh_seconds", 5},
                    {"lights_off_on_link_end", true},
                    {"outputs", preset_outputs_default()}}}}));
  // Loading hands the set-up to the page only.
  EXPECT_EQ(api->get_status(), Json({{"connected", false}, {"switcher_type", "vMix"}}));
}

TEST_F(BridgePresets, ABrowsersFileGoesThroughTheSameWriterAndReader) {
  const auto file = dir / "show.txt";
  window.dialog_answer = {utf8_of(file)};
  const Json options{{"refresh_seconds", 5}};
  ASSERT_EQ(api->call("save_preset", Json::array({"ATEM", "10.0.0.9", lights, true, options})),
            Json({{"success", true}}));
  const Json exported =
      api->call("export_preset", Json::array({"ATEM", "10.0.0.9", lights, true, options}));
  ASSERT_EQ(exported["success"], true);
  EXPECT_EQ(exported["file_name"], "preset.txt");
  EXPECT_EQ(base64_decode(exported["content_base64"].get<std::string>()), read(file));

  window.dialog_answer = {utf8_of(file)};
  EXPECT_EQ(api->call("import_preset", Json::array({"show.txt", exported["content_base64"]})),
            api->call("load_preset", Json::array()));
  // The same refusals, naming the file the operator picked.
  EXPECT_EQ(api->call("export_preset", Json::array({"vMix", "1.2.3.4", Json::array({1})})),
            Json({{"success", false}, {"error", "light 1 is not a record"}}));
  const std::string too_large = base64_encode(std::string(PresetManager::MAX_FILE_SIZE + 1, 'x'));
  EXPECT_EQ(
      api->call("import_preset", Json::array({"big.txt", too_large})),
      Json({{"success", false}, {"error", "big.txt: larger than 1048576 bytes, not a preset"}}));
  EXPECT_EQ(api->call("import_preset", Json::array({"cut.txt", "c3dpd"})),
            Json({{"success", false}, {"error", "cut.txt: the file did not arrive whole"}}));
  EXPECT_EQ(api->call("import_preset", Json::array({"x.txt"}))["success"], false);
  EXPECT_TRUE(window.dialogs().size() == 2u);  // the two dialogs above, no more
}

TEST_F(Bridge, AnArrivingPageIsGivenWhatTheBridgeHolds) {
  const Json fresh = api->get_state();
  EXPECT_EQ(
      fresh,
      Json::parse(R"({"success":true,"switcher_type":"vMix","ip":"","link":"idle",
      "flash_mode":false,"tally_lights":[],"tally":null,"input_names":[],"refresh_seconds":0,
      "lights_off_on_link_end":false,"reconnect":false,"outputs":)" +
                  api->get_outputs().dump() +
                  R"(,"output_settings":{"tsl":{"destinations":[],"address_offset":0,"labels":{}},
      "vmix_tally_server":{"enabled":false,"port":8199,"bind_address":"0.0.0.0"},
      "crew_pages":{"enabled":false,"port":0,"bind_address":"0.0.0.0","access_code":""}},
      "lights":{},"version":")" VANTREL_VERSION R"("})"));

  peers::FakeLight light;
  const Json lights = Json::array(
      {{{"ip", light.address()}, {"input_num", "2"}, {"green_disable", false}, {"name", "Cam 2"}},
       {{"ip", "127.0.0.1:1"}, {"input_num", "9"}, {"green_disable", true}}});
  api->set_tally_lights(lights);
  api->set_flash_mode(true);
  api->set_light_refresh(10);
  api->set_lights_off_on_link_end(true);
  api->set_link_keepalive(true);
  const Json tsl = Json::parse(R"({"destinations":[{"host":"127.0.0.1","port":1,"version":"5.0",
      "transport":"udp"}],"address_offset":4,"labels":{"2":"Cam 2"}})");
  ASSERT_EQ(api->set_tsl_output(tsl), Json({{"success", true}}));
  connect_to_vmix();
  vmix.set_tally("0210");
  ASSERT_TRUE(window.wait_for("window.onTallyUpdate('0210')"));
  Json state = api->get_state();
  EXPECT_EQ(state["ip"], vmix.address());
  EXPECT_EQ(state["link"], "connected");
  EXPECT_EQ(state["tally_lights"], lights);
  EXPECT_EQ(state["flash_mode"], true);
  EXPECT_EQ(state["refresh_seconds"], 10);
  EXPECT_EQ(state["lights_off_on_link_end"], true);
  EXPECT_EQ(state["reconnect"], true);
  EXPECT_EQ(state["tally"], "0210");
  EXPECT_EQ(state["output_settings"]["tsl"], tsl);
  EXPECT_EQ(state["lights"][light.address()]["state"], "green");
  EXPECT_EQ(state["lights"][light.address()]["ok"], true);

  // A light the page removed is no longer reported; a link that is lost is
  // "ended" until a disconnect, its tally gone.
  api->set_tally_lights(Json::array({lights[1]}));
  vmix.server().close_client();
  ASSERT_TRUE(window.wait_for("window.onDisconnected()"));
  state = api->get_state();
  EXPECT_FALSE(state["lights"].contains(light.address()));
  EXPECT_EQ(state["link"], "ended");
  EXPECT_TRUE(state["tally"].is_null());
  api->disconnect();
  EXPECT_EQ(api->get_state()["link"], "idle");
}

TEST_F(Bridge, AFailedConnectIsAnEndedLinkAndQuitIsHandedToTheWindow) {
  EXPECT_EQ(api->connect("vMix", "127.0.0.1:1")["success"], true);
  EXPECT_EQ(api->get_state()["link"], "ended");
  EXPECT_EQ(api->call("quit", Json::array()), Json({{"success", true}}));
  EXPECT_EQ(window.quits(), 1);
}

// OBS through the bridge: the page's password reaches OBS and nothing else,
// and the sources' names reach the page, the crew pages and the state a
// page arriving is given; a link to another switcher names nothing.
TEST(BridgeObs, ThePasswordGoesToObsAloneAndTheSourcesNamesReachEveryView) {
  test::StdoutCapture capture;
  peers::FakeVmix vmix;
  peers::FakeObs obs({.password = "s3cret-pw"});
  obs.load(
      {.inputs = {"Cam 1", "Cam 2", "Slides"},
       .scenes = {{.name = "Wide", .items = {{"Cam 1"}}}, {.name = "Close", .items = {{"Cam 2"}}}},
       .program = "Wide",
       .preview = ""});
  test::TestBridge bridge;
  auto& api = bridge.api;
  ASSERT_EQ(api->call("set_crew_pages",
                      Json::array({{{"enabled", true}, {"bind_address", "127.0.0.1"}}}))["success"],
            true);
  test::WebSocketClient phone(api->get_outputs()["crew_pages"]["port"].get<std::uint16_t>(),
                              "/live", "");
  phone.read();

  ASSERT_EQ(api->call("connect", Json::parse(R"(["OBS", ")" + obs.address() +
                                             R"(", {"password": "s3cret-pw"}])")),
            Json({{"success", true}}));
  const std::string names = R"(["Cam 1","Cam 2","Slides"])";
  const auto told = [&] {
    for (const auto& s : bridge.window.statuses())
      if (s.find("window.onInputNames(" + names) != std::string::npos) return true;
    return false;
  };
  for (std::size_t seen = 0; !told() && bridge.window.wait_for_statuses(seen + 1);)
    seen = bridge.window.statuses().size();
  EXPECT_TRUE(told());
  EXPECT_EQ(api->get_state()["input_names"], Json::parse(names));
  Json state;
  do {
    state = Json::parse(phone.read());
  } while (state["tally"] != "100");
  EXPECT_EQ(state["inputs"][2], Json({{"number", 3}, {"label", "Slides"}}));

  api->disconnect();
  EXPECT_EQ(capture.text().find("s3cret-pw"), std::string::npos) << capture.text();
  EXPECT_EQ(api->call("connect", Json::parse(R"(["OBS", "127.0.0.1:1", {"password": 5}])")),
            Json({{"success", false}, {"error", "The password must be a text"}}));
  ASSERT_EQ(api->connect("vMix", vmix.address())["success"], true);
  EXPECT_EQ(api->get_state()["input_names"], Json::array());
}

// A light's record as the page gives it, naming its source unless `name` is empty.
Json obs_light(const peers::FakeLight& l, int input, const char* name) {
  Json record{{"ip", l.address()}, {"input_num", std::to_string(input)}, {"green_disable", false}};
  if (*name) record["input_name"] = name;
  return record;
}

// What the page is told when lights followed their sources' names.
std::string lights_told(const Json& lights, const Json& moves) {
  return script_of({"onTallyLights", Json::array({lights, moves})});
}

Json light_move(const peers::FakeLight& l, int from, int to, const char* name) {
  return Json{{"ip", l.address()}, {"from", from}, {"to", to}, {"name", name}};
}

// Lights that name their OBS source stay on it when the sources' numbers
// move, and the page hears of each move; a light without a name takes its
// source's, and one whose name OBS no longer has stays where it is.
TEST(BridgeObs, LightsFollowTheirSourcesNamesToNewNumbers) {
  peers::FakeObs obs;
  obs.load(
      {.inputs = {"Cam 1", "Cam 2", "Slides"},
       .scenes = {{.name = "One", .items = {{"Cam 1"}}}, {.name = "Two", .items = {{"Cam 2"}}}},
       .program = "One",
       .preview = ""});
  peers::FakeLight named, unnamed, gone, late;
  const auto light = obs_light;
  const auto told = lights_told;
  const auto move = light_move;
  test::TestBridge bridge;
  auto& api = bridge.api;
  api->set_tally_lights(
      Json::array({light(named, 2, "Cam 2"), light(unnamed, 3, ""), light(gone, 1, "Gone")}));
  EXPECT_TRUE(bridge.window.scripts().empty()) << "no names, nothing to follow";

  ASSERT_EQ(api->connect("OBS", obs.address())["success"], true);
  ASSERT_TRUE(bridge.window.wait_for(told(
      Json::array({light(named, 2, "Cam 2"), light(unnamed, 3, "Slides"), light(gone, 1, "Gone")}),
      Json::array())));
  ASSERT_TRUE(bridge.window.wait_for("window.onTallyUpdate('100')"));

  // "Cam 1" goes: every source after it moves up one.
  obs.remove_input("Cam 1");
  const Json moved =
      Json::array({light(named, 1, "Cam 2"), light(unnamed, 2, "Slides"), light(gone, 1, "Gone")});
  ASSERT_TRUE(bridge.window.wait_for(
      told(moved, Json::array({move(named, 2, 1, "Cam 2"), move(unnamed, 3, 2, "Slides")}))));
  obs.cut("Two");
  ASSERT_TRUE(bridge.window.wait_for("window.onTallyUpdate('10')"));
  EXPECT_EQ(named.states().back(), "red");
  EXPECT_EQ(unnamed.states().back(), "off");
  EXPECT_EQ(api->get_state()["tally_lights"], moved);

  // A list the page hands over follows at once.
  Json added = moved;
  added.push_back(light(late, 9, "Slides"));
  api->set_tally_lights(added);
  added[3]["input_num"] = "2";
  EXPECT_TRUE(bridge.window.wait_for(told(added, Json::array({move(late, 9, 2, "Slides")}))));
  EXPECT_EQ(api->get_state()["tally_lights"], added);
}

// An OBS link that was up and is lost tells the page why, then that it
// ended, once.
TEST(BridgeObs, ALostLinkTellsThePageWhyThenThatItEnded) {
  peers::FakeObs obs;
  test::TestBridge bridge;
  auto& api = bridge.api;
  ASSERT_EQ(api->connect("OBS", obs.address())["success"], true);
  ASSERT_TRUE(bridge.window.wait_for("window.onTallyUpdate('1')"));
  obs.close_clients(1001, "OBS is exiting");
  ASSERT_TRUE(bridge.window.wait_for("window.onDisconnected()"));
  const auto scripts = bridge.window.scripts();
  const std::string error = "window.onError('" +
                            js_string_body("Failed to connect to OBS at " + obs.address() +
                                           "\nOBS closed the link (code 1001: OBS is exiting)") +
                            "')";
  const auto at = std::find(scripts.begin(), scripts.end(), error);
  ASSERT_NE(at, scripts.end());
  EXPECT_EQ(std::next(at), std::prev(scripts.end())) << "the end told after the cause";
  EXPECT_EQ(std::count(scripts.begin(), scripts.end(), "window.onDisconnected()"), 1);
  EXPECT_EQ(api->get_state()["link"], "ended");
}

// A source renamed in OBS keeps its lights: each takes the new name, the
// page hears of it as of any change of the list, and the light still finds
// its source when the numbers move afterwards.
TEST(BridgeObs, LightsTakeTheirSourcesNewNames) {
  peers::FakeObs obs;
  obs.load(
      {.inputs = {"Cam 1", "Cam 2", "Cam 3"},
       .scenes = {{.name = "One", .items = {{"Cam 1"}}}, {.name = "Three", .items = {{"Cam 3"}}}},
       .program = "One",
       .preview = ""});
  peers::FakeLight renamed, other;
  test::TestBridge bridge;
  auto& api = bridge.api;
  api->set_tally_lights(
      Json::array({obs_light(renamed, 3, "Cam 3"), obs_light(other, 2, "Cam 2")}));
  ASSERT_EQ(api->connect("OBS", obs.address())["success"], true);
  ASSERT_TRUE(bridge.window.wait_for("window.onTallyUpdate('100')"));

  obs.rename_input("Cam 3", "Stage");
  const Json taken = Json::array({obs_light(renamed, 3, "Stage"), obs_light(other, 2, "Cam 2")});
  ASSERT_TRUE(bridge.window.wait_for(lights_told(taken, Json::array())));
  EXPECT_EQ(api->get_state()["tally_lights"], taken);

  // "Cam 1" goes: the renamed source moves up one, and its light with it.
  obs.remove_input("Cam 1");
  const Json moved = Json::array({obs_light(renamed, 2, "Stage"), obs_light(other, 1, "Cam 2")});
  ASSERT_TRUE(bridge.window.wait_for(lights_told(
      moved, Json::array({light_move(renamed, 3, 2, "Stage"), light_move(other, 2, 1, "Cam 2")}))));
  obs.cut("Three");
  ASSERT_TRUE(bridge.window.wait_for("window.onTallyUpdate('01')"));
  ASSERT_FALSE(renamed.states().empty());
  EXPECT_EQ(renamed.states().back(), "red");
  EXPECT_EQ(api->get_state()["tally_lights"], moved);
}

// The notification scripts are run by a real JavaScript engine, which must
// hand the page function exactly the text the bridge was given.
TEST(Notification, HostileTextsReachThePageFunctionUnchanged) {
#ifdef _WIN32
  GTEST_SKIP() << "needs Node";
#else
  const std::vector<std::string> texts = {
      "Failed to connect to vMix at 1.2.3.4:8099\nConnection refused",
      "quote ' double \" backslash \\ end\\",
      std::string("nul \0 bell \a esc \x1b del \x7f", 22),
      "cr \r lf \n tab \t bs \b ff \f vt \v",
      "line sep \u2028 para sep \u2029",
      "</script><script>alert(1)</script>",
      "non-ASCII: é ß 東京 🎥",
      "'); window.hacked = true; ('",
      "",
  };
  // A light's status carries such texts twice: as its address and in its record.
  test::RecordingWindow window;
  WindowRef window_ref;
  window_ref.open(&window);
  for (const auto& t : texts) {
    LightStatus status;
    status.ip = t;
    status.state = "off";
    status.reason = "HTTP 500";
    status.detail = t;
    Api::_notify_light_status(&window_ref, status);
  }
  const test::TempDir temp;
  const std::filesystem::path dir = temp.path();
  {
    // One script after another, split by NUL, which a correct script never holds raw.
    std::ofstream scripts(dir / "scripts.js", std::ios::binary);
    for (const auto& t : texts)
      scripts << "window.onError('" << js_string_body(t) << "')" << '\0';
    for (const auto& s : window.statuses())
      scripts << s << '\0';
    std::ofstream driver(dir / "driver.js");
    driver << R"(const vm = require('vm');
const got = [];
const statuses = [];
globalThis.window = globalThis;
window.onError = (m) => got.push(m);
window.onLightStatus = (ip, record) => statuses.push({ip, record});
for (const s of require('fs').readFileSync(process.argv[2], 'utf8').split('\0').slice(0, -1)) {
  vm.runInThisContext(s);
}
process.stdout.write(JSON.stringify({got, statuses, hacked: globalThis.hacked === true}));
)";
  }
  const std::string command = std::string(VANTREL_NODE) + " " + (dir / "driver.js").string() + " " +
                              (dir / "scripts.js").string();
  const std::string output = test::node_output(command);

  const Json result = Json::parse(output);
  EXPECT_FALSE(result["hacked"].get<bool>());
  ASSERT_EQ(result["got"].size(), texts.size());
  ASSERT_EQ(result["statuses"].size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(result["got"][i].get<std::string>(), texts[i]) << "text " << i;
    const Json& status = result["statuses"][i];
    EXPECT_EQ(status["ip"].get<std::string>(), texts[i]) << "text " << i;
    EXPECT_EQ(status["record"]["detail"].get<std::string>(), texts[i]) << "text " << i;
    EXPECT_EQ(status["record"]["error"], "HTTP 500");
    EXPECT_EQ(status["record"]["ok"], false);
  }
#endif
}

}  // namespace
}  // namespace vantrel
