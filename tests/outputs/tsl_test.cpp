// The TSL UMD output: its encoders byte for byte, and the output against
// real receivers on loopback.
#include "outputs/tsl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fake_tcp_server.h"
#include "loopback.h"
#include "udp_receiver.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using peers::UdpReceiver;

// A fixed port for the addresses that refuse or stay silent; they take a
// free 127.0.0.N, so parallel tests do not clash.
constexpr std::uint16_t PORT = 18310;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values)
    out += static_cast<char>(v);
  return out;
}

// A v3.1 message from its parts, the text padded here rather than by the encoder.
std::string v31(int address_byte, int control, const std::string& text) {
  return bytes({address_byte, control}) + text + std::string(16 - text.size(), ' ');
}

// One display of a v5 packet as the receiver reads it, by the layout alone.
struct Display {
  int index;
  int control;
  std::string text;
  bool operator==(const Display&) const = default;
};

void PrintTo(const Display& d, std::ostream* os) {
  *os << "{" << d.index << ", 0x" << std::hex << d.control << std::dec << ", \"" << d.text << "\"}";
}

int u16(std::string_view data, std::size_t at) {
  return static_cast<unsigned char>(data[at]) | static_cast<unsigned char>(data[at + 1]) << 8;
}

std::vector<Display> read_packet(std::string_view packet) {
  std::vector<Display> displays;
  if (packet.size() < 6) {
    ADD_FAILURE() << "a packet of " << packet.size() << " bytes";
    return displays;
  }
  EXPECT_EQ(u16(packet, 0), static_cast<int>(packet.size()) - 2) << "byte count";
  EXPECT_EQ(packet[2], 0) << "version";
  EXPECT_EQ(packet[3], 0) << "flags";
  EXPECT_EQ(u16(packet, 4), 0) << "screen";
  for (std::size_t at = 6; at < packet.size();) {
    if (at + 6 > packet.size()) {
      ADD_FAILURE() << "a display header cut off at " << at;
      break;
    }
    const auto length = static_cast<std::size_t>(u16(packet, at + 4));
    if (at + 6 + length > packet.size()) {
      ADD_FAILURE() << "a text cut off at " << at;
      break;
    }
    displays.push_back(
        {u16(packet, at), u16(packet, at + 2), std::string(packet.substr(at + 6, length))});
    at += 6 + length;
  }
  return displays;
}

// The packets of a TCP stream, each frame undone: DLE/STX starts one, DLE DLE is one DLE.
std::vector<std::string> unframe(std::string_view stream) {
  std::vector<std::string> packets;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const auto c = static_cast<unsigned char>(stream[i]);
    if (c == 0xFE && i + 1 < stream.size() && stream[i + 1] == 0x02) {
      packets.emplace_back();
      ++i;
    } else if (packets.empty()) {
      ADD_FAILURE() << "bytes before the first frame";
      break;
    } else if (c == 0xFE) {
      if (i + 1 >= stream.size() || static_cast<unsigned char>(stream[i + 1]) != 0xFE) {
        ADD_FAILURE() << "a DLE neither doubled nor starting a frame, at " << i;
        break;
      }
      packets.back() += stream[i++];
    } else {
      packets.back() += stream[i];
    }
  }
  return packets;
}

// A mapping made by a call: GCC 12 takes the map of one braced inside a
// table of cases for uninitialized.
TslMapping mapping(int offset, std::map<int, std::string> labels = {}) {
  return {offset, std::move(labels)};
}

constexpr int P = 0x31;      // v3.1: full brightness, tally 1 (program)
constexpr int V = 0x32;      // v3.1: full brightness, tally 2 (preview)
constexpr int O = 0x30;      // v3.1: full brightness, no tally
constexpr int RED = 0xD5;    // v5: full brightness, all three tallies red
constexpr int GREEN = 0xEA;  // v5: ... green
constexpr int OFF = 0xC0;

TEST(TslEncoders, V31MessagesByteForByte) {
  const struct {
    const char* what;
    std::string tally;
    TslMapping mapping;
    std::vector<std::string> messages;
  } cases[] = {
      {"program, preview, off",
       "120",
       {},
       {v31(0x80, P, "Input 1"), v31(0x81, V, "Input 2"), v31(0x82, O, "Input 3")}},
      {"codes other than 1 and 2 are off",
       "3x 0",
       {},
       {v31(0x80, O, "Input 1"), v31(0x81, O, "Input 2"), v31(0x82, O, "Input 3"),
        v31(0x83, O, "Input 4")}},
      {"the operator's labels, empty included",
       "12",
       mapping(0, {{1, "Cam 1"}, {2, ""}}),
       {v31(0x80, P, "Cam 1"), v31(0x81, V, "")}},
      {"a long label is cut to 16",
       "1",
       mapping(0, {{1, "Camera one on the left"}}),
       {v31(0x80, P, "Camera one on th")}},
      {"each character outside ASCII is one '?'",
       "1",
       mapping(0, {{1,
                    "Kamera S\xC3\xBC"
                    "d \xE2\x80\x93 links au\xC3\x9F"
                    "en"}}),
       {v31(0x80, P, "Kamera S?d ? lin")}},
      {"control characters and DEL are '?'",
       "1",
       mapping(0, {{1,
                    "A\tB\x7F"
                    "C\n"}}),
       {v31(0x80, P, "A?B?C?")}},
      {"offset: the last addresses",
       "1212",
       mapping(125),
       {v31(0xFD, P, "Input 1"), v31(0xFE, V, "Input 2")}},
      {"a negative offset leaves out the first inputs",
       "0021",
       mapping(-2),
       {v31(0x80, V, "Input 3"), v31(0x81, P, "Input 4")}},
      {"an offset beyond every address", "12", mapping(127), {}},
      {"positions count characters, not bytes",
       "\xC3\xA9"
       "1",
       {},
       {v31(0x80, O, "Input 1"), v31(0x81, P, "Input 2")}},
      {"an empty tally", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto messages = tsl_v31_messages(c.tally, c.mapping);
    EXPECT_EQ(messages, c.messages);
    for (const auto& m : messages)
      EXPECT_EQ(m.size(), TSL_V31_MESSAGE_SIZE);
  }
}

TEST(TslEncoders, V5PacketsByteForByte) {
  const struct {
    const char* what;
    std::string tally;
    TslMapping mapping;
    std::string packet;
  } cases[] = {
      {"program, preview, off",
       "120",
       {},
       bytes({43, 0, 0, 0, 0, 0}) + bytes({0, 0, RED, 0, 7, 0}) + "Input 1" +
           bytes({1, 0, GREEN, 0, 7, 0}) + "Input 2" + bytes({2, 0, OFF, 0, 7, 0}) + "Input 3"},
      {"a label outside ASCII, and one control character", "1",
       mapping(0, {{1,
                    "S\xC3\xBC"
                    "d\r"}}),
       bytes({14, 0, 0, 0, 0, 0}) + bytes({0, 0, RED, 0, 4, 0}) + "S?d?"},
      {"an empty label", "2", mapping(0, {{1, ""}}),
       bytes({10, 0, 0, 0, 0, 0, 0, 0, GREEN, 0, 0, 0})},
      {"the last addresses; 65535 (every display) never", "2121", mapping(65533),
       bytes({30, 0, 0, 0, 0, 0}) + bytes({0xFD, 0xFF, GREEN, 0, 7, 0}) + "Input 1" +
           bytes({0xFE, 0xFF, RED, 0, 7, 0}) + "Input 2"},
      {"a negative offset", "012", mapping(-1),
       bytes({30, 0, 0, 0, 0, 0}) + bytes({0, 0, RED, 0, 7, 0}) + "Input 2" +
           bytes({1, 0, GREEN, 0, 7, 0}) + "Input 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tsl_v5_packets(c.tally, c.mapping), std::vector<std::string>{c.packet});
  }
  EXPECT_TRUE(tsl_v5_packets("", {}).empty());
  EXPECT_TRUE(tsl_v5_packets("12", mapping(65535)).empty());
}

// Every display of every packet in order, each packet checked on its own.
std::vector<Display> read_packets(const std::vector<std::string>& packets) {
  std::vector<Display> all;
  for (const auto& p : packets) {
    EXPECT_LE(p.size(), TSL_V5_MAX_PACKET);
    const auto displays = read_packet(p);
    all.insert(all.end(), displays.begin(), displays.end());
  }
  return all;
}

TEST(TslEncoders, V5PacketsSplitWhereTheNextDisplayWouldNotFit) {
  const std::string tally = std::string(998, '0') + "12";
  const auto packets = tsl_v5_packets(tally, {});
  const auto displays = read_packets(packets);
  ASSERT_EQ(displays.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    const int control = i == 998 ? RED : i == 999 ? GREEN : OFF;
    ASSERT_EQ(displays[static_cast<std::size_t>(i)],
              (Display{i, control, "Input " + std::to_string(i + 1)}));
  }
  // Filled up: the first display of each next packet would not have fitted the one before.
  ASSERT_GT(packets.size(), 1u);
  for (std::size_t i = 0; i + 1 < packets.size(); ++i) {
    const std::size_t next = 6 + read_packet(packets[i + 1]).front().text.size();
    EXPECT_GT(packets[i].size() + next, TSL_V5_MAX_PACKET) << "packet " << i;
  }

  // The longest label fills a packet of its own exactly; a longer one is cut to it.
  const TslMapping long_labels{
      0, {{1, std::string(5000, 'x')}, {2, std::string(TSL_V5_MAX_TEXT, 'y')}}};
  const auto alone = tsl_v5_packets("120", long_labels);
  ASSERT_EQ(alone.size(), 3u);
  EXPECT_EQ(alone[0].size(), TSL_V5_MAX_PACKET);
  EXPECT_EQ(alone[1].size(), TSL_V5_MAX_PACKET);
  EXPECT_EQ(read_packets(alone),
            (std::vector<Display>{{0, RED, std::string(TSL_V5_MAX_TEXT, 'x')},
                                  {1, GREEN, std::string(TSL_V5_MAX_TEXT, 'y')},
                                  {2, OFF, "Input 3"}}));
}

TEST(TslEncoders, AHostileTallyIsReadOnlyAsFarAsAddressesGo) {
  const std::string megabyte(1 << 20, '1');
  const auto messages = tsl_v31_messages(megabyte, {});
  ASSERT_EQ(messages.size(), 127u);
  EXPECT_EQ(messages.back(), v31(0xFE, P, "Input 127"));

  const auto displays = read_packets(tsl_v5_packets(megabyte, {}));
  ASSERT_EQ(displays.size(), 65535u);
  EXPECT_EQ(displays.back(), (Display{65534, RED, "Input 65535"}));
  // From the far end of the offsets the reach is the same number of inputs.
  const auto lowest = read_packets(tsl_v5_packets(megabyte, {TslOutput::MIN_ADDRESS_OFFSET, {}}));
  ASSERT_EQ(lowest.size(), 65535u);
  EXPECT_EQ(lowest.front(), (Display{0, RED, "Input 65535"}));
  EXPECT_EQ(lowest.back(), (Display{65534, RED, "Input 131069"}));
}

TEST(TslEncoders, TcpFrameDoublesEveryDle) {
  const struct {
    std::string packet, frame;
  } cases[] = {
      {"", bytes({0xFE, 0x02})},
      {bytes({0x02, 0xFE, 0x02}), bytes({0xFE, 0x02, 0x02, 0xFE, 0xFE, 0x02})},
      {bytes({0xFE, 0xFE}), bytes({0xFE, 0x02, 0xFE, 0xFE, 0xFE, 0xFE})},
      {bytes({0x01, 0xFF, 0xFD}), bytes({0xFE, 0x02, 0x01, 0xFF, 0xFD})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tsl_v5_tcp_frame(c.packet), c.frame);

  // Where DLE turns up in real packets: an index of 254, and a byte count of 254.
  const auto index_254 = tsl_v5_packets("1", {254, {}});
  ASSERT_EQ(index_254.size(), 1u);
  EXPECT_EQ(tsl_v5_tcp_frame(index_254[0]),
            bytes({0xFE, 0x02, 17, 0, 0, 0, 0, 0, 0xFE, 0xFE, 0, RED, 0, 7, 0}) + "Input 1");
  const auto count_254 = tsl_v5_packets("1", {0, {{1, std::string(244, 'z')}}});
  ASSERT_EQ(count_254.size(), 1u);
  EXPECT_EQ(
      tsl_v5_tcp_frame(count_254[0]),
      bytes({0xFE, 0x02, 0xFE, 0xFE, 0, 0, 0, 0, 0, 0, 0, RED, 0, 244, 0}) + std::string(244, 'z'));
  const auto round_trip = unframe(tsl_v5_tcp_frame(count_254[0]) + tsl_v5_tcp_frame(index_254[0]));
  EXPECT_EQ(round_trip, (std::vector<std::string>{count_254[0], index_254[0]}));
}

// A TCP listener that accepts nothing and so reads nothing: the kernel
// completes the links and fills their buffers, and then the sender waits.
class DeafListener {
 public:
  DeafListener() : fd_(peers::make_server_socket()) {
    peers::bind_loopback(fd_, "127.0.0.1", 0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    ::listen(fd_, 4);
  }
  ~DeafListener() { sys::close_socket(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  sys::socket_t fd_;
  std::uint16_t port_ = 0;
};

TslDestination udp(std::uint16_t port, const std::string& version = "5.0") {
  return {"127.0.0.1", port, version, "udp"};
}

TslDestination tcp(std::uint16_t port, const std::string& host = "127.0.0.1") {
  return {host, port, "5.0", "tcp"};
}

std::string frames(const std::string& tally, const TslMapping& mapping = {}) {
  std::string out;
  for (const auto& p : tsl_v5_packets(tally, mapping))
    out += tsl_v5_tcp_frame(p);
  return out;
}

// Waits until `done` holds for the output's status.
bool wait_for_status(const TslOutput& output,
                     const std::function<bool(const std::vector<TslDestinationStatus>&)>& done,
                     std::chrono::milliseconds timeout = 5s) {
  const auto end = Clock::now() + timeout;
  while (!done(output.status())) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool wait_for_state(const TslOutput& output, std::size_t i, const std::string& state,
                    std::chrono::milliseconds timeout = 5s) {
  return wait_for_status(
      output, [&](const auto& s) { return s.size() > i && s[i].state == state; }, timeout);
}

// Every status on_change saw, read from inside the callback: a lock held
// across it would hang the read.
class StatusLog {
 public:
  void attach(TslOutput* output) { output_ = output; }
  // Before the output goes: waits for a callback that may still be reading it.
  void detach() {
    output_ = nullptr;
    while (in_flight_ > 0)
      std::this_thread::yield();
  }
  std::function<void()> listener() {
    return [this] {
      ++in_flight_;
      std::vector<TslDestinationStatus> seen;
      if (auto* output = output_.load()) seen = output->status();
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(seen));
      }
      --in_flight_;
    };
  }
  // The states destination `i` had in the calls, in order, each run of one state once.
  std::vector<std::string> states_of(std::size_t i) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> states;
    for (const auto& s : seen_) {
      if (s.size() > i && (states.empty() || states.back() != s[i].state)) {
        states.push_back(s[i].state);
      }
    }
    return states;
  }

 private:
  std::atomic<TslOutput*> output_{nullptr};
  std::atomic<int> in_flight_{0};
  mutable std::mutex mutex_;
  std::vector<std::vector<TslDestinationStatus>> seen_;
};

TEST(TslOutput, SendsEachTallyToEveryUdpReceiverInItsVersion) {
  UdpReceiver v31_receiver, v5_receiver;
  TslOutput output;
  const TslMapping mapping{3, {{2, "Cam 2"}}};
  output.configure({udp(v31_receiver.port(), "3.1"), udp(v5_receiver.port())}, mapping);
  output.publish("12");
  EXPECT_TRUE(v31_receiver.wait_for_all({v31(0x83, P, "Input 1"), v31(0x84, V, "Cam 2")}));
  EXPECT_TRUE(v5_receiver.wait_for([](const auto& got) {
    return !got.empty() && read_packet(got.back().bytes) ==
                               std::vector<Display>{{3, RED, "Input 1"}, {4, GREEN, "Cam 2"}};
  }));

  const std::size_t before = v31_receiver.datagrams().size();
  output.publish("21");
  EXPECT_TRUE(v31_receiver.wait_for_all({v31(0x83, V, "Input 1"), v31(0x84, P, "Cam 2")}, before));
  EXPECT_TRUE(v5_receiver.wait_for([](const auto& got) {
    return !got.empty() && read_packet(got.back().bytes) ==
                               std::vector<Display>{{3, GREEN, "Input 1"}, {4, RED, "Cam 2"}};
  }));

  const auto status = output.status();
  ASSERT_EQ(status.size(), 2u);
  for (const auto& s : status) {
    EXPECT_EQ(s.state, "sending");
    EXPECT_EQ(s.error, "");
    EXPECT_TRUE(s.last_sent.has_value());
  }
  EXPECT_EQ(status[0].destination, udp(v31_receiver.port(), "3.1"));
}

TEST(TslOutput, RepeatsTheNewestTallyEveryIntervalAndAChangeAtOnce) {
  UdpReceiver receiver;
  TslOutput output;
  output.configure({udp(receiver.port())}, {});
  const std::string first = tsl_v5_packets("1", {}).at(0);
  const std::string second = tsl_v5_packets("2", {}).at(0);
  output.publish("1");
  ASSERT_TRUE(receiver.wait_for([&](const auto& got) { return !got.empty(); }));
  // A change goes out at once, not with the repeat of what came before it.
  output.publish("2");
  ASSERT_TRUE(receiver.wait_for([&](const auto& got) { return got.size() >= 3; }));
  const auto got = receiver.datagrams();
  EXPECT_EQ(got[0].bytes, first);
  EXPECT_EQ(got[1].bytes, second);
  EXPECT_EQ(got[2].bytes, second);
  // Repeated, not sent again and again: a repeat comes an interval after.
  EXPECT_GE(got[2].at - got[1].at, TslOutput::REPEAT_INTERVAL / 2);
}

// A display lit since the output was configured is sent off once its input
// has left the tally (a shorter tally, an empty one as a silent ATEM gives),
// on the change and every repeat, its label kept; one never lit is not sent.
TEST(TslOutput, ADisplayWhoseInputLeftTheTallyIsSentOff) {
  UdpReceiver receiver;
  TslOutput output;
  output.configure({udp(receiver.port(), "3.1")}, mapping(0, {{2, "Cam 2"}}));
  output.publish("0120");
  ASSERT_TRUE(receiver.wait_for_all(
      {v31(0x80, O, "Input 1"), v31(0x81, P, "Cam 2"), v31(0x82, V, "Input 3")}));
  for (const std::string shorter : {"1", ""}) {
    SCOPED_TRACE("then \"" + shorter + "\"");
    const std::size_t before = receiver.datagrams().size();
    output.publish(shorter);
    const std::string first = shorter.empty() ? v31(0x80, O, "Input 1") : v31(0x80, P, "Input 1");
    const std::vector<std::string> change{first, v31(0x81, O, "Cam 2"), v31(0x82, O, "Input 3")};
    EXPECT_TRUE(receiver.wait_for_all(change, before));
    // The repeat sends the same; input 4, sent but never lit, is left alone.
    EXPECT_TRUE(receiver.wait_for_all(change, receiver.datagrams().size()));
    // From the change on: the tally before it may still have been on its way
    // at `before`, input 4 and all.
    const auto got = receiver.datagrams();
    const auto from = std::find_if(got.begin() + static_cast<std::ptrdiff_t>(before), got.end(),
                                   [&](const auto& d) { return d.bytes == first; });
    for (auto d = from; d != got.end(); ++d)
      EXPECT_NE(static_cast<unsigned char>(d->bytes[0]), 0x83u) << "datagram " << d - got.begin();
  }
}

TEST(TslOutput, AFailingDestinationShowsTheSystemsTextAndHoldsUpNoOther) {
  peers::RefusingAddress refusing(PORT);
  const struct {
    TslDestination destination;
    std::string error;
  } cases[] = {
      {tcp(PORT, refusing.address()), peers::refused_text()},
      {{"no such host", 4003, "5.0", "tcp"}, "invalid host name 'no such host'"},
      {{"no such host", 4003, "3.1", "udp"}, "invalid host name 'no such host'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    UdpReceiver healthy;
    StatusLog log;
    TslOutput output(log.listener());
    log.attach(&output);
    output.configure({c.destination, udp(healthy.port())}, {});
    output.publish("1");
    EXPECT_TRUE(healthy.wait_for([](const auto& got) { return !got.empty(); }));
    ASSERT_TRUE(wait_for_state(output, 0, "error"));
    EXPECT_EQ(output.status()[0].error, c.error);
    EXPECT_FALSE(output.status()[0].last_sent.has_value());
    // The retry after the first delay goes on showing the failure.
    std::this_thread::sleep_for(TslOutput::RECONNECT_DELAYS[0] + 500ms);
    EXPECT_EQ(output.status()[0].state, "error");
    const auto states = log.states_of(0);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), "error");
    EXPECT_EQ(std::count(states.begin(), states.end(), "error"), 1);
    log.detach();
  }
}

TEST(TslOutput, ATcpLinkThatEndsIsMadeAgainAndSentTheCurrentTally) {
  enum class End { close, reset, stop_and_restart };
  const struct {
    End end;
    std::string error;
  } cases[] = {
      {End::close, "closed by the receiver"},
      {End::reset, peers::reset_text()},
      {End::stop_and_restart, "closed by the receiver"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto server = std::make_unique<peers::FakeTcpServer>(0, nullptr, nullptr, "127.0.0.1");
    const std::uint16_t port = server->port();
    StatusLog log;
    TslOutput output(log.listener());
    log.attach(&output);
    output.configure({tcp(port)}, {});
    output.publish("12");
    ASSERT_TRUE(server->wait_for_received(frames("12")));
    ASSERT_TRUE(wait_for_state(output, 0, "connected"));

    switch (c.end) {
      case End::close:
        server->close_client();
        break;
      case End::reset:
        server->reset_client();
        break;
      case End::stop_and_restart:
        server.reset();
        break;
    }
    ASSERT_TRUE(wait_for_state(output, 0, "error"));
    EXPECT_EQ(output.status()[0].error, c.error);
    // While it is down only the newest tally counts.
    output.publish("00");
    output.publish("21");
    if (!server)
      server = std::make_unique<peers::FakeTcpServer>(port, nullptr, nullptr, "127.0.0.1");
    const std::size_t clients = c.end == End::stop_and_restart ? 1 : 2;
    ASSERT_TRUE(server->wait_for_clients(clients));
    ASSERT_TRUE(server->wait_for_received(frames("21")));
    EXPECT_EQ(server->received().substr(0, frames("21").size()), frames("21"));
    EXPECT_TRUE(wait_for_state(output, 0, "connected"));
    EXPECT_EQ(log.states_of(0), (std::vector<std::string>{"connected", "error", "connected"}));
    log.detach();
  }
}

// Sanitizers keep freed memory (a quarantine, shadow memory) and run far
// slower: there the memory check is left out, and fewer tallies are sent.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

long rss_kib() {
#ifdef __linux__
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
#endif
  return -1;
}

TEST(TslOutput, AReceiverThatNeverReadsHoldsUpNeitherPublishNorTheOthers) {
  DeafListener deaf_tcp;
  // The healthy receiver keeps only packets whose first display is display 0
  // in green: the last tally's first packet, among megabytes of red ones.
  UdpReceiver deaf_udp(false), healthy(true, 8, [](std::string_view packet) {
    return packet.size() >= 12 && u16(packet, 6) == 0 && u16(packet, 8) == GREEN;
  });
  auto output = std::make_unique<TslOutput>();
  output->configure({tcp(deaf_tcp.port()), udp(deaf_udp.port()), udp(healthy.port())}, {});
  ASSERT_TRUE(wait_for_state(*output, 0, "connected"));

  // Tallies of a megabyte, each sent as over a megabyte of packets, until
  // the link's buffers are full and its send waits: no repeat goes out.
  const std::string tally(1 << 20, '1');
  const auto publish = [&](int count) {
    auto publishing = std::async(std::launch::async, [&] {
      for (int i = 0; i < count; ++i)
        output->publish(tally);
    });
    return publishing.wait_for(20s) == std::future_status::ready;
  };
  bool stuck = false;
  for (int round = 0; round < 5 && !stuck; ++round) {
    ASSERT_TRUE(publish(100));
    const auto sent = output->status()[0].last_sent;
    std::this_thread::sleep_for(TslOutput::REPEAT_INTERVAL + 1s);
    stuck = output->status()[0].last_sent == sent;
  }
  ASSERT_TRUE(stuck) << "the link took everything";

  const long before = rss_kib();
  ASSERT_TRUE(publish(SANITIZED ? 100 : 1000));
  if (before >= 0 && !SANITIZED) {
    // Kept, the tallies would take over 100 MiB.
    EXPECT_LT(rss_kib() - before, 32 * 1024) << "KiB more";
  }

  // Every input has been lit, so the tally goes out with every display.
  output->publish("2");
  EXPECT_TRUE(healthy.wait_for([&](const auto& got) { return !got.empty(); }, 20s));
  const auto status = output->status();
  EXPECT_EQ(status[0].state, "connected");
  EXPECT_EQ(status[1].state, "sending");

  // The end does not wait for the stuck send.
  auto ending = std::async(std::launch::async, [&] { output.reset(); });
  EXPECT_EQ(ending.wait_for(5s), std::future_status::ready);
}

TEST(TslOutput, EndsAtOnceWhileAConnectHangsAndTellsNothingAfter) {
  peers::SilentAddress silent(PORT);
  std::atomic<int> changes{0};
  auto output = std::make_unique<TslOutput>([&] { ++changes; });
  output->configure({tcp(PORT, silent.address())}, {});
  ASSERT_TRUE(wait_for_state(*output, 0, "connecting"));
  output->publish("1");
  const int told = changes;
  auto ending = std::async(std::launch::async, [&] { output.reset(); });
  // Well before the connect would give up by itself.
  ASSERT_EQ(ending.wait_for(TslOutput::CONNECT_TIMEOUT / 2), std::future_status::ready);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(changes, told);
}

TEST(TslOutput, ConfigureReplacesDestinationsAndKeepsTheLinksOfTheSameOnes) {
  UdpReceiver first, second;
  peers::FakeTcpServer server(0, nullptr, nullptr, "127.0.0.1");
  TslOutput output;
  output.configure({udp(first.port()), tcp(server.port())}, {});
  output.publish("1");
  const std::string program = tsl_v5_packets("1", {}).at(0);
  ASSERT_TRUE(first.wait_for_all({program}));
  ASSERT_TRUE(server.wait_for_received(frames("1")));

  // A new mapping and a new receiver get the current tally without a new one.
  const TslMapping labelled{0, {{1, "Host"}}};
  output.configure({tcp(server.port()), udp(second.port())}, labelled);
  const std::string labelled_program = tsl_v5_packets("1", labelled).at(0);
  EXPECT_TRUE(second.wait_for_all({labelled_program}));
  EXPECT_TRUE(server.wait_for_received(frames("1", labelled)));
  EXPECT_EQ(server.client_count(), 1u);
  const auto status = output.status();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].destination, tcp(server.port()));
  EXPECT_EQ(status[0].state, "connected");
  EXPECT_EQ(status[1].destination, udp(second.port()));

  // The one let go hears no more, not even the repeat.
  const std::size_t heard = first.datagrams().size();
  std::this_thread::sleep_for(TslOutput::REPEAT_INTERVAL + 1s);
  EXPECT_EQ(first.datagrams().size(), heard);

  // No destinations: the output is off.
  output.configure({}, {});
  EXPECT_TRUE(output.status().empty());
  EXPECT_TRUE(server.wait_for_client_gone());
}

TEST(TslOutput, ConfigureRefusesAnIncompleteDestinationAndChangesNothing) {
  UdpReceiver receiver;
  TslOutput output;
  output.configure({udp(receiver.port())}, {});
  const struct {
    TslDestination destination;
    int offset;
    std::string error;
  } cases[] = {
      {{"", 4003, "5.0", "udp"}, 0, "TSL destination 2: enter the receiver's address"},
      {{"127.0.0.1", 0, "5.0", "udp"}, 0, "TSL destination 2: enter a port from 1 to 65535"},
      {{"127.0.0.1", 4003, "4.0", "udp"}, 0, "TSL destination 2: the version must be 3.1 or 5.0"},
      {{"127.0.0.1", 4003, "5.0", "UDP "},
       0,
       "TSL destination 2: the transport must be UDP or TCP"},
      {{"127.0.0.1", 4003, "3.1", "tcp"}, 0, "TSL destination 2: version 3.1 goes over UDP only"},
      {{"127.0.0.1", 4003, "5.0", "tcp"},
       -65535,
       "The TSL address offset must be from -65534 to 65534"},
      {{"127.0.0.1", 4003, "5.0", "tcp"},
       65535,
       "The TSL address offset must be from -65534 to 65534"},
  };
  for (const auto& c : cases) {
    try {
      output.configure({udp(receiver.port()), c.destination}, {c.offset, {}});
      ADD_FAILURE() << "accepted: " << c.error;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    const auto status = output.status();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].destination, udp(receiver.port()));
  }
  // The offsets at either end are taken.
  EXPECT_NO_THROW(output.configure({}, {TslOutput::MIN_ADDRESS_OFFSET, {}}));
  EXPECT_NO_THROW(output.configure({}, {TslOutput::MAX_ADDRESS_OFFSET, {}}));
}

}  // namespace
}  // namespace vantrel
