#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_tcp_server.h"
#include "loopback.h"

namespace vantrel::peers {

// A TriCaster's shortcut port at port 5951 on a loopback address (a free one
// unless given). In
// answer mode it accepts, checks that a client sends exactly the subscription
// and nothing else, and streams whatever lines and chunks a test gives it;
// server() gives the raw link for closing and resetting. In refuse mode
// nothing listens (a connect is refused at once); in stall mode nothing
// answers (a connect waits until its own time-out).
class FakeTricaster {
 public:
  static constexpr std::uint16_t PORT = 5951;
  // Written out here on its own, so that a slip in the application's copy shows.
  static constexpr std::size_t MAX_UNEXPECTED = 64 * 1024;
  static constexpr std::string_view SUBSCRIPTION =
      "<shortcut name=\"switcher_startminxml\"><entry key=\"value\" value=\"true\"/></shortcut>\n";

  enum class Mode { answer, refuse, stall };

  explicit FakeTricaster(Mode mode = Mode::answer, const std::string& host = {});
  const std::string& address() const;
  FakeTcpServer& server() { return *server_; }

  // Waits until `count` whole subscriptions have arrived, from all clients together.
  bool wait_for_subscriptions(std::size_t count = 1, std::chrono::milliseconds timeout = 5s);
  // Every byte clients sent that is not one subscription per client, in order.
  std::string unexpected() const;

  // Each line with its line feed, one send each.
  bool send_lines(const std::vector<std::string>& lines, std::chrono::milliseconds gap = 0ms);

  // Remembers the state lines and sends them to every client that has
  // subscribed; a client that subscribes later gets them at once.
  void set_state(const std::vector<std::string>& lines);

 private:
  void on_data(FakeTcpServer::Client& client, std::string_view chunk);

  struct Progress {
    std::size_t matched = 0;  // bytes of the subscription received so far
    bool strayed = false;
  };

  // Held from reading the state until it is sent, so a subscriber cannot get
  // an older state after a newer one.
  std::mutex send_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<FakeTcpServer::Client*, Progress> progress_;
  std::optional<std::string> state_;  // the state lines, each with its line feed
  std::size_t subscriptions_ = 0;
  std::string unexpected_;
  std::optional<RefusingAddress> refusing_;
  std::optional<SilentAddress> silent_;
  std::unique_ptr<FakeTcpServer> server_;  // last: its threads use the members above
};

// The state line a TriCaster sends for a tally written as vMix writes it
// ('1' program, '2' preview): the inputs' rows, counted from 0, -1 for none.
std::vector<std::string> tricaster_tally_lines(const std::string& tally);

}  // namespace vantrel::peers
