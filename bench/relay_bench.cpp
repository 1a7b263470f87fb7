// Cut to light: the time from a fake vMix writing a "TALLY OK" line to the
// last of N lights receiving its command, through the whole relay (vMix link,
// bridge, tally mapping, HTTP, the page's notifications queued as the window
// queues them), against the floor of the same number of bare HTTP POSTs to
// the same fake lights. Everything runs on loopback.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/app.h"
#include "bridge/script_queue.h"
#include "fake_light.h"
#include "fake_vmix.h"
#include "light_timing.h"
#include "platform/http_client.h"
#include "rows.h"
#include "stdout_capture.h"

namespace {

using Clock = std::chrono::steady_clock;
using vantrel::Json;
using vantrel::bench::Figures;
using vantrel::bench::figures;
using vantrel::bench::last_arrival;

constexpr int ROUNDS = 300;
const char* const TALLIES[] = {"1", "2", "0"};  // every light changes at every cut
const char* const STATES[] = {"red", "green", "off"};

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

Result run(int n) {
  std::vector<std::unique_ptr<vantrel::peers::FakeLight>> lights;
  Json entries = Json::array();
  for (int i = 0; i < n; ++i) {
    lights.push_back(std::make_unique<vantrel::peers::FakeLight>());
    entries.push_back(
        {{"ip", lights.back()->address()}, {"input_num", "1"}, {"green_disable", false}});
  }
  vantrel::peers::FakeVmix vmix;
  QueueWindow window;
  auto window_ref = std::make_shared<vantrel::WindowRef>();
  window_ref->open(&window);
  auto api = std::make_shared<vantrel::Api>(window_ref);
  api->set_tally_lights(entries);
  api->connect("vMix", vmix.address());
  vmix.wait_for_subscriptions();

  // Relay and floor rounds alternate, so both see the same machine load.
  std::vector<double> relay, floor;
  std::size_t received = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    auto start = Clock::now();
    vmix.set_tally(TALLIES[round % 3]);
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
  return {n, figures(relay), figures(floor)};
}

}  // namespace

int main(int argc, char** argv) {
  const bool rows = vantrel::bench::rows_wanted(argc, argv);
  vantrel::http_global_init();
  // The relay's diagnostic lines go to /dev/null while it runs (their writes
  // still count); the figures go to the real standard output at the end.
  std::vector<Result> results;
  {
    const vantrel::test::StdoutRedirect quiet;
    for (int n : {1, 8, 32})
      results.push_back(run(n));
  }
  if (rows) {
    // The floor is the bare POSTs' median; their p99 has no column here.
    for (const Result& r : results) {
      vantrel::bench::print_row("relay: cut to last light, " + std::to_string(r.lights) +
                                    (r.lights == 1 ? " light" : " lights") + ", ms",
                                3, r.relay.median_ms, r.relay.p99_ms, r.floor.median_ms);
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
}
