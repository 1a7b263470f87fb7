#include "links/obs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fake_obs.h"
#include "fake_tcp_server.h"
#include "loopback.h"
#include "stdout_capture.h"
#include "switcher_events.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using peers::FakeObs;
using test::SwitcherEvents;

// Inputs 1 to 5; "Nested" shows "Wide" and, switched off, the media; the
// group "Band" sits in "Stage".
FakeObs::Model studio(bool studio_mode = false) {
  return {{"Camera 1", "Camera 2", "Camera 3", "Camera 4", "Media"},
          {
              {"Wide", {{"Camera 1"}, {"Camera 2"}}},
              {"Close", {{"Camera 3"}}},
              {"Nested", {{"Wide"}, {"Media", false}}},
              {"Band", {{"Camera 4"}}, true},
              {"Stage", {{"Band"}, {"Camera 1"}}},
          },
          "Wide",
          studio_mode ? "Close" : "",
          studio_mode};
}

// Records the names a link hands on, beside the other callbacks.
class NameEvents {
 public:
  SwitcherCallbacks add_to(SwitcherCallbacks callbacks) {
    callbacks.on_input_names = [s = state_](const std::vector<std::string>& names) {
      {
        std::lock_guard lock(s->mutex);
        s->lists.push_back(names);
      }
      s->changed.notify_all();
    };
    return callbacks;
  }
  std::vector<std::vector<std::string>> lists() const {
    std::lock_guard lock(state_->mutex);
    return state_->lists;
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->lists.size() >= count; });
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<std::string>> lists;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::vector<std::string> obs_lines(const test::StdoutCapture& capture) {
  return capture.lines_starting("OBS");
}

// The scenes, and the groups placed in them, whose items a link keeps.
std::vector<std::string> scenes_kept(const FakeObs::Model& model) {
  std::vector<std::string> names;
  for (const auto& scene : model.scenes) {
    const bool placed = std::ranges::any_of(model.scenes, [&](const auto& s) {
      return std::ranges::any_of(s.items, [&](const auto& i) { return i.source == scene.name; });
    });
    if (!scene.group || placed) names.push_back(scene.name);
  }
  return names;
}

// A fake OBS with the studio above and a link to it, up, with its first
// tally, and asked for every scene's items.
class ObsLink : public ::testing::Test {
 protected:
  void link(const FakeObs::Model& model = studio(), const std::string& first = "11000") {
    obs.load(model);
    connection.connect(obs.address());
    ASSERT_TRUE(events.wait_for("connected"));
    ASSERT_TRUE(events.wait_for("tally"));
    ASSERT_EQ(events.tallies(), std::vector<std::string>{first});
    tallies_seen_ = 1;
    ASSERT_TRUE(obs.wait_for_items_asked(scenes_kept(model)));
  }
  // Waits for the tally after the last one this returned, and returns it.
  std::string next_tally() {
    if (!events.wait_for("tally", tallies_seen_ + 1)) return "(none)";
    return events.tallies().at(tallies_seen_++);
  }
  std::size_t tallies_seen_ = 0;

  test::StdoutCapture capture;
  FakeObs obs;
  SwitcherEvents events;
  NameEvents names;
  std::shared_ptr<LinkOptions> options = std::make_shared<LinkOptions>();
  ObsConnection connection{names.add_to(events.callbacks()), options};
};

TEST_F(ObsLink, LinksOnTheWorkerAndIdentifiesForTheEventsItFollows) {
  link();
  for (const auto& e : events.events())
    EXPECT_NE(e.thread, std::this_thread::get_id());
  EXPECT_TRUE(connection.connected());
  EXPECT_EQ(events.events().front().kind, "connected");
  const auto received = obs.received();
  ASSERT_FALSE(received.empty());
  const json identify = json::parse(received.front().text);
  EXPECT_EQ(identify["op"], 1);
  EXPECT_EQ(identify["d"]["rpcVersion"], 1);
  EXPECT_EQ(identify["d"]["eventSubscriptions"], ObsMessageReader::EVENT_SUBSCRIPTIONS);
  EXPECT_FALSE(identify["d"].contains("authentication"));
  // The list the tally needs first, Wide's; then every other scene's and group's, each once.
  const auto requests = obs.requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(std::vector(requests.begin(), requests.begin() + 3),
            (std::vector<std::string>{"GetInputList", "GetSceneList", "GetSceneItemList"}));
  auto asked = obs.items_asked();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), "Wide");
  std::ranges::sort(asked);
  EXPECT_EQ(asked, (std::vector<std::string>{"Band", "Close", "Nested", "Stage", "Wide"}));
  EXPECT_EQ(std::ranges::count(requests, "GetGroupSceneItemList"), 1);
  EXPECT_TRUE(obs_lines(capture).empty());
}

// Each step changes OBS, and the tally the link must give next.
struct Step {
  std::function<void(FakeObs&)> change;
  std::string tally;
};
struct TallyCase {
  const char* name;
  FakeObs::Model model;
  std::string first;
  std::vector<Step> steps;
};

TEST(ObsTally, FollowsEveryChangeAtOnce) {
  const TallyCase cases[] = {
      {"cuts without studio mode: program only",
       studio(),
       "11000",
       {{[](FakeObs& o) { o.cut("Close"); }, "00100"},
        {[](FakeObs& o) { o.cut("Wide"); }, "11000"}}},
      {"studio mode: preview, and program wins",
       studio(true),
       "11200",
       {{[](FakeObs& o) { o.set_preview("Stage"); }, "11020"},
        {[](FakeObs& o) { o.cut("Close"); }, "20120"},
        {[](FakeObs& o) { o.set_studio_mode(false); }, "00100"},
        {[](FakeObs& o) {
           o.set_studio_mode(true);
           o.set_preview("Wide");
         },
         "22100"}}},
      {"a nested scene shows its enabled items",
       studio(),
       "11000",
       {{[](FakeObs& o) { o.cut("Nested"); }, "11000"},
        {[](FakeObs& o) { o.set_item_enabled("Nested", 2, true); }, "11001"},
        {[](FakeObs& o) { o.set_item_enabled("Nested", 1, false); }, "00001"},
        {[](FakeObs& o) { o.set_item_enabled("Wide", 2, false); }, "00001"},
        {[](FakeObs& o) { o.set_item_enabled("Nested", 1, true); }, "10001"}}},
      {"a group shows its enabled items",
       studio(),
       "11000",
       {{[](FakeObs& o) { o.cut("Stage"); }, "10010"},
        {[](FakeObs& o) { o.set_item_enabled("Band", 1, false); }, "10000"},
        {[](FakeObs& o) { o.set_item_enabled("Band", 1, true); }, "10010"},
        {[](FakeObs& o) { o.set_item_enabled("Stage", 1, false); }, "10000"}}},
      {"a disabled item shows nothing",
       studio(),
       "11000",
       {{[](FakeObs& o) { o.set_item_enabled("Wide", 2, false); }, "10000"},
        {[](FakeObs& o) { o.set_item_enabled("Wide", 2, true); }, "11000"}}},
      {"a transition: both scenes on air until it ends",
       studio(),
       "11000",
       {{[](FakeObs& o) { o.start_transition("Close"); }, "11100"},
        {[](FakeObs& o) { o.end_transition(); }, "00100"}}},
      {"a transition in studio mode, which swaps program and preview",
       studio(true),
       "11200",
       {{[](FakeObs& o) { o.start_transition("Close"); }, "11100"},
        {[](FakeObs& o) { o.end_transition(); }, "22100"}}},
      {"a transition OBS reports after the cut",
       studio(),
       "11000",
       {{[](FakeObs& o) {
           // OBS's own state moves first: the link asks for it when the transition starts.
           FakeObs::Model close = studio();
           close.program = "Close";
           o.load(close);
           o.send_event("CurrentProgramSceneChanged", {{"sceneName", "Close"}});
         },
         "00100"},
        {[](FakeObs& o) {
           o.send_event("SceneTransitionStarted", {{"transitionName", "Fade"}});
         },
         "11100"},
        {[](FakeObs& o) {
           o.send_event("SceneTransitionEnded", {{"transitionName", "Fade"}});
         },
         "00100"}}},
      {"scenes that hold each other, or themselves, are each read once",
       {{"Camera 1", "Camera 2"},
        {
            {"A", {{"Camera 1"}, {"B"}}},
            {"B", {{"A"}, {"Camera 2"}}},
            {"Self", {{"Self"}, {"Camera 2"}}},
        },
        "A",
        "",
        false},
       "11",
       {{[](FakeObs& o) { o.cut("Self"); }, "01"},
        {[](FakeObs& o) { o.cut("B"); }, "11"},
        {[](FakeObs& o) { o.set_item_enabled("B", 2, false); }, "10"},
        {[](FakeObs& o) { o.set_item_enabled("A", 2, false); }, "10"},
        {[](FakeObs& o) { o.set_item_enabled("B", 1, false); }, "00"},
        {[](FakeObs& o) { o.cut("Self"); }, "01"}}},
      {"items added and removed",
       studio(),
       "11000",
       {{[](FakeObs& o) { o.add_item("Wide", "Camera 4"); }, "11010"},
        {[](FakeObs& o) { o.remove_item("Wide", 1); }, "01010"},
        {[](FakeObs& o) { o.add_item("Wide", "Close", false); }, "01010"},
        {[](FakeObs& o) { o.set_item_enabled("Wide", 4, true); }, "01110"}}},
      {"inputs added and removed",
       studio(),
       "11000",
       {{[](FakeObs& o) { o.add_input("Camera 5"); }, "110000"},
        {[](FakeObs& o) { o.remove_input("Camera 2"); }, "10000"},
        {[](FakeObs& o) { o.add_item("Wide", "Camera 5"); }, "10001"}}},
      {"another scene collection",
       studio(),
       "11000",
       {{[](FakeObs& o) {
           o.load({{"Solo"}, {{"Only", {{"Solo"}}}}, "Only", "", false});
           o.send_event("CurrentSceneCollectionChanged", {{"sceneCollectionName", "Other"}});
         },
         "1"}}},
  };
  for (const TallyCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeObs obs;
    obs.load(c.model);
    SwitcherEvents events;
    ObsConnection connection(events.callbacks());
    connection.connect(obs.address());
    std::vector<std::string> expected{c.first};
    ASSERT_TRUE(events.wait_for("tally"));
    // A step whose tally is the same as before gives none: the next step's shows it was taken.
    for (const Step& step : c.steps) {
      step.change(obs);
      if (step.tally != expected.back()) {
        expected.push_back(step.tally);
        ASSERT_TRUE(events.wait_for("tally", expected.size())) << "waiting for " << step.tally;
      }
    }
    // Nothing in between: no tally from a half-read state.
    EXPECT_EQ(events.tallies(), expected);
    EXPECT_EQ(events.count("disconnected") + events.count("error"), 0u);
  }
}

// The reader alone, its clock set by the test: OBS's events as the test
// sends them, each request answered at once, in order, from `program` and
// `scenes` (by default three, one camera each), every tally it gives kept,
// and what it asked and was given logged in order.
// A scene as ReaderByHand's OBS holds it: its items' sources, and whether each is shown.
struct HandItem {
  std::string source;
  bool enabled = true;
};
using HandScenes = std::vector<std::pair<std::string, std::vector<HandItem>>>;  // OBS's order

HandScenes three_scenes() {
  return {{"One", {{"Cam 1"}}}, {"Two", {{"Cam 2"}}}, {"Three", {{"Cam 3"}}}};
}

class ReaderByHand {
 public:
  using Item = HandItem;
  using Scenes = HandScenes;

  explicit ReaderByHand(Scenes model = three_scenes()) : scenes(std::move(model)) {
    take({{"op", 0}, {"d", {{"obsWebSocketVersion", "5.0.0"}, {"rpcVersion", 1}}}});
    take({{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}});
  }
  // An event at `ms` milliseconds from the start, OBS's program scene then being `scene`.
  void event(int ms, const std::string& type, const std::string& scene) {
    program = scene;
    json data = json::object();
    if (type == "CurrentProgramSceneChanged") data["sceneName"] = scene;
    event_with(ms, type, data);
  }
  void event_with(int ms, const std::string& type, const json& data) {
    at_ = start_ + std::chrono::milliseconds(ms);
    take({{"op", 5}, {"d", {{"eventType", type}, {"eventIntent", 4}, {"eventData", data}}}});
  }
  // The requests for items logged since `from`: "GetSceneItemList One", ...
  std::vector<std::string> items_asked(std::size_t from = 0) const {
    std::vector<std::string> asked;
    for (std::size_t i = from; i < log.size(); ++i) {
      if (log[i].starts_with("ask Get") && log[i].find("ItemList") != std::string::npos)
        asked.push_back(log[i].substr(4));
    }
    return asked;
  }
  std::vector<Item>& items_of(const std::string& scene) {
    for (auto& [name, items] : scenes) {
      if (name == scene) return items;
    }
    throw std::invalid_argument("no scene " + scene);
  }

  std::string program = "One";
  Scenes scenes;
  std::vector<std::string> tallies;
  std::vector<std::string> log;  // "ask TYPE [SCENE]", "answer TYPE [SCENE]", "tally T"

 private:
  void take(const json& message) {
    // Each message with what the log calls it, when it is an answer.
    std::deque<std::pair<json, std::string>> queue{{message, ""}};
    while (!queue.empty()) {
      const auto [m, answering] = std::move(queue.front());
      queue.pop_front();
      if (!answering.empty()) log.push_back("answer " + answering);
      const auto out = reader_.take(m.dump(), at_);
      if (out.tally) {
        tallies.push_back(*out.tally);
        log.push_back("tally " + *out.tally);
      }
      for (const std::string& text : out.send) {
        const json request = json::parse(text);
        if (request["op"] != 6) continue;
        log.push_back("ask " + describe(request["d"]));
        queue.emplace_back(answer(request["d"]), describe(request["d"]));
      }
    }
  }
  static std::string describe(const json& d) {
    std::string text = d["requestType"];
    if (d.contains("requestData")) text += " " + d["requestData"]["sceneName"].get<std::string>();
    return text;
  }
  json answer(const json& request) const {
    const std::string type = request["requestType"];
    json data;
    if (type == "GetInputList") {
      data["inputs"] = json::array();
      for (const char* name : {"Cam 1", "Cam 2", "Cam 3"})
        data["inputs"].push_back({{"inputName", name}});
    } else if (type == "GetSceneList") {
      data = {{"currentProgramSceneName", program},
              {"currentPreviewSceneName", nullptr},
              {"scenes", json::array()}};
      for (const auto& [name, items] : scenes)
        data["scenes"].push_back({{"sceneName", name}});
    } else {
      const std::string scene = request["requestData"]["sceneName"];
      data["sceneItems"] = json::array();
      for (const auto& [name, items] : scenes) {
        if (name != scene) continue;
        std::int64_t id = 1;
        for (const Item& item : items) {
          data["sceneItems"].push_back({{"sourceName", item.source},
                                        {"sourceType", "OBS_SOURCE_TYPE_INPUT"},
                                        {"sceneItemEnabled", item.enabled},
                                        {"sceneItemId", id++}});
        }
      }
    }
    return {{"op", 7},
            {"d",
             {{"requestType", type},
              {"requestId", request["requestId"]},
              {"requestStatus", {{"result", true}, {"code", 100}}},
              {"responseData", data}}}};
  }
  ObsMessageReader reader_;
  const ObsMessageReader::Clock::time_point start_ = ObsMessageReader::Clock::now();
  ObsMessageReader::Clock::time_point at_ = start_;
};

// During a transition the scene going out and the one coming in are both on
// program, in whichever order OBS announces the switch; a program change
// further back is a switch of its own, whose scene is off.
TEST(ObsReader, ATransitionCountsTheScenesOfItsOwnSwitchOnly) {
  struct Case {
    const char* name;
    std::vector<std::tuple<int, const char*, const char*>> events;  // ms, event, program then
    std::vector<std::string> tallies;
  };
  const Case cases[] = {
      {"the change announced after the transition ended",
       {{0, "SceneTransitionStarted", "Two"},
        {300, "SceneTransitionEnded", "Two"},
        {310, "CurrentProgramSceneChanged", "Two"},
        {20'000, "SceneTransitionStarted", "Three"},
        {20'300, "SceneTransitionEnded", "Three"},
        {20'310, "CurrentProgramSceneChanged", "Three"}},
       {"100", "110", "010", "011", "001"}},
      {"the change announced first",
       {{0, "CurrentProgramSceneChanged", "Two"},
        {5, "SceneTransitionStarted", "Two"},
        {300, "SceneTransitionEnded", "Two"}},
       {"100", "010", "110", "010"}},
      {"a change without a transition, then one much later",
       {{0, "CurrentProgramSceneChanged", "Two"},
        {20'000, "SceneTransitionStarted", "Three"},
        {20'300, "SceneTransitionEnded", "Three"}},
       {"100", "010", "011", "001"}},
      // OBS does not say a transition ended when another interrupts it.
      {"a transition interrupted by a switch announced change first",
       {{0, "SceneTransitionStarted", "Two"},
        {400, "CurrentProgramSceneChanged", "Three"},
        {405, "SceneTransitionStarted", "Three"},
        {700, "SceneTransitionEnded", "Three"}},
       {"100", "110", "111", "011", "001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderByHand obs;
    for (const auto& [ms, type, program] : c.events)
      obs.event(ms, type, program);
    EXPECT_EQ(obs.tallies, c.tallies);
  }
}

// The items of every scene OBS lists are read once linked, the scene on
// air's first and without waiting for the others, so a cut to any of them
// gives its tally at once, with no request.
TEST(ObsReader, ACutToACachedSceneGivesItsTallyWithoutARequest) {
  ReaderByHand obs;
  const std::vector<std::string> first = {"ask GetInputList",
                                          "ask GetSceneList",
                                          "answer GetInputList",
                                          "answer GetSceneList",
                                          "ask GetSceneItemList One",
                                          "ask GetSceneItemList Two",
                                          "ask GetSceneItemList Three",
                                          "answer GetSceneItemList One",
                                          "tally 100"};
  ASSERT_GE(obs.log.size(), first.size());
  EXPECT_EQ(std::vector(obs.log.begin(), obs.log.begin() + first.size()), first);
  EXPECT_EQ(obs.items_asked(),
            (std::vector<std::string>{"GetSceneItemList One", "GetSceneItemList Two",
                                      "GetSceneItemList Three"}));
  const std::size_t linked = obs.log.size();
  obs.event(10, "CurrentProgramSceneChanged", "Two");
  obs.event(20, "CurrentProgramSceneChanged", "Three");
  obs.event(30, "CurrentProgramSceneChanged", "One");
  EXPECT_EQ(std::vector(obs.log.begin() + linked, obs.log.end()),
            (std::vector<std::string>{"tally 010", "tally 001", "tally 100"}));
}

// What changes in a scene off air is followed there, so the cut to it
// gives the scene as it is now.
TEST(ObsReader, ItemChangesInAnOffAirSceneAreFollowed) {
  ReaderByHand obs;
  const auto changed = [&](const std::string& type, const std::string& scene, bool enabled) {
    obs.event_with(5, type,
                   json{{"sceneName", scene}, {"sceneItemId", 1}, {"sceneItemEnabled", enabled}});
  };
  std::size_t from = obs.log.size();
  obs.items_of("Two")[0].enabled = false;
  changed("SceneItemEnableStateChanged", "Two", false);
  EXPECT_TRUE(obs.items_asked(from).empty()) << "the event says it all";
  obs.items_of("Three").push_back({"Cam 1"});
  changed("SceneItemCreated", "Three", true);
  EXPECT_EQ(obs.items_asked(from), std::vector<std::string>{"GetSceneItemList Three"});
  EXPECT_EQ(obs.tallies, std::vector<std::string>{"100"});

  from = obs.log.size();
  obs.event(10, "CurrentProgramSceneChanged", "Two");
  obs.event(20, "CurrentProgramSceneChanged", "Three");
  EXPECT_EQ(obs.tallies, (std::vector<std::string>{"100", "000", "101"}));
  EXPECT_TRUE(obs.items_asked(from).empty());

  // A scene OBS adds is read as well, one it removes forgotten.
  obs.scenes.push_back({"Four", {{"Cam 2"}}});
  obs.event_with(30, "SceneCreated", json{{"sceneName", "Four"}, {"isGroup", false}});
  EXPECT_EQ(obs.items_asked(from), std::vector<std::string>{"GetSceneItemList Four"});
  from = obs.log.size();
  obs.event(40, "CurrentProgramSceneChanged", "Four");
  EXPECT_EQ(obs.tallies.back(), "010");
  EXPECT_TRUE(obs.items_asked(from).empty());
}

// A collection past the bounds still links and follows: what is off air is
// kept only while it fits, and the rest is read when it comes on air.
TEST(ObsReader, ACollectionPastTheBoundsIsReadOnDemand) {
  enum class Read { no, yes, either };  // its items asked for as it comes on air
  struct Cut {
    std::string scene;
    std::string tally;
    Read read = Read::no;
  };
  struct Case {
    const char* name;
    ReaderByHand::Scenes scenes;
    std::vector<Cut> cuts;
  };
  ReaderByHand::Scenes many{{"One", {{"Cam 1"}}}};
  for (std::size_t i = 1; i < ObsMessageReader::MAX_SCENES + 10; ++i)
    many.push_back({"Scene " + std::to_string(i), {{"Cam 2"}}});
  const std::vector<ReaderByHand::Item> big(ObsMessageReader::MAX_ITEMS * 3 / 5, {"Cam 2"});
  const Case cases[] = {
      {"more scenes than it keeps",
       many,
       // Room for the scene read last is made from another off air.
       {{"Scene 1", "010"}, {many.back().first, "010", Read::yes}, {"One", "100", Read::either}}},
      {"more items than it keeps",
       {{"One", {{"Cam 1"}}}, {"Big", big}, {"Bigger", big}},
       {{"Big", "010"},
        {"Bigger", "010", Read::yes},
        {"One", "100", Read::either},
        {"Big", "010", Read::yes}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ReaderByHand> obs;
    ASSERT_NO_THROW(obs.emplace(c.scenes));
    EXPECT_EQ(obs->tallies, std::vector<std::string>{"100"});
    EXPECT_LE(obs->items_asked().size(), ObsMessageReader::MAX_SCENES);
    int ms = 0;
    for (const Cut& cut : c.cuts) {
      SCOPED_TRACE(cut.scene);
      const std::size_t from = obs->log.size();
      ASSERT_NO_THROW(obs->event(ms += 10, "CurrentProgramSceneChanged", cut.scene));
      EXPECT_EQ(obs->tallies.back(), cut.tally);
      const auto asked = obs->items_asked(from);
      if (cut.read == Read::yes) {
        EXPECT_EQ(asked, std::vector<std::string>{"GetSceneItemList " + cut.scene});
      } else if (cut.read == Read::no) {
        EXPECT_TRUE(asked.empty());
      }
    }
  }
}

TEST_F(ObsLink, AnAnswerOlderThanAnEventDoesNotUndoIt) {
  link();
  obs.hold_answers(true);
  obs.set_studio_mode(true);  // the link asks for the preview scene: program Wide, preview Wide
  ASSERT_TRUE(obs.wait_for_request("GetSceneList", 2));
  obs.cut("Close");  // after the answer was made, before it is sent
  obs.hold_answers(false);
  EXPECT_EQ(next_tally(), "22100");
  ASSERT_TRUE(obs.wait_for_request("GetSceneList", 3));
  obs.cut("Stage");
  EXPECT_EQ(next_tally(), "12010");
  EXPECT_EQ(events.tallies(), (std::vector<std::string>{"11000", "22100", "12010"}));
}

TEST_F(ObsLink, HandsOnTheInputsNamesWhenTheyChange) {
  link();
  ASSERT_TRUE(names.wait_for(1));
  EXPECT_EQ(names.lists().back(), studio().inputs);
  obs.rename_input("Camera 2", "Camera B");
  ASSERT_TRUE(names.wait_for(2));
  EXPECT_EQ(names.lists().back(),
            (std::vector<std::string>{"Camera 1", "Camera B", "Camera 3", "Camera 4", "Media"}));
  // The renamed input is still on program: the items the link holds follow the new name.
  obs.set_item_enabled("Wide", 1, false);
  EXPECT_EQ(next_tally(), "01000");
  obs.add_input("Camera 5");
  ASSERT_TRUE(names.wait_for(3));
  EXPECT_EQ(names.lists().back().back(), "Camera 5");
  EXPECT_EQ(next_tally(), "010000");
  EXPECT_EQ(names.lists().size(), 3u);
}

// Every text a test saw: what went to standard output and what each callback said.
std::string everything_said(const test::StdoutCapture& capture, const SwitcherEvents& events) {
  std::string said = capture.text();
  for (const auto& e : events.events())
    said += "\n" + e.text;
  return said;
}

// How a link attempt fails, and the operator's words for it; the password
// each attempt was given is nowhere in them, nor in any line written.
TEST(ObsConnect, FailedAttemptsSayWhy) {
  peers::RefusingAddress refusing(ObsConnection::DEFAULT_PORT);
  peers::SilentAddress stalling(ObsConnection::DEFAULT_PORT);
  FakeObs guarded({.password = "geheim wört"});
  FakeObs older_hello({.rpc_version = 0});
  FakeObs newer({.rpc_version = 2, .min_rpc_version = 2});
  // obs-websocket 4 (OBS before 28) takes the upgrade without the subprotocol.
  FakeObs websocket_4({.echo_subprotocol = false});
  FakeObs mute;
  mute.set_silent(true);
  FakeObs quit;
  quit.refuse();
  // Reads the upgrade request, then closes: no WebSocket at all.
  peers::FakeTcpServer closing(
      0, {}, [](peers::FakeTcpServer::Client& c, std::string_view) { c.close(); });
  struct Case {
    const char* name;
    std::string address;
    std::string password;
    std::string cause;
  };
  const std::string prefix = "Failed to connect to OBS at ";
  const std::string older =
      "OBS speaks an older protocol; Vantrel needs obs-websocket 5 (OBS Studio 28 or later)";
  const Case cases[] = {
      {"refused", refusing.address(), "pw refused",
       "Connection refused - check the address, and that OBS's WebSocket server is on"},
      {"refused by an OBS that quit", quit.address(), "pw quit",
       "Connection refused - check the address, and that OBS's WebSocket server is on"},
      {"closed before any greeting", closing.address() + ":" + std::to_string(closing.port()),
       "pw closed", "OBS closed the link"},
      {"wrong password", guarded.address(), "geheim wort", "Wrong OBS password"},
      {"no password", guarded.address(), "", "OBS asks for a password"},
      {"a Hello naming an older RPC version", older_hello.address(), "pw older", older},
      {"a version it no longer takes", newer.address(), "pw newer",
       "OBS does not speak the protocol version Vantrel asked for (obs-websocket 5, RPC version "
       "1)"},
      {"an upgrade without the subprotocol, as obs-websocket 4 answers", websocket_4.address(),
       "pw subprotocol", older},
      {"a port out of range", "127.0.0.1:65536", "pw port",
       "The port must be a number from 1 to 65535"},
      {"no greeting", mute.address(), "pw mute", "Connection timed out"},
      {"no answer at all", stalling.address(), "pw stalling", "Connection timed out"},
  };
  test::StdoutCapture capture;
  std::vector<SwitcherEvents> events(std::size(cases));
  std::vector<std::unique_ptr<ObsConnection>> links;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto options = std::make_shared<LinkOptions>();
    options->password.set(cases[i].password);
    links.push_back(std::make_unique<ObsConnection>(events[i].callbacks(), options));
    links.back()->connect(cases[i].address);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(events[i].wait_for("error", 1, 10s));
    const auto recorded = events[i].events();
    ASSERT_EQ(recorded.size(), 1u);
    const std::string shown =
        c.address.find(':') == std::string::npos ? c.address + ":4455" : c.address;
    EXPECT_EQ(recorded[0].text, prefix + shown + "\n" + c.cause);
    EXPECT_NE(recorded[0].thread, std::this_thread::get_id());
    EXPECT_FALSE(links[i]->connected());
  }
  // Every link has ended by now, so all that each could say has been said.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (!cases[i].password.empty()) {
      EXPECT_EQ(everything_said(capture, events[i]).find(cases[i].password), std::string::npos);
    }
  }
  EXPECT_EQ(guarded.identified_count(), 0u);
  EXPECT_EQ(guarded.close_codes(), std::vector<int>{FakeObs::AUTHENTICATION_FAILED});
}

// The right password links; it goes to OBS only as the challenge's answer,
// and nowhere else, up to the link's end.
TEST(ObsConnect, TheRightPasswordLinks) {
  const std::string PASSWORD = "geheim wört";
  test::StdoutCapture capture;
  FakeObs obs({.password = PASSWORD});
  obs.load(studio());
  SwitcherEvents events;
  auto options = std::make_shared<LinkOptions>();
  options->password.set(PASSWORD);
  ObsConnection connection(events.callbacks(), options);
  connection.connect(obs.address());
  ASSERT_TRUE(events.wait_for("tally"));
  EXPECT_EQ(events.tallies(), std::vector<std::string>{"11000"});
  EXPECT_TRUE(json::parse(obs.received().front().text)["d"].contains("authentication"));
  obs.close_clients(1001, "OBS is exiting");
  ASSERT_TRUE(events.wait_for("disconnected"));
  EXPECT_EQ(everything_said(capture, events).find(PASSWORD), std::string::npos);
  for (const auto& m : obs.received())
    EXPECT_EQ(m.text.find(PASSWORD), std::string::npos) << m.text;
}

TEST(ObsConnect, AnAddressWithoutAPortUses4455) {
  FakeObs obs({.port = ObsConnection::DEFAULT_PORT});
  SwitcherEvents events;
  ObsConnection connection(events.callbacks());
  connection.connect(obs.host());
  ASSERT_TRUE(events.wait_for("tally"));
  EXPECT_EQ(events.tallies(), std::vector<std::string>{"1"});
}

TEST(ObsConnect, AddressesSplitIntoHostAndPort) {
  using Split = std::optional<std::pair<std::string, std::uint16_t>>;
  EXPECT_EQ(ObsConnection::split_address("obs.local"), Split({"obs.local", 4455}));
  EXPECT_EQ(ObsConnection::split_address("10.0.0.5:4456"), Split({"10.0.0.5", 4456}));
  for (const char* bad : {"host:", "host:0", "host:65536", "host:44a", "host:-1", "host: 1"})
    EXPECT_EQ(ObsConnection::split_address(bad), std::nullopt) << bad;
}

TEST_F(ObsLink, DisconnectReportsOnceOnTheCallersThread) {
  link();
  connection.disconnect();
  EXPECT_FALSE(connection.connected());
  ASSERT_EQ(events.count("disconnected"), 1u);
  EXPECT_EQ(events.count("error"), 0u);
  EXPECT_EQ(events.events().back().thread, std::this_thread::get_id());
  EXPECT_TRUE(obs.wait_for_clients_gone());
  connection.disconnect();
  EXPECT_EQ(events.count("disconnected"), 1u);
}

TEST_F(ObsLink, CleanupAndDroppingReleaseWithoutAWord) {
  link();
  connection.cleanup();
  EXPECT_TRUE(obs.wait_for_clients_gone());
  EXPECT_FALSE(connection.connected());

  SwitcherEvents dropped_events;
  auto dropped = std::make_unique<ObsConnection>(dropped_events.callbacks());
  dropped->connect(obs.address());
  ASSERT_TRUE(dropped_events.wait_for("tally"));
  dropped.reset();
  EXPECT_TRUE(obs.wait_for_clients_gone());
  EXPECT_EQ(events.count("disconnected") + dropped_events.count("disconnected"), 0u);
  EXPECT_EQ(events.count("error") + dropped_events.count("error"), 0u);
}

TEST(ObsConnect, AnAttemptAbandonedReportsNothing) {
  peers::SilentAddress stalling(ObsConnection::DEFAULT_PORT);
  SwitcherEvents events, witness_events;
  ObsConnection connection(events.callbacks());
  connection.connect(stalling.address());
  connection.disconnect();
  // A second attempt, started later, times out after the first would have.
  ObsConnection witness(witness_events.callbacks());
  witness.connect(stalling.address());
  ASSERT_TRUE(witness_events.wait_for("error", 1, 10s));
  EXPECT_TRUE(events.events().empty());
}

// What a hostile or broken OBS sends once linked, and what it does to the
// link: passed by, or the end of the link, which tells the operator why and
// then that it ended; what OBS itself ended leaves no diagnostic line.
TEST(ObsHostile, EndsOnlyItsOwnLinkOrIsPassedBy) {
  enum class Outcome { passed_by, ends_quietly, ends_with_line };
  struct Case {
    const char* name;
    std::function<void(FakeObs&)> send;
    Outcome outcome;
    std::string cause;  // of the end, when known in full; the line says it too
  };
  const std::string unasked_answer =
      json{{"op", 7},
           {"d",
            {{"requestType", "GetSceneList"},
             {"requestId", "999"},
             {"requestStatus", {{"result", true}, {"code", 100}}},
             {"responseData",
              {{"currentProgramSceneName", "Close"}, {"currentPreviewSceneName", nullptr}}}}}}
          .dump();
  const Case cases[] = {
      {"text that is not JSON", [](FakeObs& o) { o.send_text("{op: 5"); }, Outcome::ends_with_line,
       "OBS sent text that is not JSON"},
      {"nested too deep", [](FakeObs& o) { o.send_text(std::string(100, '[')); },
       Outcome::ends_with_line, "OBS sent a message nested more than 64 deep"},
      {"a message over the limit",
       [](FakeObs& o) { o.send_text(std::string(ObsConnection::MAX_MESSAGE + 1, ' ')); },
       Outcome::ends_with_line, "OBS sent a message over 1048576 bytes"},
      {"a binary message", [](FakeObs& o) { o.send_binary(R"({"op":5,"d":{}})"); },
       Outcome::ends_with_line, "OBS sent a binary message; Vantrel asked for JSON"},
      {"text that is not UTF-8", [](FakeObs& o) { o.send_text("\"\xff\""); },
       Outcome::ends_with_line, ""},
      {"bytes outside WebSocket's framing", [](FakeObs& o) { o.send_raw("\x0f\x05garbage"); },
       Outcome::ends_with_line, ""},
      {"OBS closing", [](FakeObs& o) { o.close_clients(1001, "OBS is exiting"); },
       Outcome::ends_quietly, "OBS closed the link (code 1001: OBS is exiting)"},
      {"the link dropped", [](FakeObs& o) { o.drop_clients(); }, Outcome::ends_quietly,
       "OBS closed the link"},
      {"an unknown op", [](FakeObs& o) { o.send_text(R"({"op":99,"d":{}})"); }, Outcome::passed_by,
       ""},
      {"JSON that is no message", [](FakeObs& o) { o.send_text("[1,2,3]"); }, Outcome::passed_by,
       ""},
      {"an answer to a request never made", [&](FakeObs& o) { o.send_text(unasked_answer); },
       Outcome::passed_by, ""},
      {"an unknown event",
       [](FakeObs& o) {
         o.send_event("VendorEvent", {{"vendorName", "x"}});
       },
       Outcome::passed_by, ""},
      {"an event with fields of the wrong types",
       [](FakeObs& o) {
         o.send_event("CurrentProgramSceneChanged", {{"sceneName", 5}});
       },
       Outcome::passed_by, ""},
      {"a second Hello", [](FakeObs& o) { o.send_text(R"({"op":0,"d":{"rpcVersion":0}})"); },
       Outcome::passed_by, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::StdoutCapture capture;
    FakeObs obs;
    obs.load(studio());
    SwitcherEvents events;
    ObsConnection connection(events.callbacks());
    connection.connect(obs.address());
    ASSERT_TRUE(events.wait_for("tally"));
    // Nothing more on its way to OBS, so a dropped link is its end of stream.
    ASSERT_TRUE(obs.wait_for_items_asked(scenes_kept(studio())));
    c.send(obs);
    if (c.outcome == Outcome::passed_by) {
      // Still following: the next cut is the next tally.
      obs.cut("Stage");
      ASSERT_TRUE(events.wait_for("tally", 2));
      EXPECT_EQ(events.tallies(), (std::vector<std::string>{"11000", "10010"}));
      EXPECT_TRUE(connection.connected());
      EXPECT_TRUE(obs_lines(capture).empty());
      EXPECT_EQ(events.count("disconnected") + events.count("error"), 0u);
      continue;
    }
    ASSERT_TRUE(events.wait_for("disconnected"));
    EXPECT_FALSE(connection.connected());
    EXPECT_TRUE(obs.wait_for_clients_gone());
    const auto recorded = events.events();
    ASSERT_EQ(recorded.size(), 4u);  // connected, tally, then the end
    EXPECT_EQ(recorded[2].kind, "error");
    EXPECT_EQ(recorded[3].kind, "disconnected");
    const std::string prefix = "Failed to connect to OBS at " + obs.address() + "\n";
    ASSERT_TRUE(recorded[2].text.starts_with(prefix)) << recorded[2].text;
    const std::string cause = recorded[2].text.substr(prefix.size());
    if (!c.cause.empty()) {
      EXPECT_EQ(cause, c.cause);
    }
    EXPECT_FALSE(cause.empty());
    for (const auto& e : recorded)
      EXPECT_NE(e.thread, std::this_thread::get_id());
    const auto lines = obs_lines(capture);
    if (c.outcome == Outcome::ends_quietly) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{"OBS link error: " + cause});
    }
  }
}

TEST_F(ObsLink, AnEndlessFloodOfEventsAsksForEachThingOnceAtATime) {
  link();
  struct Flood {
    const char* name;
    json event;
    std::string request;  // what it makes the link ask again
  };
  const Flood floods[] = {
      {"items of the program scene",
       {{"eventType", "SceneItemCreated"}, {"eventData", {{"sceneName", "Wide"}}}},
       "GetSceneItemList"},
      {"inputs",
       {{"eventType", "InputCreated"}, {"eventData", {{"inputName", "X"}}}},
       "GetInputList"},
  };
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.name);
    const auto count = [&](const std::string& type) {
      return std::ranges::count(obs.requests(), type);
    };
    const std::size_t before = obs.requests().size();
    const auto asked = count(f.request);
    const auto scene_lists = count("GetSceneList");
    const std::size_t sent = obs.flood_sent();
    obs.hold_answers(true);
    obs.flood(f.event);
    ASSERT_TRUE(obs.wait_for_flood(sent + 5'000, 60s));
    obs.flood(std::nullopt);
    // The link asks for the scenes again: once that request is here, it has
    // read every event before it.
    obs.send_event("StudioModeStateChanged", {{"studioModeEnabled", true}});
    ASSERT_TRUE(obs.wait_for_request("GetSceneList", scene_lists + 1));
    // One request for the whole flood, its answer held back.
    EXPECT_EQ(count(f.request), asked + 1);
    EXPECT_EQ(obs.requests().size(), before + 2);
    obs.hold_answers(false);
    // That answer is older than the events after it: asked once more.
    ASSERT_TRUE(obs.wait_for_request(f.request, asked + 2));
    EXPECT_TRUE(connection.connected());
  }
  obs.cut("Close");
  EXPECT_EQ(next_tally(), "00100");
}

TEST_F(ObsLink, KeepAliveSwitchedOnNoticesAnOBSThatStoppedAnswering) {
  link();
  obs.set_silent(true);
  options->keepalive = true;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(events.wait_for("disconnected", 1, ObsConnection::KEEPALIVE_TIMEOUT + 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, ObsConnection::KEEPALIVE_TIMEOUT - 1s);
  EXPECT_EQ(obs_lines(capture),
            std::vector<std::string>{"OBS link error: OBS stopped answering (nothing for 10 s)"});
  const auto recorded = events.events();
  ASSERT_GE(recorded.size(), 2u);
  EXPECT_EQ(recorded[recorded.size() - 2].text, "Failed to connect to OBS at " + obs.address() +
                                                    "\nOBS stopped answering (nothing for 10 s)");
  EXPECT_EQ(recorded.back().kind, "disconnected");
  EXPECT_FALSE(connection.connected());
}

// An OBS with nothing to say that answers pings keeps its link: a second
// ping goes only once the first was answered, at the moment a silent OBS's
// link ends.
TEST_F(ObsLink, KeepAliveKeepsAQuietOBSThatAnswersItsPings) {
  link();
  options->keepalive = true;
  ASSERT_TRUE(obs.wait_for_pings(2, ObsConnection::KEEPALIVE_TIMEOUT + 5s));
  EXPECT_EQ(events.count("disconnected") + events.count("error"), 0u);
  // Still following.
  obs.cut("Close");
  EXPECT_EQ(next_tally(), "00100");
  EXPECT_TRUE(connection.connected());
  EXPECT_TRUE(obs_lines(capture).empty());
}

}  // namespace
}  // namespace vantrel
