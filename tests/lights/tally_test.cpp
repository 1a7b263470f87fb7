#include "lights/tally.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <map>
#include <optional>
#include <thread>

#include "fake_light.h"
#include "loopback.h"
#include "platform/http_client.h"
#include "stdout_capture.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using States = std::vector<std::string>;

// What was written out, less the "Sent ..." lines.
std::vector<std::string> unusual_lines(const test::StdoutCapture& capture) {
  std::vector<std::string> out;
  for (auto& line : capture.lines()) {
    if (!line.starts_with("Sent ")) out.push_back(line);
  }
  return out;
}

// Replaces {0}, {1}, {2} with the fake lights' addresses.
std::string with_addresses(std::string text, const std::vector<std::string>& addresses) {
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::string key = "{" + std::to_string(i) + "}";
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) {
      text.replace(at, key.size(), addresses[i]);
    }
  }
  return text;
}

struct Step {
  std::string tally;
  std::vector<States> sent;       // per fake light, the states sent for this update
  std::vector<int> flashed = {};  // fake lights handed to the flash callback
};

struct MappingCase {
  const char* name;
  const char* lights;  // JSON list; "{n}" stands for fake light n's address
  std::vector<Step> steps;
  std::vector<std::string> lines = {};  // every line but "Sent ...", over all steps
  bool flash_mode = false;
  int failing_light = -1;  // answers 404
};

const MappingCase MAPPING[] = {
    {"first_update_sends_every_light_then_repeats_send_nothing",
     R"([{"ip":"{0}","input_num":"1"},{"ip":"{1}","input_num":"2"},{"ip":"{2}","input_num":"3"}])",
     {{"120", {{"red"}, {"green"}, {"off"}}},
      {"120", {{}, {}, {}}},
      {"021", {{"off"}, {}, {"red"}}}}},
    {"out_of_range_inputs_are_off",
     R"([{"ip":"{0}","input_num":"0"},{"ip":"{1}","input_num":"-1"},{"ip":"{2}","input_num":"4"}])",
     {{"111", {{"off"}, {"off"}, {"off"}}}, {"1111", {{}, {}, {"red"}}}}},
    {"spaces_and_one_sign_are_accepted",
     R"([{"ip":"{0}","input_num":" 2 "},{"ip":"{1}","input_num":"+1"},{"ip":"{2}","input_num":"\t3\n"}])",
     {{"120", {{"green"}, {"red"}, {"off"}}}}},
    {"unparsable_inputs_are_reported_at_every_update",
     R"([{"ip":"{0}","input_num":"abc"},{"ip":"{1}","input_num":"1.5"},{"ip":"{2}","input_num":"  "}])",
     {{"111", {{}, {}, {}}}, {"111", {{}, {}, {}}}},
     {"Invalid input number 'abc' for tally light {0}",
      "Invalid input number '1.5' for tally light {1}",
      "Invalid input number '  ' for tally light {2}",
      "Invalid input number 'abc' for tally light {0}",
      "Invalid input number '1.5' for tally light {1}",
      "Invalid input number '  ' for tally light {2}"}},
    {"more_malformed_numbers",
     R"([{"ip":"{0}","input_num":"+-1"},{"ip":"{1}","input_num":"1 2"},{"ip":"{2}","input_num":"0x1"}])",
     {{"1", {{}, {}, {}}}},
     {"Invalid input number '+-1' for tally light {0}",
      "Invalid input number '1 2' for tally light {1}",
      "Invalid input number '0x1' for tally light {2}"}},
    {"entries_without_address_or_number_are_skipped_silently",
     R"([{"input_num":"1"},{"ip":"{1}"},{"ip":"","input_num":"1"},"{2}",7,{"ip":"{2}","input_num":""}])",
     {{"1", {{}, {}, {}}}}},
    {"a_foreign_character_is_off",
     R"([{"ip":"{0}","input_num":"2"}])",
     {{"1x", {{"off"}}}, {"1x0", {{}}}}},
    {"positions_count_characters_not_bytes",
     R"([{"ip":"{0}","input_num":"2"},{"ip":"{1}","input_num":"3"},{"ip":"{2}","input_num":"1"}])",
     {{"\u00e912", {{"red"}, {"green"}, {"off"}}},
      {"\U0001F3AC21", {{"green"}, {"red"}, {}}},
      {"\u65e5\u672c1", {{"off"}, {}, {}}}}},
    {"green_disabled_light_shows_off_on_preview",
     R"([{"ip":"{0}","input_num":"1","green_disable":true},{"ip":"{1}","input_num":"1"}])",
     {{"2", {{"off"}, {"green"}}}, {"1", {{"red"}, {"red"}}}}},
    {"empty_tally_turns_every_light_off",
     R"([{"ip":"{0}","input_num":"1"},{"ip":"{1}","input_num":"5"}])",
     {{"", {{"off"}, {"off"}}}}},
    {"two_entries_of_one_address_share_their_memory",
     R"([{"ip":"{0}","input_num":"1"},{"ip":"{0}","input_num":"2"}])",
     {{"12", {{"red", "green"}}}, {"12", {{"red", "green"}}}, {"11", {{"red"}}}}},
    {"a_failed_command_is_not_sent_again",
     R"([{"ip":"{0}","input_num":"1"}])",
     {{"1", {{"red"}}}, {"1", {{}}}, {"0", {{"off"}}}},
     {"Error sending to {0}: HTTP status 404", "Error sending to {0}: HTTP status 404"},
     false,
     0},
    {"program_edge_in_flash_mode_calls_the_callback_instead",
     R"([{"ip":"{0}","input_num":"1"},{"ip":"{1}","input_num":"2"}])",
     // The callback here starts no flash, so a light left on program is then sent red.
     {{"12", {{}, {"green"}}, {0}}, {"11", {{"red"}, {}}, {1}}, {"11", {{}, {"red"}}}},
     {},
     true},
    {"out_of_range_and_foreign_codes_count_as_off_for_the_edge",
     R"([{"ip":"{0}","input_num":"3"},{"ip":"{1}","input_num":"1"}])",
     {{"x", {{"off"}, {"off"}}}, {"101", {{}, {}}, {0, 1}}},
     {},
     true},
};

TEST(TallyMapping, DecisionTable) {
  for (const auto& c : MAPPING) {
    SCOPED_TRACE(c.name);
    test::StdoutCapture capture;
    std::vector<std::unique_ptr<peers::FakeLight>> fakes;
    std::vector<std::string> addresses;
    for (int i = 0; i < 3; ++i) {
      fakes.push_back(std::make_unique<peers::FakeLight>());
      addresses.push_back(fakes.back()->address());
    }
    if (c.failing_light >= 0) fakes[static_cast<std::size_t>(c.failing_light)]->set_status(404);
    const auto lights = read_tally_lights(Json::parse(with_addresses(c.lights, addresses)));

    TallyLightController controller;
    std::vector<States> seen(3);
    for (const auto& step : c.steps) {
      SCOPED_TRACE("tally '" + step.tally + "'");
      std::vector<std::string> flashed;
      controller.send_tally_commands(step.tally, lights, c.flash_mode,
                                     [&](const std::string& ip) { flashed.push_back(ip); });
      for (std::size_t i = 0; i < step.sent.size(); ++i) {
        const States all = fakes[i]->states();
        EXPECT_EQ(States(all.begin() + static_cast<std::ptrdiff_t>(seen[i].size()), all.end()),
                  step.sent[i])
            << "light " << i;
        seen[i] = all;
      }
      std::vector<std::string> expected_flashed;
      for (int i : step.flashed)
        expected_flashed.push_back(addresses[static_cast<std::size_t>(i)]);
      EXPECT_EQ(flashed, expected_flashed);
    }
    // Nothing is in flight once an update has returned, so no hold is left.
    EXPECT_EQ(controller.lights_in_flight(), 0u);
    std::vector<std::string> expected_lines;
    for (const auto& l : c.lines)
      expected_lines.push_back(with_addresses(l, addresses));
    EXPECT_EQ(unusual_lines(capture), expected_lines);
  }
}

TEST(TallyMapping, InputNumbersAreClampedAndTakeDigitsOnly) {
  constexpr long long most = std::numeric_limits<int>::max();
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {"007", 7},
      {"\v-3\f", -3},
      {"2147483647", most},
      {"2147483648", most},
      {"99999999999999999999999", most},
      {"-99999999999999999999999", -most},
      {"1_0", std::nullopt},  // a TriCaster row number takes this; an input number does not
      {"\xC2\xA0"
       "1",
       std::nullopt},
  };
  for (const auto& [text, number] : cases) {
    SCOPED_TRACE(text);
    const auto entries = read_tally_lights(Json::array({Json{{"ip", "a"}, {"input_num", text}}}));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].number, number);
  }
}

// What a list becomes when the switcher names its inputs; each case one
// light, "name" its input_name ("" for none), and the names before, where a
// rename may have come between.
TEST(TallyMapping, LightsFollowTheirInputsNamesOnlyWhereTheNameIsClear) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    Json light;
    Json followed;  // the light afterwards
    bool moved;
    std::vector<std::string> before{};
  };
  const auto light = [](const char* input, const char* name) {
    Json l{{"ip", "a"}, {"input_num", input}};
    if (*name) l["input_name"] = name;
    return l;
  };
  const std::vector<std::string> cams = {"Cam 1", "Cam 2", "", "Cam 2", "Slides"};
  const Case cases[] = {
      {"moves to its name", cams, light("1", "Slides"), light("5", "Slides"), true},
      {"stays on its name", cams, light("5", "Slides"), light("5", "Slides"), false},
      {"a name two inputs share holds no one", cams, light("1", "Cam 2"), light("1", "Cam 2"),
       false},
      {"a name nowhere holds no one", cams, light("1", "Gone"), light("1", "Gone"), false},
      {"no names, nothing moves", {}, light("1", "Slides"), light("1", "Slides"), false},
      {"takes its input's name", cams, light("2", ""), light("2", "Cam 2"), false},
      {"an unnamed input gives none", cams, light("3", ""), light("3", ""), false},
      {"past the names, none", cams, light("6", ""), light("6", ""), false},
      {"not a number", cams, light("x", "Slides"), light("x", "Slides"), false},
      {"no address", cams, Json{{"input_num", "1"}, {"input_name", "Slides"}},
       Json{{"input_num", "1"}, {"input_name", "Slides"}}, false},
      {"not a record", cams, Json("Slides"), Json("Slides"), false},
      // Renames: the same number of inputs, the light's name gone from its
      // place and a name new to the list there.
      {"takes its input's new name",
       {"Cam 1", "Stage", "Cam 3"},
       light("2", "Cam 2"),
       light("2", "Stage"),
       false,
       {"Cam 1", "Cam 2", "Cam 3"}},
      {"a renamed input taken from where its name stood",
       {"Cam 1", "Stage", "Cam 3"},
       light("3", "Cam 2"),
       light("2", "Stage"),
       true,
       {"Cam 1", "Cam 2", "Cam 3"}},
      {"one input gone and another come: no rename",
       {"Cam 1", "Cam 3", "Cam 4"},
       light("2", "Cam 2"),
       light("2", "Cam 2"),
       false,
       {"Cam 1", "Cam 2", "Cam 3"}},
      {"a name the inputs did not have before: no rename",
       {"Cam 1", "Stage", "Cam 3"},
       light("2", "Gone"),
       light("2", "Gone"),
       false,
       {"Cam 1", "Cam 2", "Cam 3"}},
      {"an input more: no rename",
       {"Cam 1", "Stage", "Cam 3", "Cam 4"},
       light("2", "Cam 2"),
       light("2", "Cam 2"),
       false,
       {"Cam 1", "Cam 2", "Cam 3"}},
      {"its name still there: no rename",
       {"Cam 2", "Stage", "Cam 3"},
       light("2", "Cam 2"),
       light("1", "Cam 2"),
       true,
       {"Cam 1", "Cam 2", "Cam 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json list = Json::array({c.light});
    const FollowedNames followed = follow_input_names(list, c.names, c.before);
    EXPECT_EQ(list[0], c.followed);
    EXPECT_EQ(followed.changed, c.followed != c.light);
    EXPECT_EQ(followed.moved.size(), c.moved ? 1u : 0u);
  }
}

TEST(TallyMapping, ResetMakesTheNextUpdateSendEverythingAgain) {
  peers::FakeLight light;
  const auto lights =
      read_tally_lights(Json::parse(R"([{"ip":")" + light.address() + R"(","input_num":"1"}])"));
  TallyLightController controller;
  std::vector<std::string> flashed;
  const auto record = [&](const std::string& ip) { flashed.push_back(ip); };
  controller.send_tally_commands("0", lights, true, record);
  controller.send_tally_commands("0", lights, true, record);
  controller.reset();
  controller.send_tally_commands("0", lights, true, record);
  controller.send_tally_commands("1", lights, true, record);  // a program edge: flashes
  controller.reset();
  controller.send_tally_commands("1", lights, true, record);  // still program, but no memory
  EXPECT_EQ(light.states(), (States{"off", "off"}));
  EXPECT_EQ(flashed, (std::vector<std::string>{light.address(), light.address()}));
}

TEST(LightCommands, StateCommandOnTheWire) {
  peers::FakeLight light;
  test::StdoutCapture capture;
  TallyLightController::send_http_post(light.address(), "green");
  const auto requests = light.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/ndi_tally_cmd");
  EXPECT_EQ(requests[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].body, "state=green");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"Sent green to " + light.address()});
}

TEST(LightCommands, ReplyStatusDecidesSuccess) {
  const struct {
    int status;
    std::string line;  // "{0}" is the light's address
  } cases[] = {
      {200, "Sent red to {0}"},
      {204, "Sent red to {0}"},
      {302, "Sent red to {0}"},
      {399, "Sent red to {0}"},
      {400, "Error sending to {0}: HTTP status 400"},
      {404, "Error sending to {0}: HTTP status 404"},
      {500, "Error sending to {0}: HTTP status 500"},
      {599, "Error sending to {0}: HTTP status 599"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    peers::FakeLight light;
    light.set_status(c.status);
    test::StdoutCapture capture;
    TallyLightController::send_http_post(light.address(), "red");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{with_addresses(c.line, {light.address()})});
  }
}

TEST(LightCommands, UnreachableLightsFailWithALineAndNoRequest) {
  peers::RefusingAddress refusing(18080);
  const std::string refused = refusing.address() + ":18080";
  test::StdoutCapture capture;
  TallyLightController::send_http_post(refused, "red");
  TallyLightController::send_http_post("", "red");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Error sending to " + refused + ": ")) << lines[0];
  EXPECT_EQ(lines[1], "Error sending to : empty address");
}

TEST(LightCommands, AnAddressWithoutAPortIsContactedOnPort80) {
  std::unique_ptr<peers::FakeLight> light;
  try {
    light = std::make_unique<peers::FakeLight>(80);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "cannot listen on port 80 here: " << e.what();
  }
  TallyLightController::send_http_post(light->host(), "off");
  EXPECT_EQ(light->states(), States{"off"});
}

TEST(LightCommands, ASilentLightCostsTheTimeOutAndTheNextLightIsStillCommanded) {
  peers::FakeLight silent, next;
  silent.stall(true);
  const auto lights =
      read_tally_lights(Json::parse(R"([{"ip":")" + silent.address() + R"(","input_num":"1"},
                                      {"ip":")" +
                                    next.address() + R"(","input_num":"1"}])"));
  test::StdoutCapture capture;
  TallyLightController controller;
  const auto start = std::chrono::steady_clock::now();
  controller.send_tally_commands("1", lights);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 15s);
  EXPECT_EQ(silent.states(), States{"red"});
  EXPECT_EQ(next.states(), States{"red"});
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Error sending to " + silent.address() + ": ")) << lines[0];
  EXPECT_EQ(lines[1], "Sent red to " + next.address());
}

TEST(LightCommands, RenameSendsTheNewIdAsJsonUnchanged) {
  peers::FakeLight light;
  const std::string new_id = "Cam \"1\" \\ left / é 東京 \x01";
  TallyLightController::send_rename_command(light.address(), new_id);
  const auto requests = light.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/config");
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_EQ(Json::parse(requests[0].body), Json({{"id", new_id}}));

  light.set_status(500);
  EXPECT_THROW(TallyLightController::send_rename_command(light.address(), "x"), HttpError);
  EXPECT_THROW(TallyLightController::send_rename_command("", "x"), HttpError);
  EXPECT_EQ(light.requests().size(), 2u);
}

// Flash and identify sequences, against a fake light that timestamps each command.

std::vector<std::chrono::milliseconds> gaps(
    const std::vector<peers::FakeLight::Request>& requests) {
  std::vector<std::chrono::milliseconds> out;
  for (std::size_t i = 1; i < requests.size(); ++i) {
    out.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(requests[i].at - requests[i - 1].at));
  }
  return out;
}

class Flash : public ::testing::Test {
 protected:
  void update(const std::string& tally) {
    controller.send_tally_commands(tally, lights, true,
                                   [this](const std::string& ip) { controller.flash_tally(ip); });
  }

  test::StdoutCapture capture;
  peers::FakeLight light;
  std::vector<TallyLightEntry> lights =
      read_tally_lights(Json::parse(R"([{"ip":")" + light.address() + R"(","input_num":"1"}])"));
  TallyLightController controller;
};

TEST_F(Flash, RunsTenCyclesThenStaysRed) {
  update("1");
  ASSERT_TRUE(light.wait_for_requests(21, 10s));
  std::this_thread::sleep_for(300ms);  // nothing may follow
  States expected;
  for (int i = 0; i < 10; ++i)
    expected.insert(expected.end(), {"red", "off"});
  expected.push_back("red");
  EXPECT_EQ(light.states(), expected);
  // Paced, and no step held up as if it waited for a light's time-out.
  for (const auto gap : gaps(light.requests())) {
    EXPECT_GE(gap, 150ms);
    EXPECT_LT(gap, TallyLightController::HTTP_TIMEOUT);
  }
  update("1");  // still on program: the flash recorded its red
  update("1");
  EXPECT_EQ(light.states().size(), 21u);
}

TEST_F(Flash, InputLeavingProgramStopsItAtOnce) {
  update("1");
  ASSERT_TRUE(light.wait_for_requests(4));
  update("2");
  std::this_thread::sleep_for(800ms);
  const States states = light.states();
  // The mapping's command is the last: the flash checks and sends under the
  // light's own lock, so none of its commands can overtake it.
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), "green");
  EXPECT_LT(states.size(), 10u);
  update("2");  // the mapping recorded green
  EXPECT_EQ(light.states().size(), states.size());
}

TEST_F(Flash, ResetStopsIt) {
  update("1");
  ASSERT_TRUE(light.wait_for_requests(3));
  controller.reset();
  const std::size_t at_reset = light.states().size();
  std::this_thread::sleep_for(800ms);
  EXPECT_LE(light.states().size(), at_reset + 1);
  // Memory cleared: a program edge again, whose flash opens with red. Counted
  // before the update, whose flash may have sent its red and more by the time
  // it returns.
  const std::size_t before_edge = light.states().size();
  update("1");
  ASSERT_TRUE(light.wait_for_requests(before_edge + 1));
  EXPECT_EQ(light.states().at(before_edge), "red");
}

TEST_F(Flash, TwoSequencesForOneLightShareOneMembership) {
  update("1");  // the program edge starts the first
  std::this_thread::sleep_for(75ms);
  controller.flash_tally(light.address());  // a second, between the first's checks
  ASSERT_TRUE(light.wait_for_requests(4));
  update("2");  // one removal stops both
  std::this_thread::sleep_for(800ms);
  const States states = light.states();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), "green");
  EXPECT_LT(states.size(), 14u);
}

TEST(LightHolds, ASilentLightsFlashHoldsUpNoUpdateThatSendsItNothing) {
  test::StdoutCapture capture;
  peers::FakeLight silent, other;
  silent.stall(true);
  const auto lights =
      read_tally_lights(Json::parse(R"([{"ip":")" + silent.address() + R"(","input_num":"1"},
                                      {"ip":")" +
                                    other.address() + R"(","input_num":"2"}])"));
  TallyLightController controller;
  const auto update = [&](const std::string& tally) {
    const auto start = std::chrono::steady_clock::now();
    controller.send_tally_commands(tally, lights, true,
                                   [&](const std::string& ip) { controller.flash_tally(ip); });
    return std::chrono::steady_clock::now() - start;
  };
  EXPECT_LT(update("10"), 1s);  // the flash's first red now waits on the silent light
  ASSERT_TRUE(silent.wait_for_requests(1));
  std::this_thread::sleep_for(200ms);
  for (const char* tally : {"10", "12", "10"}) {
    SCOPED_TRACE(tally);
    EXPECT_LT(update(tally), 1s);
  }
  EXPECT_EQ(other.states(), (States{"off", "green", "off"}));
  EXPECT_EQ(silent.requests().size(), 1u);
}

TEST(Identify, BlinksGreenAndRedThenOff) {
  peers::FakeLight light;
  test::StdoutCapture capture;
  TallyLightController::_detect_sequence(light.address());
  EXPECT_EQ(light.states(), (States{"green", "red", "green", "red", "green", "red", "green", "red",
                                    "green", "red", "off"}));
  for (const auto gap : gaps(light.requests())) {
    EXPECT_GE(gap, 500ms);
    EXPECT_LT(gap, TallyLightController::HTTP_TIMEOUT);
  }
}

TEST(Identify, UnreachableLightStillRunsEveryStep) {
  peers::RefusingAddress refusing(18080);
  const std::string address = refusing.address() + ":18080";
  test::StdoutCapture capture;
  const auto start = std::chrono::steady_clock::now();
  TallyLightController::_detect_sequence(address);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 11u);
  for (const auto& l : lines)
    EXPECT_TRUE(l.starts_with("Error sending to " + address + ": ")) << l;
}

TEST(Identify, OverlappingSequencesBothRunInFull) {
  peers::FakeLight light;
  test::StdoutCapture capture;
  auto first = std::async(std::launch::async,
                          [&] { TallyLightController::_detect_sequence(light.address()); });
  std::this_thread::sleep_for(200ms);
  TallyLightController::_detect_sequence(light.address());
  first.get();
  const States states = light.states();
  EXPECT_EQ(std::count(states.begin(), states.end(), "green"), 10);
  EXPECT_EQ(std::count(states.begin(), states.end(), "red"), 10);
  EXPECT_EQ(std::count(states.begin(), states.end(), "off"), 2);
}

}  // namespace
}  // namespace vantrel
