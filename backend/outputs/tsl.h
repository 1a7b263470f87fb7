#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {

// Where the TSL UMD output goes: a multiviewer or an under-monitor display.
struct TslDestination {
  std::string host;               // a name or a numeric IPv4 address
  std::uint16_t port = 0;         // 1 to 65535
  std::string version = "5.0";    // "3.1" or "5.0"
  std::string transport = "udp";  // "udp" or "tcp"; 3.1 goes over UDP only
  bool operator==(const TslDestination&) const = default;
};

// Which display shows which input: input N has display address
// address_offset + N - 1 and the label labels[N] (UTF-8), "Input N" when it
// has none. An input whose address the version cannot carry is not sent.
struct TslMapping {
  int address_offset = 0;
  std::map<int, std::string> labels = {};  // by 1-based input
  // The switcher's own names of its inputs, input 1 first (OBS's sources):
  // an input's label where `labels` gives none.
  std::vector<std::string> input_names = {};
};

// How one destination is doing, for the page.
struct TslDestinationStatus {
  TslDestination destination;
  // "connecting" (a TCP link, or a UDP host name, on its way), "connected"
  // (TCP), "sending" (UDP: the host resolved and the last send went out), or
  // "error", with the system's text in `error`.
  std::string state;
  std::string error;
  std::optional<std::chrono::system_clock::time_point> last_sent;  // the last whole tally sent
};

// What each version can address and carry.
constexpr int TSL_V31_MAX_ADDRESS = 126;
constexpr std::size_t TSL_V31_MESSAGE_SIZE = 18;
constexpr std::size_t TSL_V31_TEXT_SIZE = 16;
constexpr int TSL_V5_MAX_ADDRESS = 65534;  // 65535 addresses every display at once
constexpr std::size_t TSL_V5_MAX_PACKET = 2048;
constexpr std::size_t TSL_V5_HEADER_SIZE = 6;
constexpr std::size_t TSL_V5_DISPLAY_HEADER_SIZE = 6;
// The longest label that still fits a packet on its own.
constexpr std::size_t TSL_V5_MAX_TEXT =
    TSL_V5_MAX_PACKET - TSL_V5_HEADER_SIZE - TSL_V5_DISPLAY_HEADER_SIZE;

// The encoders. `tally_str` is a tally string as the switcher links give it:
// one character per input, input 1 first, '1' program, '2' preview, anything
// else off; characters count as ascii_per_character counts them. Only inputs
// whose display address the version carries are encoded, in input order.
// Labels go as printable ASCII: each other character becomes '?'.

// One 18-byte message (a UDP datagram) per input: tally 1 is program, tally 2
// preview, at full brightness; the label cut to 16 characters, padded with spaces.
std::vector<std::string> tsl_v31_messages(const std::string& tally_str, const TslMapping& mapping);
// Packets of at most TSL_V5_MAX_PACKET bytes, each a UDP datagram, for screen
// 0: all three of a display's tallies red on program, green on preview; a
// label cut to TSL_V5_MAX_TEXT characters.
std::vector<std::string> tsl_v5_packets(const std::string& tally_str, const TslMapping& mapping);
// A packet as it goes over TCP: DLE/STX first, every DLE in it sent twice.
std::string tsl_v5_tcp_frame(const std::string& packet);

// Hands each tally on as TSL UMD to the configured destinations: on every
// change, and again every REPEAT_INTERVAL, as receivers expect. Off until
// configured with destinations.
//
// Each destination has a thread of its own (and a TCP link a second, that
// hears it end), so a slow name service, a dead host or a receiver that
// never reads holds up nothing but that destination; each sends only the
// newest tally, so nothing piles up. A TCP destination that fails or goes
// away is tried again after RECONNECT_DELAYS. The methods may be called from
// any thread and never wait for the network. `on_change` is called on a
// destination's thread, without a lock held, whenever a destination's state
// or error changes; it must return soon and never throw. The threads hold
// only what they share with this object: once it is destroyed, a send or an
// on_change under way finishes, and none starts after.
class TslOutput {
 public:
  static constexpr std::chrono::seconds REPEAT_INTERVAL{2};
  static constexpr std::chrono::seconds CONNECT_TIMEOUT{5};
  // The waits before each try after a failure; the last repeats until one succeeds.
  static constexpr std::array<std::chrono::seconds, 4> RECONNECT_DELAYS{
      std::chrono::seconds{1}, std::chrono::seconds{2}, std::chrono::seconds{5},
      std::chrono::seconds{10}};
  // Beyond these offsets no input of a switcher could reach a display.
  static constexpr int MIN_ADDRESS_OFFSET = -TSL_V5_MAX_ADDRESS;
  static constexpr int MAX_ADDRESS_OFFSET = TSL_V5_MAX_ADDRESS;
  // The most inputs of a tally that any mapping can send; publish() keeps no more.
  static constexpr std::size_t MAX_INPUTS = TSL_V5_MAX_ADDRESS - MIN_ADDRESS_OFFSET + 1;

  explicit TslOutput(std::function<void()> on_change = {});
  ~TslOutput();  // stops every destination without waiting for any
  TslOutput(const TslOutput&) = delete;
  TslOutput& operator=(const TslOutput&) = delete;

  // Replaces the destinations and the mapping, and sends the newest tally at
  // once with them. A destination equal to one already configured keeps its
  // link and status. An empty list turns the output off. Throws
  // std::invalid_argument, changing nothing, when a destination is not
  // complete (no host, port 0, a version other than "3.1" or "5.0", a
  // transport other than "udp" or "tcp", 3.1 over TCP) or the offset is
  // beyond MIN_ADDRESS_OFFSET to MAX_ADDRESS_OFFSET; its text is for the operator.
  void configure(std::vector<TslDestination> destinations, TslMapping mapping);

  // Takes the newest tally, to be sent by the destinations' threads. A
  // display lit since configure() whose input the tally no longer holds (a
  // shorter or an empty tally) is sent off, its label kept.
  void publish(const std::string& tally_str);

  // One per destination, in the order configure() was given them.
  std::vector<TslDestinationStatus> status() const;

 private:
  struct Shared;  // with the destinations' threads
  std::shared_ptr<Shared> shared_;
};

}  // namespace vantrel
