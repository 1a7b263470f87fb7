#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "fake_tcp_server.h"

namespace vantrel::peers {

// A vMix TCP API at port 8099 on a loopback address (a free one unless
// given): greets with its
// version, answers SUBSCRIBE TALLY and UNSUBSCRIBE TALLY as vMix does, and
// pushes "TALLY OK" lines to subscribed clients. server() gives the raw link
// for recording and misbehaving.
class FakeVmix {
 public:
  static constexpr std::uint16_t PORT = 8099;
  static constexpr std::size_t MAX_LINE = 64 * 1024;

  explicit FakeVmix(const std::string& host = {});
  const std::string& address() const { return server_.address(); }
  FakeTcpServer& server() { return server_; }

  // Remembers the tally and sends it to every subscribed client; a client
  // that subscribes later gets the remembered tally at once.
  void set_tally(const std::string& tally);

  // Waits until `count` subscriptions have been confirmed in all, so that
  // what a test sends next cannot overtake the confirmation.
  bool wait_for_subscriptions(std::size_t count = 1, std::chrono::milliseconds timeout = 5s);

 private:
  void on_data(FakeTcpServer::Client& client, std::string_view chunk);

  // Held from reading the tally until it is sent, so a subscriber cannot get
  // an older tally after a newer one.
  std::mutex send_mutex_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t subscriptions_ = 0;
  std::set<FakeTcpServer::Client*> subscribed_;
  std::optional<std::string> tally_;
  FakeTcpServer server_;  // last: its threads use the members above
};

}  // namespace vantrel::peers
