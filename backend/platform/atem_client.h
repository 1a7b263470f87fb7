#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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

}  // namespace vantrel
