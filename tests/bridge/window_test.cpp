#include "bridge/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "bridge/app.h"
#include "fake_light.h"
#include "fake_vmix.h"
#include "recording_window.h"
#include "stdout_capture.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

TEST(WindowClose, NoThreadReachesTheWindowOnceItIsClosed) {
  // A live link streaming tallies to a slow light while the window closes:
  // the window is destroyed right after, as the program ending would, and
  // the link runs on into freed memory unless every notification is dropped.
  test::StdoutCapture capture;
  peers::FakeVmix vmix;
  peers::FakeLight light;
  light.set_pace(15ms);
  light.limit_history(16);
  auto window = std::make_unique<test::RecordingWindow>();
  auto window_ref = std::make_shared<WindowRef>();
  window_ref->open(window.get());
  auto api = std::make_shared<Api>(window_ref);
  api->set_tally_lights(Json::array({{{"ip", light.address()}, {"input_num", "1"}}}));
  api->connect("vMix", vmix.address());
  ASSERT_TRUE(vmix.wait_for_subscriptions());

  std::atomic<bool> streaming{true};
  std::thread stream([&] {
    for (int i = 0; streaming; ++i) {
      vmix.set_tally(i % 2 ? "1" : "2");
      std::this_thread::sleep_for(10ms);
    }
  });
  ASSERT_TRUE(window->wait_for("window.onTallyUpdate('1')"));
  window_ref->close();
  const std::size_t at_close = window->scripts().size();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(window->scripts().size(), at_close);
  window.reset();
  std::this_thread::sleep_for(300ms);  // the link goes on; the sanitizers watch
  streaming = false;
  stream.join();
  EXPECT_GT(light.requests().size(), 2u);  // the lights were still commanded
  api->disconnect();
  EXPECT_EQ(window_ref->window(), nullptr);
}

}  // namespace
}  // namespace vantrel
