#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/socket_sys.h"

namespace vantrel::peers {

using namespace std::chrono_literals;

// Header flags of the switcher protocol (the top five bits of byte 0).
namespace atem_flag {
constexpr std::uint8_t ack_request = 0x01;
constexpr std::uint8_t hello = 0x02;
constexpr std::uint8_t resend = 0x04;
constexpr std::uint8_t resend_request = 0x08;
constexpr std::uint8_t ack_reply = 0x10;
}  // namespace atem_flag

// The 12-byte header of a datagram, for tests that check what a client sent.
struct AtemHeader {
  std::uint8_t flags;
  std::uint16_t length;
  std::uint16_t session;
  std::uint16_t ack_id;
  std::uint16_t packet_id;
  std::uint8_t hello_opcode;  // first payload byte of a 20-byte hello, else 0
};
std::optional<AtemHeader> parse_atem_header(std::string_view datagram);

// One command: length, two zero bytes, the name, the body padded to whole words.
std::string atem_command(std::string_view name, std::string_view body);
// A TlIn command for `tally`: one flags byte per input, 0x01 program, 0x02 preview.
std::string atem_tally_command(const std::vector<std::uint8_t>& tally);

// An ATEM switcher at UDP port 9910 on a loopback address (a free one unless
// given). It opens a session with a fresh id for every hello, sends its state
// (_ver, _pin, _top, _TlC, TlIn, InCm) as several reliable packets, pings
// every 500 ms, resends what is not acked after 200 ms up to 10 times and then
// ends the session, and sends TlIn whenever the tally changes. It records every datagram
// clients send, and misbehaves on request.
class FakeAtem {
 public:
  static constexpr std::uint16_t PORT = 9910;
  static constexpr std::chrono::milliseconds PING_INTERVAL{500};
  static constexpr std::chrono::milliseconds RESEND_AFTER{200};
  static constexpr int MAX_RESENDS = 10;

  struct SessionInfo {
    std::uint16_t hello_id;  // the client's temporary id
    std::uint16_t id;        // as every packet of the session carries it
    bool open;               // answered and acked, state sent, not ended
    bool ended;
    std::size_t unacked;
    std::size_t resends;  // packets sent again because no ack came
  };

  explicit FakeAtem(std::vector<std::uint8_t> tally = {}, const std::string& host = {});
  ~FakeAtem();
  FakeAtem(const FakeAtem&) = delete;
  FakeAtem& operator=(const FakeAtem&) = delete;

  const std::string& address() const { return address_; }

  // Remembers the table for later sessions and sends it to every open one.
  void set_tally(std::vector<std::uint8_t> tally);

  // Misbehaviour.
  void set_reject(bool on);         // answer hellos with "rejected"
  void set_silent(bool on);         // forget every session; answer and send nothing
  void set_complete_dump(bool on);  // off: the state ends without InCm
  // The next `count` reliable packets are not sent at first, as if lost;
  // they go out when resent.
  void lose_next(std::size_t count);
  void set_pinging(bool on);  // off: no pings, so every ack a client sends is one it was asked for

  // The rest go to the newest session's client, even when that session has ended.
  // `payload` in a well-formed reliable packet of the session; returns its id.
  std::uint16_t send_reliable(std::string_view payload);
  // The reliable packet `id` of the session once more, as a resend.
  void resend(std::uint16_t id);
  // `datagram` as it is.
  void send_raw(std::string_view datagram);
  // The reliable packet the session would send next, built but neither sent nor numbered.
  std::string next_reliable(std::string_view payload);

  // Every datagram clients have sent, in order of arrival.
  std::vector<std::string> received() const;
  std::vector<SessionInfo> sessions() const;  // every session, oldest first
  // Keep only the newest `count` datagrams received, for a switcher that
  // runs for hours.
  void limit_history(std::size_t count);

  bool wait_for_received(const std::function<bool(const std::vector<std::string>&)>& done,
                         std::chrono::milliseconds timeout = 5s);
  // Waits until `count` sessions have been opened in all.
  bool wait_for_sessions(std::size_t count, std::chrono::milliseconds timeout = 5s);
  // Waits until no open session has a packet waiting for its ack.
  bool wait_for_acks(std::chrono::milliseconds timeout = 5s);

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    std::uint16_t id;
    std::string bytes;
    Clock::time_point last_sent;
    int resends = 0;
  };
  struct Session {
    sockaddr_in client;
    std::uint16_t hello_id;
    std::uint16_t id;
    enum class State { answered, open, ended } state = State::answered;
    std::string answer;
    int answers = 1;
    Clock::time_point last_answer;
    std::uint16_t next_id = 1;
    std::deque<Pending> unacked;
    std::deque<Pending> history;  // the newest reliable packets, acked or not
    Clock::time_point next_ping;
    std::uint16_t client_in_order = 0;  // for acking what the client sends reliably
    std::size_t resends = 0;
  };

  void run();
  // The handlers below run with mutex_ held; sendto never blocks here.
  void on_datagram(const std::string& datagram, const sockaddr_in& from, Clock::time_point now);
  void on_timers(Clock::time_point now);
  void send_to(const sockaddr_in& to, std::string_view bytes);
  std::uint16_t send_reliable(Session& session, std::string payload, Clock::time_point now);
  void end(Session& session);
  Session* live_session(const sockaddr_in& client);
  Session* newest();

  sys::socket_t fd_;
  std::string address_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::vector<std::uint8_t> tally_;
  bool reject_ = false;
  bool silent_ = false;
  bool complete_dump_ = true;
  bool pinging_ = true;
  std::size_t lose_ = 0;
  std::uint16_t next_session_;
  std::deque<Session> sessions_;  // deque: references stay valid as it grows
  std::vector<std::string> received_;
  std::size_t history_limit_ = 0;  // 0: keep all
  std::size_t opened_ = 0;

  std::thread thread_;  // last: it uses the members above
};

// The ATEM's tally flags for a tally written as vMix writes it: '1' is
// program (0x01), '2' preview (0x02).
std::vector<std::uint8_t> atem_tally_flags(const std::string& tally);

}  // namespace vantrel::peers
