#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "bridge/app.h"
#include "bridge/window.h"
#include "recording_window.h"

namespace vantrel::test {

// Ends a test's bridge as the program ends at its window's close. A link's
// worker may still be inside a callback, holding the bridge, and a light's
// own thread (a flash, an identify, the lights going off) may still report
// how its last command went: the window those write to must outlive them.
// So the bridge is let go and waited for, and then the window's holder is
// closed, after which nothing reaches the window.
inline void end_bridge(std::shared_ptr<Api>& api, WindowRef& window_ref) {
  const std::weak_ptr<Api> held = api;
  api.reset();
  while (!held.expired())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  window_ref.close();
}

// A bridge as the program holds it, its window recording what it is asked,
// ended as above when it goes. Declare the fakes of the peers it reaches
// before it, so they go after it: a link's worker or a light's own thread
// may reach them until the bridge has ended.
struct TestBridge {
  TestBridge() { window_ref->open(&window); }
  ~TestBridge() { end_bridge(api, *window_ref); }
  TestBridge(const TestBridge&) = delete;
  TestBridge& operator=(const TestBridge&) = delete;

  RecordingWindow window;
  std::shared_ptr<WindowRef> window_ref = std::make_shared<WindowRef>();
  std::shared_ptr<Api> api = std::make_shared<Api>(window_ref);
};

}  // namespace vantrel::test
