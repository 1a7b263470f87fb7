// The outputs through the bridge: every switcher's tally reaches TSL UMD
// displays and vMix tally clients, and the page hears how they are doing.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "bridge/app.h"
#include "bridge_tally_server.h"
#include "fake_atem.h"
#include "fake_light.h"
#include "fake_tricaster.h"
#include "fake_vmix.h"
#include "line_client.h"
#include "links/vmix.h"
#include "loopback.h"
#include "outputs/tsl.h"
#include "recording_window.h"
#include "stdout_capture.h"
#include "switcher_events.h"
#include "test_bridge.h"
#include "udp_receiver.h"
#include "web/crew_server.h"
#include "web_client.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

class Outputs : public ::testing::TestWithParam<std::string> {
 protected:
  // The tally server at vMix's own port on a free 127.0.0.N, as a light made
  // for vMix is given it; the address it took.
  std::string serve_tally_at_vmix_port() {
    const int first = peers::process_id() * 41 % 250;
    for (int i = 0; i < 250; ++i) {
      const std::string host = "127.0.0." + std::to_string(2 + (first + i) % 250);
      const Json result = api->call(
          "set_vmix_tally_server",
          Json::array(
              {{{"enabled", true}, {"port", VmixConnection::PORT}, {"bind_address", host}}}));
      if (result["success"] == true) return host;
      EXPECT_TRUE(result["error"].get<std::string>().starts_with("Port ")) << result;
    }
    ADD_FAILURE() << "no free loopback address for the tally server";
    return "";
  }

  // The switcher of the test's kind, showing program on input 1 and preview on 2.
  void link_and_cut() {
    const std::string& type = GetParam();
    if (type == "vMix") {
      vmix.emplace();
      vmix->set_tally("12");
      ASSERT_EQ(api->connect(type, vmix->address()), Json({{"success", true}}));
    } else if (type == "TriCaster") {
      tricaster.emplace();
      ASSERT_EQ(api->connect(type, tricaster->address()), Json({{"success", true}}));
      ASSERT_TRUE(tricaster->wait_for_subscriptions());
      ASSERT_TRUE(tricaster->send_lines(
          {R"(<shortcut_states><shortcut_state name="main_a_row" value="0"/>)"
           R"(<shortcut_state name="main_b_row" value="1"/></shortcut_states>)"}));
    } else {
      atem.emplace(std::vector<std::uint8_t>{0x01, 0x02});
      ASSERT_EQ(api->connect(type, atem->address()), Json({{"success", true}}));
    }
  }

  test::StdoutCapture quiet;
  std::optional<peers::FakeVmix> vmix;
  std::optional<peers::FakeTricaster> tricaster;
  std::optional<peers::FakeAtem> atem;
  test::TestBridge bridge;  // after the fakes: it ends before them
  test::RecordingWindow& window = bridge.window;
  std::shared_ptr<Api>& api = bridge.api;
};

TEST_P(Outputs, TheSwitchersTallyReachesDisplaysAndVmixTallyClients) {
  peers::UdpReceiver displays;
  const Json tsl = {{"destinations",
                     {{{"host", "127.0.0.1"},
                       {"port", displays.port()},
                       {"version", "5.0"},
                       {"transport", "udp"}}}},
                    {"labels", {{"1", "Cam 1"}}}};
  ASSERT_EQ(api->call("set_tsl_output", Json::array({tsl})), Json({{"success", true}}));
  const std::string server_host = serve_tally_at_vmix_port();
  ASSERT_FALSE(server_host.empty());

  // A light made for vMix, following Vantrel.
  test::SwitcherEvents follower;
  VmixConnection light_link(follower.callbacks());
  light_link.connect(server_host);
  ASSERT_TRUE(light_link.connected());

  link_and_cut();
  // vMix reports four inputs here, TriCaster eight, the ATEM two: the tally
  // as each gave it, handed on whole.
  const auto tally_script = [&] {
    for (const auto& s : window.scripts())
      if (s.starts_with("window.onTallyUpdate('")) return s;
    return std::string();
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (tally_script().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  const std::string script = tally_script();
  ASSERT_FALSE(script.empty());
  const std::string tally = script.substr(22, script.size() - 24);
  EXPECT_TRUE(tally.starts_with("12")) << tally;

  TslMapping mapping;
  mapping.labels[1] = "Cam 1";
  EXPECT_TRUE(displays.wait_for_all(tsl_v5_packets(tally, mapping)));
  EXPECT_TRUE(follower.wait_for_tally(tally));

  // The output notes a send once it has gone, so the display may have it first.
  Json outputs = api->get_outputs();
  for (const auto end = std::chrono::steady_clock::now() + 5s;
       !outputs["tsl"][0]["last_sent"].is_number_integer() &&
       std::chrono::steady_clock::now() < end;
       outputs = api->get_outputs())
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(outputs["tsl"][0]["state"], "sending");
  EXPECT_TRUE(outputs["tsl"][0]["last_sent"].is_number_integer());
  const Json& server = outputs["vmix_tally_server"];
  EXPECT_EQ(server["listening"], true);
  EXPECT_EQ(server["port"], VmixConnection::PORT);
  ASSERT_EQ(server["clients"].size(), 1u);
  EXPECT_EQ(server["clients"][0]["subscribed"], true);
  light_link.disconnect();
}

// A phone's page follows the tally, the link and the labels; a link's end
// leaves it no colour of that link's.
TEST_P(Outputs, TheCrewPagesFollowTheSwitcherAndTheLink) {
  ASSERT_EQ(api->call("set_tsl_output", Json::array({{{"labels", {{"1", "Cam 1"}}}}})),
            Json({{"success", true}}));
  const Json started = api->call("set_crew_pages",
                                 Json::array({{{"enabled", true}, {"bind_address", "127.0.0.1"}}}));
  ASSERT_EQ(started, Json({{"success", true}}));
  const Json crew = api->get_outputs()["crew_pages"];
  ASSERT_EQ(crew["listening"], true);
  const auto port = crew["port"].get<std::uint16_t>();
  EXPECT_GE(port, CrewServer::DEFAULT_PORT);
  test::WebSocketClient phone(port, "/live", "");
  const auto next_state = [&] { return Json::parse(phone.read()); };
  EXPECT_EQ(next_state(), Json::parse(R"({"linked":false,"tally":null,"inputs":[]})"));

  link_and_cut();
  Json state;
  do {
    state = next_state();
  } while (!(state["linked"] == true && state["tally"].is_string() &&
             state["tally"].get<std::string>().starts_with("12")));
  EXPECT_EQ(state["inputs"][0], Json({{"number", 1}, {"label", "Cam 1"}}));
  EXPECT_EQ(state["inputs"][1], Json({{"number", 2}, {"label", "Input 2"}}));

  api->disconnect();
  do {
    state = next_state();
  } while (state["linked"] == true);
  EXPECT_EQ(state["tally"], nullptr);
  EXPECT_EQ(state["inputs"][0]["label"], "Cam 1");  // still there to pick from
}

INSTANTIATE_TEST_SUITE_P(Switchers, Outputs, ::testing::Values("vMix", "TriCaster", "ATEM"),
                         [](const auto& info) { return info.param; });

class OutputSettings : public ::testing::Test {
 protected:
  test::StdoutCapture quiet;
  test::TestBridge bridge;  // after the fakes: it ends before them
  test::RecordingWindow& window = bridge.window;
  std::shared_ptr<Api>& api = bridge.api;
};

TEST_F(OutputSettings, WrongSettingsAreRefusedWithATextForTheOperator) {
  const struct {
    const char* op;
    std::string config;
    std::string error;
  } cases[] = {
      {"set_tsl_output", "5", "The TSL settings must be a record"},
      {"set_tsl_output", R"({"destinations": {}})", "destinations must be a list"},
      {"set_tsl_output", R"({"destinations": [{"host": "a", "port": 70000}]})",
       "TSL destination 1: port must be a whole number from 1 to 65535"},
      {"set_tsl_output", R"({"labels": {"x": "Cam"}})", "Label for \"x\": not an input number"},
      {"set_tsl_output", R"({"labels": {"1": 5}})", "Label for input 1 must be a text"},
      {"set_vmix_tally_server", R"({"enabled": "yes"})", "enabled must be true or false"},
      {"set_vmix_tally_server", R"({"enabled": true, "port": 0})",
       "port must be a whole number from 1 to 65535"},
      {"set_crew_pages", R"({"enabled": true, "access_code": "a b"})",
       "The access code takes letters and digits only, at most 64"},
      {"set_crew_pages", R"({"enabled": true, "port": -1})",
       "port must be a whole number from 0 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(api->call(c.op, Json::array({Json::parse(c.config)})),
              Json({{"success", false}, {"error", c.error}}));
  }
  // What the output itself checks comes back in its words.
  const Json v31_over_tcp =
      api->call("set_tsl_output", Json::parse(R"([{"destinations": [{"host": "a", "port": 1,
                                       "version": "3.1", "transport": "tcp"}]}])"));
  EXPECT_EQ(v31_over_tcp["success"], false);
  EXPECT_FALSE(v31_over_tcp["error"].get<std::string>().empty());
  EXPECT_EQ(api->get_outputs()["tsl"], Json::array());
}

// A link that has told no tally yet is unknown to a phone, not dark: a
// camera on air must never read "off".
TEST_F(OutputSettings, APhoneWaitsForANewLinksFirstTallyAsUnknown) {
  peers::FakeVmix vmix;  // tells a new link nothing until it has a tally
  ASSERT_EQ(api->call("set_crew_pages",
                      Json::array({{{"enabled", true}, {"bind_address", "127.0.0.1"}}})),
            Json({{"success", true}}));
  test::WebSocketClient phone(api->get_outputs()["crew_pages"]["port"].get<std::uint16_t>(),
                              "/live", "");
  const auto next_state = [&] { return Json::parse(phone.read()); };
  EXPECT_EQ(next_state()["linked"], false);
  ASSERT_EQ(api->connect("vMix", vmix.address()), Json({{"success", true}}));
  Json state = next_state();
  EXPECT_EQ(state["linked"], true);
  EXPECT_EQ(state["tally"], nullptr);
  vmix.set_tally("12");
  EXPECT_EQ(next_state()["tally"], "12");
  api->disconnect();
}

// What a phone lists each input as: the operator's TSL label, else the
// switcher's name for it, else the name of the light on it, else its number.
TEST(CrewLabels, TheOperatorsLabelThenTheSwitchersNameThenTheLightsThenTheNumber) {
  vantrel::Outputs outputs({});
  ASSERT_EQ(outputs.set_crew_pages({{"enabled", true}, {"bind_address", "127.0.0.1"}}),
            Json({{"success", true}}));
  ASSERT_EQ(outputs.set_tsl_output({{"labels", {{"1", "Cam 1"}}}}), Json({{"success", true}}));
  outputs.set_input_names({"Wide", "Close", ""});
  outputs.set_light_names({{1, "Light A"}, {2, "Light B"}, {3, "Light C"}});
  outputs.set_linked(true);
  test::WebSocketClient phone(outputs.record()["crew_pages"]["port"].get<std::uint16_t>(), "/live",
                              "");
  outputs.publish_to_crew("0000", [] { return true; });
  Json state;
  do {
    state = Json::parse(phone.read());
  } while (state["inputs"].size() < 4);
  std::vector<std::string> labels;
  for (const Json& input : state["inputs"])
    labels.push_back(input["label"].get<std::string>());
  EXPECT_EQ(labels, (std::vector<std::string>{"Cam 1", "Close", "Light C", "Input 4"}));
}

// What the operator hands the crew: an address for each way in, the code in
// it, and its QR code.
TEST_F(OutputSettings, TheCrewPagesAddressCarriesTheCodeAndItsQrCode) {
  const Json result = api->call(
      "set_crew_pages",
      Json::array({{{"enabled", true}, {"bind_address", "127.0.0.1"}, {"access_code", "Crew42"}}}));
  ASSERT_EQ(result, Json({{"success", true}}));
  const Json crew = api->get_outputs()["crew_pages"];
  ASSERT_EQ(crew["addresses"].size(), 1u);
  const Json& way_in = crew["addresses"][0];
  EXPECT_EQ(way_in["url"],
            "http://127.0.0.1:" + std::to_string(crew["port"].get<int>()) + "/?code=Crew42");
  EXPECT_TRUE(way_in["qr_svg"].get<std::string>().starts_with("<svg")) << way_in["qr_svg"];
  // The code opens the pages; it never goes into a preset.
  const std::string lines = outputs_preset_lines(api->get_state()["output_settings"], "\n");
  EXPECT_NE(lines.find("crew_pages:"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("Crew42"), std::string::npos) << lines;
  EXPECT_EQ(api->call("set_crew_pages", Json::array({{{"enabled", false}}})),
            Json({{"success", true}}));
  EXPECT_EQ(api->get_outputs()["crew_pages"]["listening"], false);
}

TEST_F(OutputSettings, APortInUseLeavesTheServerOffAndThePageIsTold) {
  peers::FakeTcpServer holder(0, {}, {}, "127.0.0.1");
  const Json result = api->call(
      "set_vmix_tally_server",
      Json::array({{{"enabled", true}, {"port", holder.port()}, {"bind_address", "127.0.0.1"}}}));
  EXPECT_EQ(result["success"], false);
  EXPECT_TRUE(result["error"].get<std::string>().starts_with("Port ")) << result;
  const Json server = api->get_outputs()["vmix_tally_server"];
  EXPECT_EQ(server["enabled"], false);
  EXPECT_EQ(server["listening"], false);
  EXPECT_EQ(server["default_port"], VmixTallyServer::DEFAULT_PORT);
  ASSERT_TRUE(window.wait_for_statuses(1));
  const std::string told = window.statuses().back();
  EXPECT_TRUE(told.starts_with("window.onOutputStatus({")) << told;
}

// Asked again for the settings it runs with, as each preset load asks, the
// tally server keeps its clients; asked for others, it follows them.
TEST_F(OutputSettings, UnchangedServerSettingsLeaveItsClientsAlone) {
  const std::uint16_t port = test::serve_tally(*api);
  auto client = test::subscribed_client(port, "");
  const Json settings = {{"enabled", true}, {"port", port}, {"bind_address", "127.0.0.1"}};
  // The server notes the subscription once it has answered it.
  const auto clients = [&] { return api->get_outputs()["vmix_tally_server"]["clients"]; };
  const auto subscribed = [&] {
    const Json now = clients();
    return now.size() == 1 && now[0]["subscribed"] == true;
  };
  for (const auto end = std::chrono::steady_clock::now() + 5s;
       !subscribed() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  const Json before = clients();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(before[0]["subscribed"], true);
  EXPECT_EQ(api->call("set_vmix_tally_server", Json::array({settings})), Json({{"success", true}}));
  client->send("TALLY\r\n");
  EXPECT_EQ(client->line(), "TALLY OK ");
  EXPECT_EQ(api->get_outputs()["vmix_tally_server"]["clients"], before);

  EXPECT_EQ(api->call("set_vmix_tally_server", Json::array({{{"enabled", false}}})),
            Json({{"success", true}}));
  EXPECT_TRUE(client->until_closed());
}

// A tally the link read just before the operator's Disconnect is never handed
// to the outputs after their "all off": round after round under a stream of
// tallies, once nothing of the link is left running, the tally server's
// client has heard "all off" last, and so have the displays.
TEST_F(OutputSettings, ATallyReadBeforeADisconnectNeverFollowsTheOutputsAllOff) {
  peers::UdpReceiver displays;
  ASSERT_EQ(api->call("set_tsl_output", Json::array({{{"destinations",
                                                       {{{"host", "127.0.0.1"},
                                                         {"port", displays.port()},
                                                         {"version", "3.1"},
                                                         {"transport", "udp"}}}}}})),
            Json({{"success", true}}));
  api->set_lights_off_on_link_end(true);
  auto client = test::subscribed_client(test::serve_tally(*api), "");
  peers::FakeVmix vmix;
  const std::string lit = "120", cut = "210", all_off = "000";
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    vmix.set_tally(lit);
    ASSERT_EQ(api->connect("vMix", vmix.address()), Json({{"success", true}}));
    ASSERT_EQ(client->line(), "TALLY OK " + lit);
    std::atomic<bool> streaming{true};
    std::thread stream([&] {
      for (int i = 0; streaming; ++i)
        vmix.set_tally(i % 2 ? cut : lit);
    });
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    api->disconnect();
    streaming = false;
    stream.join();
    // Once no callback of the link holds the bridge, nothing more can reach the outputs.
    while (api.use_count() > 1)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(client->until("TALLY OK " + all_off)) << "no all off";
    client->send("TALLY\r\n");
    ASSERT_EQ(client->line(), "TALLY OK " + all_off) << "a tally followed the all off";
  }
  const std::size_t before = displays.datagrams().size();
  ASSERT_TRUE(displays.wait_for([&](const auto& got) { return got.size() >= before + 3; }));
  const auto got = displays.datagrams();
  for (std::size_t i = got.size() - 3; i < got.size(); ++i)
    EXPECT_EQ(got[i].bytes[1], 0x30)
        << "display " << int(static_cast<unsigned char>(got[i].bytes[0]));
}

}  // namespace
}  // namespace vantrel
