#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "bridge/app.h"
#include "bridge/window.h"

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

}  // namespace vantrel::test
