#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vantrel {

// The four callbacks every switcher connection is built with. Each connection
// documents the thread each one is raised on.
struct SwitcherCallbacks {
  std::function<void(const std::string& tally_str)> on_tally_update;
  std::function<void()> on_connected;
  std::function<void()> on_disconnected;
  std::function<void(const std::string& message)> on_error;
  // Optional: the switcher's names of its inputs, input 1 first, from a link
  // that learns them (OBS), whenever the list or a name changes; the other
  // links never raise it. Initialized here so that the four callbacks alone
  // still make a whole record.
  std::function<void(const std::vector<std::string>& names)> on_input_names = nullptr;
};

// A password the bridge sets and a connection reads as it connects, each
// under its own lock. Nothing writes it out: it goes to the switcher only.
class SwitcherPassword {
 public:
  void set(std::string password) {
    std::lock_guard lock(lock_);
    password_ = std::move(password);
  }
  std::string get() const {
    std::lock_guard lock(lock_);
    return password_;
  }

 private:
  mutable std::mutex lock_;
  std::string password_;
};

// The bridge's settings for its links (vMix, TriCaster, OBS), shared with every
// connection it makes: a connection reads them for each socket it makes, and
// the bridge has the live one take a change at once.
struct LinkOptions {
  std::atomic<bool> keepalive{false};  // see TcpSocket::set_keepalive
  SwitcherPassword password;           // OBS's; empty when it asks for none
};

}  // namespace vantrel
