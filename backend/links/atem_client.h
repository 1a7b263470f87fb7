#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel {

// A failure to start a link with a switcher; what() says why.
class AtemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a reliable packet with id `id` stands after `last`, the newest id
// taken in order. Ids are 15 bits and wrap from 32767 to 0.
enum class PacketOrder { next, old, ahead };
PacketOrder atem_packet_order(std::uint16_t last, std::uint16_t id);

// Client of an ATEM switcher's UDP protocol that keeps the switcher's
// tally-by-index table current. One UDP socket and one receive thread.
//
// Once a session has been up, a link that falls silent for LINK_TIMEOUT is
// taken as lost: the table then reads empty and the client keeps asking for
// a new session until disconnect(); the table refills when one is up.
class AtemClient {
 public:
  static constexpr std::uint16_t PORT = 9910;
  static constexpr std::chrono::milliseconds HELLO_INTERVAL{1000};
  static constexpr std::chrono::milliseconds LINK_TIMEOUT{5000};
  // The length field has 11 bits, so no datagram of the protocol is longer.
  static constexpr std::size_t MAX_DATAGRAM = 2047;

  struct Tally {
    bool program = false;
    bool preview = false;
    bool operator==(const Tally&) const = default;
  };

  AtemClient();
  ~AtemClient();  // disconnects
  AtemClient(const AtemClient&) = delete;
  AtemClient& operator=(const AtemClient&) = delete;

  // Starts opening a session with the switcher at `ip` (a numeric IPv4
  // address, so nothing is looked up) and returns at once. The attempt gives
  // up when no session is complete within `timeout`. Throws AtemError when
  // the address is not valid, no socket can be had, or it was called before.
  void connect(const std::string& ip, std::chrono::milliseconds timeout);

  // Waits at most `timeout`; true once the switcher has sent its whole state.
  // Returns false early when the attempt has ended (rejected, given up,
  // disconnected).
  bool wait_for_connection(std::chrono::milliseconds timeout);

  bool connected() const;

  // The tally-by-index table: entry i is input i+1.
  std::vector<Tally> tally_by_index() const;

  // Ends the session (the switcher is told) and stops the receive thread
  // without waiting for it. Idempotent; never fails.
  void disconnect() noexcept;

 private:
  struct Link;
  std::shared_ptr<Link> link_;
};

// The protocol side of AtemClient, with no socket, thread or clock of its
// own: it takes each datagram and the passing of time and says what to send.
// The client's receive thread runs it under the client's lock; being pure, it
// can be handed any bytes directly.
class AtemSession {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Phase { idle, opening, syncing, connected, failed, closed };

  // What the client sends: acks (12 bytes) and hellos (20 bytes).
  struct Datagram {
    std::array<std::uint8_t, 20> bytes{};
    std::size_t size = 0;
  };

  // `seed` picks the temporary ids of the hellos.
  explicit AtemSession(std::uint32_t seed) : random_(seed) {}

  // Begins the first attempt, which gives up at `give_up` unless a session is complete by then.
  void start(Clock::time_point now, Clock::time_point give_up);
  // Runs what is due at `now`; returns when it is next due.
  Clock::time_point on_timers(Clock::time_point now, std::vector<Datagram>& out);
  // One received datagram, of any size and content.
  void on_datagram(const std::uint8_t* data, std::size_t size, Clock::time_point now,
                   std::vector<Datagram>& out);
  // Ends for good; a session the switcher has granted is handed back.
  void close(std::vector<Datagram>& out);

  Phase phase() const { return phase_; }
  // One flags byte per input: bit 0 program, bit 1 preview.
  const std::vector<std::uint8_t>& table() const { return table_; }

 private:
  void on_hello(const std::uint8_t* data, std::uint16_t session, Clock::time_point now,
                std::vector<Datagram>& out);
  void apply_commands(const std::uint8_t* data, std::size_t size);
  void start_opening(Clock::time_point now);
  std::uint16_t session_for_close() const;

  Phase phase_ = Phase::idle;
  bool was_up_ = false;                      // a session has been complete once
  Clock::time_point give_up_;                // the first attempt ends here
  Clock::time_point next_hello_;             // while opening
  Clock::time_point last_heard_;             // the newest packet of the session
  std::uint16_t hello_id_ = 0;               // the temporary id of this attempt's hellos
  std::uint16_t granted_id_ = 0;             // the id the switcher's answer names
  std::optional<std::uint16_t> session_id_;  // as the switcher's packets carry it
  std::uint16_t last_in_order_ = 0;
  std::vector<std::uint8_t> table_;
  std::mt19937 random_;
};

}  // namespace vantrel
