// Cut to light: the time from a fake vMix writing a "TALLY OK" line to the
// last of N lights receiving its command, through the whole relay (vMix link,
// bridge, tally mapping, HTTP, the page's notifications queued as the window
// queues them), against the floor of the same number of bare HTTP POSTs to
// the same fake lights. Then the same to 8 lights from each other switcher's
// fake: a TriCaster's state line, an ATEM's tally (which its link polls
// for), a cut on OBS. Everything runs on loopback.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/app.h"
#include "bridge/script_queue.h"
#include "fake_atem.h"
#include "fake_light.h"
#include "fake_obs.h"
#include "fake_tricaster.h"
#include "fake_vmix.h"
#include "light_timing.h"
#include "platform/http_client.h"
#include "rows.h"
#include "stdout_capture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vantrel::Json;
using vantrel::bench::Figures;
using vantrel::bench::figures;
using vantrel::bench::last_arrival;

constexpr int ROUNDS = 300;
constexpr int SWITCHER_LIGHTS = 8;
const char* const TALLIES[] = {"1", "2", "0"};  // every light changes at every cut
const char* const STATES[] = {"red", "green", "off"};

// A switcher's fake as the relay follows it, every light on its input 1.
struct Source {
  std::string type = {}, address = {};  // as the page names it, and links to it
  std::function<bool()> ready = {};     // after the connect: whether the link follows
  std::function<void(int)> show = {};   // round's change, with which every light changes
  bool tells_a_new_link = false;        // the lights get a first command from linking alone
};

struct Result {
  int lights;
  Figures relay, floor;
};

// Stands in for the window: scripts wait in the queue the window uses, and a
// thread of their own takes them as the GUI thread does (without running them).
class QueueWindow : public vantrel::Window {
 public:
  QueueWindow() : deliverer_([this] { deliver(); }) {}
  ~QueueWindow() override {
    {
      std::lock_guard lock(lock_);
      ending_ = true;
    }
    wake_.notify_one();
    deliverer_.join();
  }
  void notify(const vantrel::Notification& n, vantrel::Delivery delivery) override {
    if (!queue_.push(vantrel::script_of(n), std::move(delivery))) return;
    {
      std::lock_guard lock(lock_);
      due_ = true;
    }
    wake_.notify_one();
  }
  std::vector<std::string> save_file_dialog(const std::vector<std::string>&,
                                            const std::string&) override {
    return {};
  }
  std::vector<std::string> open_file_dialog(const std::vector<std::string>&) override { return {}; }
  void quit() override {}

 private:
  void deliver() {
    std::unique_lock lock(lock_);
    for (;;) {
      wake_.wait(lock, [this] { return due_ || ending_; });
      if (ending_) return;
      due_ = false;
      lock.unlock();
      while (queue_.next().script) {  // held statuses ride with the next tally
      }
      lock.lock();
    }
  }

  vantrel::ScriptQueue queue_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool due_ = false, ending_ = false;
  std::thread deliverer_;
};

// Nothing when the link never came to follow the switcher (an ATEM in a
// build without its client).
std::optional<Result> run(int n, const Source& source) {
  std::vector<std::unique_ptr<vantrel::peers::FakeLight>> lights;
  Json entries = Json::array();
  for (int i = 0; i < n; ++i) {
    lights.push_back(std::make_unique<vantrel::peers::FakeLight>());
    entries.push_back(
        {{"ip", lights.back()->address()}, {"input_num", "1"}, {"green_disable", false}});
  }
  QueueWindow window;
  auto window_ref = std::make_shared<vantrel::WindowRef>();
  window_ref->open(&window);
  auto api = std::make_shared<vantrel::Api>(window_ref);
  api->set_tally_lights(entries);
  api->connect(source.type, source.address);
  std::size_t received = source.tells_a_new_link ? 1 : 0;
  const bool follows = source.ready() && std::all_of(lights.begin(), lights.end(), [&](auto& l) {
                         return l->wait_for_requests(received, 10s);
                       });
  if (!follows) {
    api->disconnect();
    window_ref->close();
    return std::nullopt;
  }

  // Relay and floor rounds alternate, so both see the same machine load.
  std::vector<double> relay, floor;
  for (int round = 0; round < ROUNDS; ++round) {
    auto start = Clock::now();
    source.show(round);
    auto end = last_arrival(lights, ++received);
    relay.push_back(std::chrono::duration<double, std::milli>(end - start).count());

    start = Clock::now();
    for (auto& l : lights) {
      vantrel::http_post("http://" + l->address() + "/api/ndi_tally_cmd",
                         "application/x-www-form-urlencoded",
                         std::string("state=") + STATES[round % 3], std::chrono::seconds(5));
    }
    end = last_arrival(lights, ++received);
    floor.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  api->disconnect();
  window_ref->close();
  return Result{n, figures(relay), figures(floor)};
}

std::optional<Result> run_vmix(int n) {
  vantrel::peers::FakeVmix vmix;
  return run(n, {.type = "vMix",
                 .address = vmix.address(),
                 .ready = [&] { return vmix.wait_for_subscriptions(); },
                 .show = [&](int round) { vmix.set_tally(TALLIES[round % 3]); }});
}

std::optional<Result> run_tricaster() {
  vantrel::peers::FakeTricaster tricaster;
  return run(SWITCHER_LIGHTS,
             {.type = "TriCaster",
              .address = tricaster.address(),
              .ready = [&] { return tricaster.wait_for_subscriptions(); },
              .show =
                  [&](int round) {
                    tricaster.send_lines(vantrel::peers::tricaster_tally_lines(TALLIES[round % 3]));
                  }});
}

std::optional<Result> run_atem() {
  vantrel::peers::FakeAtem atem({0x00});
  return run(
      SWITCHER_LIGHTS,
      {.type = "ATEM",
       .address = atem.address(),
       .ready = [] { return true; },
       .show =
           [&](int round) { atem.set_tally(vantrel::peers::atem_tally_flags(TALLIES[round % 3])); },
       .tells_a_new_link = true});
}

// A cut between a scene showing the lights' source and an empty one. OBS
// has no preview without studio mode, so a cut turns a light red or off; the
// link has read both scenes' items once linked, so a cut asks OBS nothing.
std::optional<Result> run_obs() {
  vantrel::peers::FakeObs obs;
  const std::string scenes[] = {"Cam 1 on air", "Black"};
  obs.load({{"Cam 1"}, {{scenes[0], {{"Cam 1"}}}, {scenes[1], {}}}, scenes[1], "", false});
  return run(SWITCHER_LIGHTS, {.type = "OBS",
                               .address = obs.address(),
                               .ready = [] { return true; },
                               .show = [&](int round) { obs.cut(scenes[round % 2]); },
                               .tells_a_new_link = true});
}

}  // namespace

int main(int argc, char** argv) {
  const bool rows = vantrel::bench::rows_wanted(argc, argv);
  vantrel::http_global_init();
  // The relay's diagnostic lines go to /dev/null while it runs (their writes
  // still count); the figures go to the real standard output at the end.
  std::vector<Result> results;
  // Each switcher at 8 lights, vMix's from the runs above; nothing where it never linked.
  std::vector<std::pair<std::string, std::optional<Result>>> switchers;
  {
    const vantrel::test::StdoutRedirect quiet;
    for (int n : {1, 8, 32}) {
      auto r = run_vmix(n);
      if (!r) {
        std::fprintf(stderr, "the vMix link did not come up\n");
        return 1;
      }
      results.push_back(*r);
      if (n == SWITCHER_LIGHTS) switchers.emplace_back("vMix", r);
    }
    switchers.emplace_back("TriCaster", run_tricaster());
    switchers.emplace_back("ATEM", run_atem());
    switchers.emplace_back("OBS", run_obs());
  }
  if (rows) {
    // The floor is the bare POSTs' median; their p99 has no column here.
    for (const Result& r : results) {
      vantrel::bench::print_row("relay: cut to last light, " + std::to_string(r.lights) +
                                    (r.lights == 1 ? " light" : " lights") + ", ms",
                                3, r.relay.median_ms, r.relay.p99_ms, r.floor.median_ms);
    }
    for (const auto& [type, r] : switchers) {
      if (type == "vMix") continue;  // its row is above
      const std::string figure = "relay: " + type + " event to last of 8 lights, ms";
      if (!r) {
        vantrel::bench::print_skipped(figure, "the link did not come up");
        continue;
      }
      vantrel::bench::print_row(figure, 3, r->relay.median_ms, r->relay.p99_ms, r->floor.median_ms);
    }
    return 0;
  }
  std::printf("cut to last light, %d cuts each, loopback; times in ms\n", ROUNDS);
  std::printf("%6s  %12s  %9s  %12s  %9s  %6s\n", "lights", "relay median", "relay p99",
              "floor median", "floor p99", "ratio");
  for (const Result& r : results) {
    std::printf("%6d  %12.3f  %9.3f  %12.3f  %9.3f  %6.2f\n", r.lights, r.relay.median_ms,
                r.relay.p99_ms, r.floor.median_ms, r.floor.p99_ms,
                r.relay.median_ms / r.floor.median_ms);
  }
  std::printf("\nswitcher event -> last of %d lights, %d events each; times in ms\n",
              SWITCHER_LIGHTS, ROUNDS);
  std::printf("%9s  %12s  %9s  %12s  %9s  %6s\n", "switcher", "relay median", "relay p99",
              "floor median", "floor p99", "ratio");
  for (const auto& [type, r] : switchers) {
    if (!r) {
      std::printf("%9s  the link did not come up\n", type.c_str());
      continue;
    }
    std::printf("%9s  %12.3f  %9.3f  %12.3f  %9.3f  %6.2f\n", type.c_str(), r->relay.median_ms,
                r->relay.p99_ms, r->floor.median_ms, r->floor.p99_ms,
                r->relay.median_ms / r->floor.median_ms);
  }
}
