#pragma once

#include <functional>
#include <string>

namespace vantrel {

// The four callbacks every switcher connection is built with. Each connection
// documents the thread each one is raised on.
struct SwitcherCallbacks {
  std::function<void(const std::string& tally_str)> on_tally_update;
  std::function<void()> on_connected;
  std::function<void()> on_disconnected;
  std::function<void(const std::string& message)> on_error;
};

}  // namespace vantrel
