// The whole relay for a long run under churn: a switcher changing at full
// speed, sixteen lights of which some are slow or dead, a second thread
// dropping and making the link every few hundred milliseconds, and the page
// changing the lights and flash mode all the while. After the last change
// every live light must show what that change requires.
//
// The suite runs a short version; VANTREL_SOAK_CHANGES sets the number of
// changes for a long one (scripts/soak.sh runs 100,000).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bridge/app.h"
#include "fake_atem.h"
#include "fake_light.h"
#include "fake_tricaster.h"
#include "fake_vmix.h"
#include "loopback.h"
#include "stdout_capture.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int INPUTS = 16;
constexpr int HEALTHY_INPUTS = 11;  // the inputs most changes are between
constexpr std::size_t BATCH = 64;

std::size_t soak_changes() {
  const char* text = std::getenv("VANTREL_SOAK_CHANGES");
  return text ? std::strtoull(text, nullptr, 10) : 3000;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Inputs count from 1.
struct Cut {
  int program, preview;
};

// One switcher of each kind behind the same two calls.
class Switcher {
 public:
  virtual ~Switcher() = default;
  virtual std::string type() const = 0;
  virtual std::string address() const = 0;
  virtual void show(Cut cut) = 0;
  // How many inputs its tally covers; those past it are never lit.
  virtual int inputs() const { return INPUTS; }
  // Waits until `count` links in all have asked to follow the switcher.
  virtual bool wait_for_followers(std::size_t count) = 0;
};

class Vmix : public Switcher {
 public:
  std::string type() const override { return "vMix"; }
  std::string address() const override { return vmix_.address(); }
  void show(Cut cut) override {
    std::string tally(INPUTS, '0');
    tally[static_cast<std::size_t>(cut.preview - 1)] = '2';
    tally[static_cast<std::size_t>(cut.program - 1)] = '1';
    vmix_.set_tally(tally);
  }
  bool wait_for_followers(std::size_t count) override {
    return vmix_.wait_for_subscriptions(count);
  }

 private:
  peers::FakeVmix vmix_;
};

class Tricaster : public Switcher {
 public:
  std::string type() const override { return "TriCaster"; }
  std::string address() const override { return tricaster_.address(); }
  int inputs() const override { return 8; }
  void show(Cut cut) override {
    // Row values count inputs from 0.
    tricaster_.set_state({"<shortcut_states><shortcut_state name=\"main_a_row\" value=\"" +
                          std::to_string(cut.program - 1) +
                          "\"/><shortcut_state name=\"main_b_row\" value=\"" +
                          std::to_string(cut.preview - 1) + "\"/></shortcut_states>"});
  }
  bool wait_for_followers(std::size_t count) override {
    return tricaster_.wait_for_subscriptions(count);
  }

 private:
  peers::FakeTricaster tricaster_;
};

class Atem : public Switcher {
 public:
  Atem() { atem_.limit_history(64); }
  std::string type() const override { return "ATEM"; }
  std::string address() const override { return atem_.address(); }
  void show(Cut cut) override {
    std::vector<std::uint8_t> tally(INPUTS, 0);
    tally[static_cast<std::size_t>(cut.preview - 1)] |= 0x02;
    tally[static_cast<std::size_t>(cut.program - 1)] |= 0x01;
    atem_.set_tally(std::move(tally));
  }
  bool wait_for_followers(std::size_t count) override {
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      const auto sessions = atem_.sessions();
      if (std::count_if(sessions.begin(), sessions.end(), [](const auto& s) {
            return s.open || s.ended;
          }) >= static_cast<std::ptrdiff_t>(count)) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  peers::FakeAtem atem_;
};

std::unique_ptr<Switcher> make_switcher(const std::string& type) {
  if (type == "vMix") return std::make_unique<Vmix>();
  if (type == "TriCaster") return std::make_unique<Tricaster>();
  return std::make_unique<Atem>();
}

// Counts what the page is told, and keeps only the last tally.
class CountingWindow : public Window {
 public:
  void notify(const Notification& n, Delivery) override {
    const std::string js = script_of(n);
    std::lock_guard lock(mutex_);
    if (js.starts_with("window.onTallyUpdate(")) {
      ++tallies_;
      last_tally_ = js;
      changed_.notify_all();
    } else if (js == "window.onConnected()") {
      ++links_;
    } else if (js.starts_with("window.onError(")) {
      ++errors_;
    }
  }
  std::vector<std::string> save_file_dialog(const std::vector<std::string>&,
                                            const std::string&) override {
    return {};
  }
  std::vector<std::string> open_file_dialog(const std::vector<std::string>&) override { return {}; }
  void quit() override {}

  // Waits until the page has been told `count` tallies in all, or `timeout`.
  void wait_for_tallies(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return tallies_ >= count; });
  }
  std::size_t tallies() {
    std::lock_guard lock(mutex_);
    return tallies_;
  }
  std::string summary() {
    std::lock_guard lock(mutex_);
    return std::to_string(tallies_) + " tallies on the page, " + std::to_string(links_) +
           " links made, " + std::to_string(errors_) + " errors";
  }
  std::string last_tally() {
    std::lock_guard lock(mutex_);
    return last_tally_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t tallies_ = 0, links_ = 0, errors_ = 0;
  std::string last_tally_;
};

struct Light {
  std::unique_ptr<peers::FakeLight> fake;  // none for a dead light
  std::string address;
  int input;
  bool green_disable;
};

class Soak : public ::testing::TestWithParam<std::string> {
 protected:
  Soak() {
    // Inputs 1-11: answering at once; 12-14: slow; 15-16: dead (refused).
    for (int input = 1; input <= INPUTS; ++input) {
      Light light{nullptr, "", input, input % 4 == 3};
      if (input <= 14) {
        light.fake = std::make_unique<peers::FakeLight>();
        light.fake->limit_history(8);
        light.address = light.fake->address();
      } else {
        dead_.push_back(std::make_unique<peers::RefusingAddress>(8080));
        light.address = dead_.back()->address() + ":8080";
      }
      lights_.push_back(std::move(light));
    }
    lights_[11].fake->set_pace(20ms);
    lights_[12].fake->set_pace(0ms, 1ms);  // the answer a byte a millisecond
    lights_[13].fake->set_pace(50ms);
  }

  // The page's list: every light, or (when `partial`) the first and last few
  // dropped and two inputs swapped, so updates meet a list that changes under them.
  Json entries(bool partial) const {
    Json list = Json::array();
    for (const auto& l : lights_) {
      int input = l.input;
      if (partial) {
        if (l.input <= 2 || l.input == 13) continue;
        if (input == 3 || input == 4) input = 7 - input;
      }
      list.push_back({{"ip", l.address},
                      {"input_num", std::to_string(input)},
                      {"green_disable", l.green_disable}});
    }
    return list;
  }

  static std::string required(const Light& l, Cut cut, int inputs) {
    if (l.input > inputs) return "off";
    if (l.input == cut.program) return "red";
    if (l.input == cut.preview) return l.green_disable ? "off" : "green";
    return "off";
  }

  // Waits until no live light has been sent anything for `quiet`.
  void settle(Clock::duration quiet, Clock::duration limit) {
    const auto start = Clock::now();
    while (Clock::now() < start + limit) {
      Clock::time_point last = start;
      for (const auto& l : lights_) {
        if (!l.fake) continue;
        const auto requests = l.fake->requests();
        if (!requests.empty()) last = std::max(last, requests.back().at);
      }
      if (Clock::now() - last >= quiet) return;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the lights were still being sent commands after the wait";
  }

  std::vector<std::unique_ptr<peers::RefusingAddress>> dead_;
  std::vector<Light> lights_;
};

TEST_P(Soak, EveryLiveLightEndsInTheStateOfTheLastChange) {
  const std::size_t changes = soak_changes();
  const auto switcher = make_switcher(GetParam());
  CountingWindow window;
  auto window_ref = std::make_shared<WindowRef>();
  window_ref->open(&window);
  auto api = std::make_shared<Api>(window_ref);
  std::mt19937 random(20261217);

  // Most cuts are between the prompt lights; now and then one takes in the
  // slow and dead ones, whose every command costs far more.
  const auto next_cut = [&random] {
    const bool wide = random() % 200 == 0;
    std::uniform_int_distribution<int> pick(1, wide ? INPUTS : HEALTHY_INPUTS);
    const int program = pick(random);
    int preview = pick(random);
    while (preview == program)
      preview = pick(random);
    return Cut{program, preview};
  };

  long rss_start = 0, rss_tenth = 0, rss_half = 0, rss_end = 0;
  Cut last{1, 2};
  const auto started = Clock::now();
  {
    // The diagnostic lines (one per command) go to VANTREL_SOAK_LOG, or nowhere.
    const char* log = std::getenv("VANTREL_SOAK_LOG");
    test::StdoutRedirect quiet(log ? log : "");
    api->set_tally_lights(entries(false));
    ASSERT_EQ(api->connect(switcher->type(), switcher->address())["success"], true);
    ASSERT_TRUE(switcher->wait_for_followers(1));
    std::atomic<bool> running{true};

    std::thread churn([&] {
      std::mt19937 r(1);
      while (running) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + r() % 300));
        api->disconnect();
        std::this_thread::sleep_for(std::chrono::milliseconds(r() % 20));
        api->connect(switcher->type(), switcher->address());
      }
    });
    std::thread page([&] {
      for (int i = 0; running; ++i) {
        std::this_thread::sleep_for(50ms);
        api->set_tally_lights(entries(i % 2 == 0));
        api->set_flash_mode(i % 3 == 0);
      }
    });

    rss_start = rss_kib();
    std::size_t batch_start = 0;
    for (std::size_t i = 0; i < changes; ++i) {
      if (i == changes / 10) rss_tenth = rss_kib();
      if (i == changes / 2) rss_half = rss_kib();
      // Changes go out in batches at full speed; before the next, the relay
      // must have taken half of this one, so it always has a backlog and the
      // run lasts as long as the relay takes. The wait gives up soon: what a
      // dropped link or an unchanged tally swallowed never reaches the page.
      if (i % BATCH == 0) {
        window.wait_for_tallies(batch_start + BATCH / 2, 50ms);
        batch_start = window.tallies();
      }
      last = next_cut();
      switcher->show(last);
    }
    running = false;
    churn.join();
    page.join();

    // The last change, on a link that stays up, to the whole list.
    api->set_tally_lights(entries(false));
    api->set_flash_mode(false);
    if (api->get_status()["connected"] != true) {
      api->disconnect();
      api->connect(switcher->type(), switcher->address());
    }
    Cut final_cut = next_cut();
    while (final_cut.program == last.program && final_cut.preview == last.preview)
      final_cut = next_cut();
    last = final_cut;
    switcher->show(last);
    // Quiet for longer than any gap within a flash: every flash under way
    // has ended, and any command still in flight has landed.
    settle(3s, 60s);
    rss_end = rss_kib();
    EXPECT_EQ(api->get_status()["connected"], true);
    api->disconnect();
  }
  std::printf(
      "%s: %zu changes in %.1f s, %s; RSS %ld KiB at start, %ld after a tenth, %ld at half, "
      "%ld at end\n",
      switcher->type().c_str(), changes,
      std::chrono::duration<double>(Clock::now() - started).count(), window.summary().c_str(),
      rss_start, rss_tenth, rss_half, rss_end);
  // A flash at a dead light may still report; the window goes with this test.
  window_ref->close();

  for (const auto& l : lights_) {
    if (!l.fake) continue;
    const auto states = l.fake->states();
    ASSERT_FALSE(states.empty()) << "input " << l.input;
    EXPECT_EQ(states.back(), required(l, last, switcher->inputs()))
        << "input " << l.input << " (" << l.address << ") after program " << last.program
        << ", preview " << last.preview << "; the page was last told " << window.last_tally();
  }
}

INSTANTIATE_TEST_SUITE_P(Switchers, Soak, ::testing::Values("vMix", "TriCaster", "ATEM"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vantrel
