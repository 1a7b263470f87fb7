#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

struct CrewServerSettings {
  std::string listen_address = "0.0.0.0";
  std::uint16_t port = 0;           // 0: the system picks one
  std::filesystem::path root = {};  // the crew's pages; nothing outside it is served
  std::string access_code = {};     // empty: anyone who reaches the port may look
  // A connection that has sent no whole request in this long is closed.
  std::chrono::milliseconds idle_limit = std::chrono::seconds(10);
  // A page that has not taken the state sent it in this long is closed.
  std::chrono::milliseconds stall_limit = std::chrono::seconds(20);
  // A page that has answered no ping in this long (half of it quiet) is closed.
  std::chrono::milliseconds ping_limit = std::chrono::seconds(30);
  // Each page is sent the state again this often, so a page that hears
  // nothing for longer knows it has lost Vantrel even when no close can
  // reach it.
  std::chrono::milliseconds heartbeat = std::chrono::seconds(5);
};

// The crew's tally pages: a phone or tablet on the network opens a page of
// one input's tally, kept current over a WebSocket that only ever carries
// the state out. Nothing a client sends reaches the bridge: the server knows
// no operation, and a client that sends anything at all is closed.
//
// The server runs on a thread of its own; show() only leaves the state for
// it, so it never waits for a phone. A phone costs only itself: each holds
// at most the newest state waiting for it; one that takes no state for
// STALL_LIMIT, or answers no ping within PING_LIMIT, is closed, as is a
// connection that has sent no whole request within IDLE_LIMIT (the
// settings' limits, which default to these); past
// MAX_CONNECTIONS, or MAX_CONNECTIONS_PER_ADDRESS from one address, a
// connection is closed unanswered.
class CrewServer {
 public:
  static constexpr std::uint16_t DEFAULT_PORT = 8100;
  static constexpr std::size_t MAX_CONNECTIONS = 256;
  // A few phones behind one router, each with a page and its socket.
  static constexpr std::size_t MAX_CONNECTIONS_PER_ADDRESS = 16;
  // The highest input a tally page may be opened for.
  static constexpr int HIGHEST_INPUT = 1000;

  // Listens at once; throws std::exception saying why it cannot.
  // `on_pages` is called on the server's thread, with no lock held, when a
  // page connects or goes; never once the destructor has begun.
  explicit CrewServer(CrewServerSettings settings, std::function<void()> on_pages = {});
  ~CrewServer();
  CrewServer(const CrewServer&) = delete;
  CrewServer& operator=(const CrewServer&) = delete;

  std::uint16_t port() const;
  // The state record every page is sent (see frontend/crew/crew_state.js),
  // now and to each page that connects later. From any thread.
  void show(std::string record);
  // The pages connected now.
  std::size_t pages() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The Content-Security-Policy of the crew's pages reached at `host` (a
// `Host` crew_host_allowed took): their own files alone, and their socket
// named as well, which older WebKit (every browser on older iPhones) does
// not count as 'self'.
std::string crew_policy(std::string_view host);

}  // namespace vantrel
