#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/socket_sys.h"

namespace vantrel::peers {

using namespace std::chrono_literals;

// A loopback TCP server for fake peers: accepts any number of clients, records
// every byte each sends, and lets a test (or the fake built on it) send bytes
// in chosen chunks, close the link or reset it.
class FakeTcpServer {
 public:
  struct Client;
  // Called on the server's threads: when a client is accepted, and with each
  // chunk it sends (after recording it).
  using AcceptHandler = std::function<void(Client&)>;
  using DataHandler = std::function<void(Client&, std::string_view chunk)>;

  // Listens at `port` (0: a port the system picks) on `host`, a loopback
  // address; with `host` empty, on a free 127.0.0.N.
  explicit FakeTcpServer(std::uint16_t port, AcceptHandler on_accept = {}, DataHandler on_data = {},
                         const std::string& host = {});
  ~FakeTcpServer();
  FakeTcpServer(const FakeTcpServer&) = delete;
  FakeTcpServer& operator=(const FakeTcpServer&) = delete;

  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }

  // Waits until `count` clients have been accepted in all.
  bool wait_for_clients(std::size_t count, std::chrono::milliseconds timeout = 5s);
  // Waits until the newest client has sent bytes that contain `text`.
  bool wait_for_received(std::string_view text, std::chrono::milliseconds timeout = 5s);
  bool wait_for_byte_count(std::size_t count, std::chrono::milliseconds timeout = 5s);
  // Waits until the newest client has closed its side or the link is gone.
  bool wait_for_client_gone(std::chrono::milliseconds timeout = 5s);
  // All bytes the newest client has sent.
  std::string received() const;
  std::size_t client_count() const;

  // To the newest client: each chunk is one send, `gap` apart.
  bool send(std::string_view bytes);
  bool send_chunks(const std::vector<std::string>& chunks, std::chrono::milliseconds gap = 20ms);
  void close_client();  // orderly close (FIN)
  void reset_client();  // abortive close (RST)

  // Sends to every client still linked; used by fakes that broadcast state.
  void broadcast(std::string_view bytes);

  // Drop the record of each link once it is gone, so a server that lives for
  // hours among many short links keeps no more than its live ones. The
  // waits and received() then see live links only. Not for a fake that keeps
  // a client's address past its handlers (the switchers remember subscribers).
  void forget_gone_clients() { forget_gone_ = true; }

  struct Client {
    std::mutex mutex;  // guards fd and the open flag for senders
    sys::socket_t fd;
    bool open = true;
    std::atomic<bool> ending{false};  // the server is closing this link
    bool gone = false;                // peer closed or the link failed
    std::string received;
    std::string inbox;  // for fakes that parse commands: unconsumed bytes
    bool send(std::string_view bytes);
    // One send that never waits for room: the bytes the link took (0 when
    // it has no room), or nothing once the link is closed.
    std::optional<std::size_t> send_now(std::string_view bytes);
    void close();  // orderly close of this link
  };

 private:
  void accept_loop();
  void read_loop(std::shared_ptr<Client> client);
  std::shared_ptr<Client> newest() const;
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  sys::socket_t listener_;
  std::string address_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> forget_gone_{false};
  AcceptHandler on_accept_;
  DataHandler on_data_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Client>> clients_;
  std::vector<std::pair<std::shared_ptr<Client>, std::thread>> readers_;
  std::thread acceptor_;
};

// Races the two ends of the server's newest link: after a random delay of up
// to 200 µs each, the peer ends it (orderly or abortive, at random) while
// `disconnect` runs on the calling thread. Returns when both are done.
void race_link_end(FakeTcpServer& server, std::mt19937& random,
                   const std::function<void()>& disconnect);

}  // namespace vantrel::peers
