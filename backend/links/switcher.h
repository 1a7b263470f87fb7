#pragma once

#include <atomic>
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

// The bridge's settings for its TCP links (vMix, TriCaster), shared with every
// connection it makes: a connection reads them for each socket it makes, and
// the bridge has the live one take a change at once.
struct LinkOptions {
  std::atomic<bool> keepalive{false};  // see TcpSocket::set_keepalive
};

}  // namespace vantrel
