// Hostile peers beside a healthy relay. A switcher, a light or a client of
// the vMix tally server that misbehaves may cost its own link, or its own
// time-out, and nothing more: every test
// keeps the bridge linked to a well-behaved vMix that drives well-behaved
// lights, and checks that its cuts still reach them promptly while the
// hostile peer is at work and after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include "bridge/app.h"
#include "bridge_tally_server.h"
#include "fake_atem.h"
#include "fake_light.h"
#include "fake_tcp_server.h"
#include "fake_vmix.h"
#include "line_client.h"
#include "links/atem.h"
#include "links/tricaster.h"
#include "links/vmix.h"
#include "outputs/vmix_tally_server.h"
#include "recording_window.h"
#include "stdout_capture.h"
#include "switcher_events.h"
#include "test_bridge.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using peers::FakeTcpServer;
using test::LineClient;
using test::SwitcherEvents;
using Clock = std::chrono::steady_clock;

constexpr auto LIGHT_TIME_OUT = TallyLightController::HTTP_TIMEOUT;
// How soon a cut on the healthy switcher must reach its lights whatever a
// hostile peer is doing: below what a relay held up behind one would wait (a
// light's time-out, a stalled tally client's limit), with the rest left for
// sanitizer builds and Wine on a busy machine.
constexpr auto PROMPT = 4s;
static_assert(PROMPT < LIGHT_TIME_OUT && PROMPT < VmixTallyServer::STALL_LIMIT);
// How soon a hostile switcher's link must end once it has sent what ends it.
constexpr auto LINK_ENDS_WITHIN = 5s;
// The most a megabyte from a switcher may take to read and parse: generous,
// for a sanitizer build takes seconds over a deeply nested line on a loaded
// machine; a cost that grew faster than the line, or no end, still shows.
constexpr auto MEGABYTE_WITHIN = 20s;

std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string s(size, '\0');
  for (auto& c : s)
    c = static_cast<char>(random() & 0xFF);
  return s;
}

std::string repeat(std::string_view piece, std::size_t bytes) {
  std::string s;
  s.reserve(bytes + piece.size());
  while (s.size() < bytes)
    s += piece;
  return s;
}

std::chrono::milliseconds ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

enum class Sent { all, closed, stalled };

// Sends to a fake's client without ever blocking on the link, so a client
// that has stopped reading can hold up neither the test nor the fake's
// shutdown. Gives up after `stall` without room.
Sent send_without_blocking(FakeTcpServer::Client& client, std::string_view bytes,
                           std::chrono::milliseconds stall, const std::atomic<bool>& stop) {
  auto deadline = Clock::now() + stall;
  while (!bytes.empty()) {
    const std::optional<std::size_t> n = client.send_now(bytes);
    if (!n) return Sent::closed;
    if (*n > 0) {
      bytes.remove_prefix(*n);
      deadline = Clock::now() + stall;
    } else {
      if (stop || Clock::now() >= deadline) return Sent::stalled;
      std::this_thread::sleep_for(1ms);
    }
  }
  return Sent::all;
}

// A switcher's port that takes a link and sends only what the test makes it send.
class HostileSwitcher {
 public:
  struct FloodEnd {
    Sent how;
    std::size_t bytes;
  };

  explicit HostileSwitcher(std::uint16_t port)
      : server_(port, [this](FakeTcpServer::Client& c) {
          {
            std::lock_guard lock(mutex_);
            client_ = &c;
          }
          accepted_.notify_all();
        }) {}
  ~HostileSwitcher() {
    stop_ = true;
    if (flood_.valid()) flood_.wait();
  }

  const std::string& address() const { return server_.address(); }
  FakeTcpServer& server() { return server_; }

  Sent send(std::string_view bytes, std::chrono::milliseconds stall = 5s) {
    FakeTcpServer::Client* c = client();
    return c ? send_without_blocking(*c, bytes, stall, stop_) : Sent::closed;
  }

  // Sends chunks of `chunk` from a thread of its own until the link is
  // closed, has had no room for `stall`, or `limit` bytes have gone.
  void flood(std::string chunk, std::size_t limit, std::chrono::milliseconds stall) {
    flood_ = std::async(std::launch::async, [this, chunk = std::move(chunk), limit, stall] {
      FloodEnd end{Sent::all, 0};
      while (end.bytes < limit && end.how == Sent::all) {
        end.how = send(chunk, stall);
        if (end.how == Sent::all) end.bytes += chunk.size();
      }
      return end;
    });
  }

  std::optional<FloodEnd> flood_end(std::chrono::milliseconds timeout) {
    if (flood_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return flood_.get();
  }

 private:
  FakeTcpServer::Client* client() {
    std::unique_lock lock(mutex_);
    accepted_.wait_for(lock, 5s, [this] { return client_ != nullptr; });
    return client_;
  }

  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable accepted_;
  FakeTcpServer::Client* client_ = nullptr;  // the newest link; the server keeps it
  FakeTcpServer server_;
  std::future<FloodEnd> flood_;  // last: it uses the members above
};

// One kind of TCP switcher as these tests drive it.
struct SwitcherKind {
  const char* name;
  std::uint16_t port;
  std::string_view subscription;  // what the application sends once linked
  std::string line_end;
  // A line that makes a fresh link report a tally whatever came before it
  // here: for a TriCaster, input 6 on preview, which no case puts on program.
  std::string marker;
  std::string diag_prefix;  // what the link's own diagnostic lines begin with
};

const SwitcherKind VMIX{
    "vMix", VmixConnection::PORT, "SUBSCRIBE TALLY\r\n", "\r\n", "TALLY OK end", "TCP ",
};
const SwitcherKind TRICASTER{
    "TriCaster",
    TricasterConnection::DEFAULT_PORT,
    TricasterConnection::SUBSCRIPTION,
    "\n",
    R"(<shortcut_state name="main_b_row" value="6"/>)",
    "TriCaster",
};

// A hostile switcher and the application's link to it, made beside the
// bridge's own link.
class HostileLink {
 public:
  explicit HostileLink(const SwitcherKind& kind) : kind_(kind), switcher_(kind.port) {}

  // Links up and waits until the switcher has the subscription.
  void connect() {
    if (kind_.port == VmixConnection::PORT) {
      vmix_ = std::make_unique<VmixConnection>(events.callbacks());
      vmix_->connect(switcher_.address());
    } else {
      tricaster_ = std::make_unique<TricasterConnection>(events.callbacks());
      tricaster_->connect(switcher_.address());
    }
    ASSERT_TRUE(events.wait_for("connected"));
    ASSERT_TRUE(switcher_.server().wait_for_received(kind_.subscription));
  }

  bool connected() const { return vmix_ ? vmix_->connected() : tricaster_->connected(); }
  void cleanup() { vmix_ ? vmix_->cleanup() : tricaster_->cleanup(); }

  // Sends the marker line and waits for `expected` tallies and the marker's:
  // every line before it has then been handled. Returns the tallies before
  // the marker's; a line that reported more than expected shows among them.
  std::vector<std::string> tallies_before_marker(
      std::size_t expected, std::chrono::milliseconds within = LINK_ENDS_WITHIN) {
    EXPECT_EQ(switcher_.send(kind_.marker + kind_.line_end), Sent::all);
    EXPECT_TRUE(events.wait_for("tally", expected + 1, within));
    auto tallies = events.tallies();
    if (!tallies.empty()) tallies.pop_back();
    return tallies;
  }

  HostileSwitcher& switcher() { return switcher_; }
  SwitcherEvents events;

 private:
  const SwitcherKind& kind_;
  HostileSwitcher switcher_;
  std::unique_ptr<VmixConnection> vmix_;
  std::unique_ptr<TricasterConnection> tricaster_;
};

// The bridge linked to a healthy vMix, with healthy lights on inputs 1 and 2.
class HostilePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    use_lights({});
    ASSERT_EQ(api->connect("vMix", vmix.address()), Json({{"success", true}}));
    ASSERT_TRUE(vmix.wait_for_subscriptions());
  }

  // The healthy lights, with the lights at `between` on input 3 between them:
  // no tally here is that long, so their state is off from first to last.
  void use_lights(const std::vector<std::string>& between) {
    Json lights = Json::array({{{"ip", first.address()}, {"input_num", "1"}}});
    for (const auto& address : between)
      lights.push_back({{"ip", address}, {"input_num", "3"}});
    lights.push_back({{"ip", last.address()}, {"input_num", "2"}});
    api->set_tally_lights(lights);
  }

  struct CutTimes {
    Clock::duration first, last;
  };

  // Cuts between inputs 1 and 2 on the healthy switcher, so both healthy
  // lights change, and checks that each gets its new state within `within`.
  // `rest` is the tally of the inputs after them.
  CutTimes cut(Clock::duration within = PROMPT, const std::string& rest = "") {
    program_on_first_ = !program_on_first_;
    tally_ = (program_on_first_ ? "12" : "21") + rest;
    const std::string& tally = tally_;
    SCOPED_TRACE("cut to " + tally);
    const std::size_t first_before = first.requests().size();
    const std::size_t last_before = last.requests().size();
    const auto start = Clock::now();
    vmix.set_tally(tally);
    const bool reached = first.wait_for_requests(first_before + 1, ms(within)) &&
                         last.wait_for_requests(last_before + 1, ms(start + within - Clock::now()));
    EXPECT_TRUE(reached) << "the healthy lights were not commanded within " << ms(within).count()
                         << " ms";
    if (!reached) return {Clock::duration::max(), Clock::duration::max()};
    EXPECT_EQ(first.states().back(), program_on_first_ ? "red" : "green");
    EXPECT_EQ(last.states().back(), program_on_first_ ? "green" : "red");
    return {first.requests().back().at - start, last.requests().back().at - start};
  }

  test::StdoutCapture capture;
  peers::FakeVmix vmix;
  peers::FakeLight first, last;
  test::TestBridge bridge;  // after the fakes: it ends before them
  test::RecordingWindow& window = bridge.window;
  std::shared_ptr<Api>& api = bridge.api;
  std::string tally_;  // the healthy switcher's, as of the last cut

 private:
  bool program_on_first_ = false;
};

// Switchers.

TEST_F(HostilePeers, EndlessLineEndsOnlyItsOwnLink) {
  struct Case {
    const SwitcherKind& kind;
    std::size_t bound;
    std::string error;
  };
  const Case cases[] = {
      {VMIX, VmixConnection::MAX_PENDING, "TCP listener error: no CR LF within 1048576 bytes"},
      {TRICASTER, TricasterConnection::MAX_PENDING,
       "TriCaster listener error: no line feed within 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind.name);
    HostileLink hostile(c.kind);
    ASSERT_NO_FATAL_FAILURE(hostile.connect());

    // Half the bound waits for its line end while the healthy switcher cuts.
    ASSERT_EQ(hostile.switcher().send(std::string(c.bound / 2, '0')), Sent::all);
    cut();
    EXPECT_TRUE(hostile.connected());

    // Then megabytes more, as fast as the link takes them.
    constexpr std::size_t limit = 64u << 20;
    hostile.switcher().flood(std::string(64 * 1024, '0'), limit, 10s);
    cut();
    ASSERT_TRUE(hostile.events.wait_for("disconnected", 1, MEGABYTE_WITHIN));
    EXPECT_FALSE(hostile.connected());

    // Released, the link is closed, which ends the flood.
    hostile.cleanup();
    const auto end = hostile.switcher().flood_end(LINK_ENDS_WITHIN);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->how, Sent::closed);

    EXPECT_EQ(capture.lines_starting(c.kind.diag_prefix), std::vector<std::string>{c.error});
    EXPECT_EQ(hostile.events.count("disconnected"), 1u);
    EXPECT_EQ(hostile.events.count("error"), 0u);
    EXPECT_TRUE(hostile.events.tallies().empty());
    cut();
  }
  EXPECT_EQ(api->get_status()["connected"], true);
}

TEST_F(HostilePeers, GarbageBytesCostAtMostTheirOwnLink) {
  struct Case {
    const char* name;
    const SwitcherKind& kind;
    std::string bytes;
    // The link ends with a line beginning so; empty: it goes on, and reports these tallies.
    std::string error;
    std::vector<std::string> tallies = {};
  };
  std::string random_line = random_bytes(64 * 1024, 7);
  std::replace(random_line.begin(), random_line.end(), '\n', ' ');
  const std::string nuls =
      "\0\0\x01\x7F\x1B[2J\0\r\n"s + "\0TALLY OK 1\r\n"s + "TALLY OK 1\0\x1B"s + "2\r\n";
  const Case cases[] = {
      // vMix text must be well-formed UTF-8.
      {"vmix_random_bytes", VMIX, random_bytes(64 * 1024, 1) + "\r\n",
       "TCP listener error: invalid UTF-8: byte 0x"},
      {"vmix_invalid_byte_in_a_tally", VMIX, "TALLY OK 1\xFF"s + "2\r\n",
       "TCP listener error: invalid UTF-8: byte 0xFF at offset "},
      // NULs and control characters are text: they are forwarded, never acted on.
      {"vmix_nuls_and_controls", VMIX, nuls, "", {"1\0\x1B"s + "2"}},
      // A TriCaster's bytes are decoded with replacement, so nothing here ends its link.
      {"tricaster_random_line", TRICASTER, random_line + "\n", ""},
      {"tricaster_random_bytes_and_line_feeds", TRICASTER, random_bytes(64 * 1024, 2) + "\n", ""},
      // A NUL makes a state line not well-formed: the patterns still find its row.
      {"tricaster_nul_in_a_state_line",
       TRICASTER,
       std::string(R"(<shortcut_state name="main_a_row" value="3"/>)") + '\0' + "\n",
       "",
       {"00010000"}},
      {"tricaster_invalid_utf8_in_a_state_line",
       TRICASTER,
       R"(<shortcut_state name="main_a_row" value="4"/>)"
       "\xFF\xC0\x80\xED\xA0\x80\n",
       "",
       {"00001000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t lines_before = capture.lines_starting(c.kind.diag_prefix).size();
    HostileLink hostile(c.kind);
    ASSERT_NO_FATAL_FAILURE(hostile.connect());
    ASSERT_EQ(hostile.switcher().send(c.bytes), Sent::all);
    cut();
    if (c.error.empty()) {
      EXPECT_EQ(hostile.tallies_before_marker(c.tallies.size()), c.tallies);
      EXPECT_TRUE(hostile.connected());
      EXPECT_EQ(hostile.events.count("disconnected"), 0u);
    } else {
      ASSERT_TRUE(hostile.events.wait_for("disconnected", 1, LINK_ENDS_WITHIN));
      EXPECT_TRUE(hostile.events.tallies().empty());
      const auto lines = capture.lines_starting(c.kind.diag_prefix);
      ASSERT_EQ(lines.size(), lines_before + 1);
      EXPECT_TRUE(lines.back().starts_with(c.error)) << lines.back();
      hostile.cleanup();
      EXPECT_TRUE(hostile.switcher().server().wait_for_client_gone());
    }
    EXPECT_EQ(hostile.events.count("error"), 0u);
    cut();
  }
  EXPECT_EQ(api->get_status()["connected"], true);
}

TEST_F(HostilePeers, TricasterMegabyteLinesAreParsedOrEndTheLinkAtTheBound) {
  // Lines well under the bound are taken whole; the one well over it ends the
  // link before its line feed arrives.
  constexpr std::size_t under = TricasterConnection::MAX_PENDING - 4096;
  constexpr std::size_t over = TricasterConnection::MAX_PENDING + 64 * 1024;
  const auto states = [](std::size_t size, std::string_view row, bool well_formed) {
    const std::string last = R"(<shortcut_state name=")" + std::string(row) + R"(" value="5"/>)";
    const std::string head = well_formed ? "<shortcut_states>" : "<shortcut_states><";
    return head + repeat(R"(<shortcut_state name="preview_mix" value="1"/>)", size - 256) + last +
           "</shortcut_states>";
  };
  const auto deep_tree = [](std::size_t size) {
    const std::size_t levels = size / 8;
    return repeat("<a>", 3 * levels) + R"(<entry key="main_a_row" value="3"/>)" +
           repeat("</a>", 4 * levels);
  };
  const auto laughs = [](std::size_t size, std::string_view text) {
    std::string line =
        R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY l0 ")" + std::string(text) + R"(">)";
    for (int i = 1; i < 10; ++i) {
      line += "<!ENTITY l" + std::to_string(i) + " \"" +
              repeat("&l" + std::to_string(i - 1) + ";", 40) + "\">";
    }
    line += "]><r>";
    return line + repeat("&l9;", size - line.size() - 8) + "</r>";
  };
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> tallies;
    bool ends_link = false;
  };
  const Case cases[] = {
      {"well_formed", states(under, "main_a_row", true), {"00000100"}},
      {"not_well_formed_found_by_the_patterns", states(under, "main_b_row", false), {"00000200"}},
      {"deeply_nested", deep_tree(under), {"00010000"}},
      // Refused by the expansion limit: the patterns find the row in the declarations.
      {"billion_laughs", laughs(under, "main_a_row=7 "), {"00000001"}},
      {"over_the_bound", states(over, "main_a_row", true), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileLink hostile(TRICASTER);
    ASSERT_NO_FATAL_FAILURE(hostile.connect());
    const auto sent = Clock::now();
    ASSERT_EQ(hostile.switcher().send(c.line + "\n"), Sent::all);
    cut();  // while the line is read and parsed
    if (c.ends_link) {
      ASSERT_TRUE(hostile.events.wait_for("disconnected", 1, MEGABYTE_WITHIN));
      EXPECT_EQ(
          capture.lines_starting("TriCaster"),
          std::vector<std::string>{"TriCaster listener error: no line feed within 1048576 bytes"});
    } else {
      EXPECT_EQ(hostile.tallies_before_marker(c.tallies.size(), MEGABYTE_WITHIN), c.tallies);
      EXPECT_TRUE(hostile.connected());
      EXPECT_EQ(hostile.events.count("disconnected"), 0u);
    }
    EXPECT_LT(Clock::now() - sent, MEGABYTE_WITHIN);
    EXPECT_EQ(hostile.events.count("error"), 0u);
  }

  // The costliest of them back to back: the parser is kept busy, the relay
  // beside it is not held up, and releasing the link waits for one line at most.
  HostileLink busy(TRICASTER);
  ASSERT_NO_FATAL_FAILURE(busy.connect());
  busy.switcher().flood(deep_tree(under) + "\n", 256 * under, MEGABYTE_WITHIN);
  ASSERT_TRUE(busy.events.wait_for_tally("00010000", MEGABYTE_WITHIN));
  cut();
  cut();
  const auto released = Clock::now();
  busy.cleanup();
  EXPECT_LT(Clock::now() - released, MEGABYTE_WITHIN);
  const auto end = busy.switcher().flood_end(MEGABYTE_WITHIN);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->how, Sent::closed);
  EXPECT_EQ(busy.events.count("disconnected"), 0u);
  EXPECT_EQ(busy.events.tallies(), std::vector<std::string>{"00010000"});

  cut();
  EXPECT_TRUE(capture.lines_starting("TCP").empty());
}

TEST_F(HostilePeers, AtemFloodOfBrokenDatagramsCostsNeitherLink) {
  if (!ATEM_AVAILABLE) GTEST_SKIP() << "this build has no ATEM client";
  peers::FakeAtem atem({0x01, 0x02});
  SwitcherEvents events;
  AtemConnection link(events.callbacks());
  link.connect(atem.address());
  ASSERT_TRUE(events.wait_for_tally("12"));
  ASSERT_TRUE(atem.wait_for_acks());

  // Every one is built from the packet the switcher would send next, holding
  // a table that would show if any of them were taken.
  const std::string valid = atem.next_reliable(peers::atem_tally_command({1, 1, 1, 1, 1}));
  const auto with_u16 = [&](std::size_t at, std::uint16_t value) {
    std::string d = valid;
    d[at] = static_cast<char>(value >> 8);
    d[at + 1] = static_cast<char>(value & 0xFF);
    return d;
  };
  const auto u16_at = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(valid[at]) << 8 |
                                      static_cast<std::uint8_t>(valid[at + 1]));
  };
  // The length is the low 11 bits of the first two bytes; the flags above it stay.
  const auto with_length = [&](std::uint16_t length) {
    return with_u16(0, static_cast<std::uint16_t>((u16_at(0) & 0xF800) | length));
  };
  std::string closing_another(20, '\0');
  closing_another[0] = 0x10;
  closing_another[1] = 0x14;
  closing_another[2] = static_cast<char>(valid[2] ^ 0x01);
  closing_another[3] = valid[3];
  closing_another[12] = 0x04;
  const std::vector<std::string> broken = {
      valid.substr(0, 7),                  // shorter than a header
      valid.substr(0, valid.size() - 3),   // its length says more than came
      with_length(12),                     // its length says less
      with_length(0x07FF),                 // the largest length, on a short packet
      with_length(0),                      // no length at all
      valid + std::string(60000, '\x01'),  // far beyond any datagram of the protocol
      with_u16(2, static_cast<std::uint16_t>(u16_at(2) ^ 1)),                 // another session
      with_u16(10, static_cast<std::uint16_t>((u16_at(10) + 100) & 0x7FFF)),  // an id far ahead
      closing_another,  // closing another session
  };

  // The flood runs until both cuts are through, at a pace the switcher's own
  // packets can still get through between.
  std::atomic<bool> stop{false};
  auto flood = std::async(std::launch::async, [&] {
    for (int round = 0; round < 200 || !stop; ++round) {
      for (const auto& d : broken)
        atem.send_raw(d);
      std::this_thread::sleep_for(1ms);
    }
  });
  cut();
  cut();
  stop = true;
  flood.get();

  atem.set_tally({0x02, 0x00, 0x01});
  ASSERT_TRUE(events.wait_for_tally("201"));
  EXPECT_TRUE(link.connected());
  EXPECT_EQ(events.tallies(), (std::vector<std::string>{"12", "201"}));
  EXPECT_EQ(events.count("connected"), 1u);
  EXPECT_EQ(events.count("disconnected"), 0u);
  EXPECT_EQ(events.count("error"), 0u);
  EXPECT_EQ(atem.sessions().size(), 1u);
  cut();
}

// Lights.

// A light that misbehaves, put in the list between the healthy ones.
class MisbehavingLight {
 public:
  virtual ~MisbehavingLight() = default;
  virtual std::string address() const = 0;
  virtual std::size_t commands() const = 0;
};

class SlowLight : public MisbehavingLight {
 public:
  std::string address() const override { return light.address(); }
  std::size_t commands() const override { return light.requests().size(); }
  peers::FakeLight light;
};

std::string repeated(const std::string& unit, std::size_t at_least) {
  std::string out;
  while (out.size() < at_least)
    out += unit;
  return out;
}

// Answers every request with `head` and then `filler` over and over, until
// the client closes the link (or ten seconds have gone).
class EndlessReply : public MisbehavingLight {
 public:
  // The filler goes in batches of some 16 KiB, so a flood stays a flood where
  // each send costs much (Wine).
  EndlessReply(std::string head, const std::string& filler)
      : head_(std::move(head)),
        filler_(repeated(filler, 16 * 1024)),
        server_(0, {},
                [this](FakeTcpServer::Client& c, std::string_view chunk) { answer(c, chunk); }) {}
  ~EndlessReply() override { stop_ = true; }

  std::string address() const override {
    return server_.address() + ":" + std::to_string(server_.port());
  }
  // Every command comes on a link of its own.
  std::size_t commands() const override { return server_.client_count(); }

 private:
  void answer(FakeTcpServer::Client& c, std::string_view chunk) {
    c.inbox.append(chunk);
    if (c.inbox.find("\r\n\r\n") == std::string::npos) return;
    c.inbox.clear();
    const auto give_up = Clock::now() + 10s;
    if (send_without_blocking(c, head_, 10s, stop_) != Sent::all) return;
    while (Clock::now() < give_up && send_without_blocking(c, filler_, 10s, stop_) == Sent::all) {
    }
  }

  std::string head_, filler_;
  std::atomic<bool> stop_{false};
  FakeTcpServer server_;  // last: its threads use the members above
};

struct LightCase {
  const char* name;
  std::function<std::unique_ptr<MisbehavingLight>()> make;
  bool costs_its_time_out;
  std::string line;  // how its command is written out, up to its address
};

void PrintTo(const LightCase& c, std::ostream* os) {
  *os << c.name;
}

class HostileLight : public HostilePeers, public ::testing::WithParamInterface<LightCase> {};

std::unique_ptr<MisbehavingLight> slow_light(const std::function<void(peers::FakeLight&)>& set) {
  auto light = std::make_unique<SlowLight>();
  set(light->light);
  return light;
}

const LightCase LIGHTS[] = {
    {"Stalled", [] { return slow_light([](auto& l) { l.stall(true); }); }, true,
     "Error sending to "},
    // Its whole answer would take some 13 s, a byte at a time.
    {"Trickling", [] { return slow_light([](auto& l) { l.set_pace(0ms, 200ms); }); }, true,
     "Error sending to "},
    // Read up to the bound on a reply body, which is never used, and taken as answered.
    {"EndlessBody",
     [] {
       return std::make_unique<EndlessReply>("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n",
                                             std::string(16 * 1024, 'x'));
     },
     false, "Sent off to "},
    {"EndlessGarbage",
     [] { return std::make_unique<EndlessReply>("", random_bytes(16 * 1024, 3)); }, false,
     "Error sending to "},
    {"EndlessInterimReplies",
     [] { return std::make_unique<EndlessReply>("", "HTTP/1.1 100 Continue\r\n\r\n"); }, false,
     "Error sending to "},
    {"EndlessHeaders",
     [] {
       return std::make_unique<EndlessReply>("HTTP/1.1 200 OK\r\n",
                                             "X-Filler: " + std::string(1000, 'x') + "\r\n");
     },
     false, "Error sending to "},
};

TEST_P(HostileLight, CostsAtMostItsTimeOutAndOnlyWhenItsStateChanges) {
  const auto light = GetParam().make();
  use_lights({light->address()});

  // The first cut commands it "off", holding up only the light after it.
  const auto first_cut = cut(LIGHT_TIME_OUT + PROMPT);
  EXPECT_LT(first_cut.first, PROMPT);
  if (GetParam().costs_its_time_out) {
    EXPECT_GE(first_cut.last, LIGHT_TIME_OUT - 500ms);
  }
  EXPECT_EQ(light->commands(), 1u);
  // Ended by its time-out, or by what it sent, which no clock ended.
  const auto ended = capture.lines_starting(GetParam().line + light->address());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].find("timed out") != std::string::npos, GetParam().costs_its_time_out)
      << ended[0];

  // Its state stays off: later cuts pass it by.
  cut();
  cut();
  EXPECT_EQ(light->commands(), 1u);
  const auto lines = capture.lines();
  const auto about = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(light->address()) != std::string::npos;
  });
  EXPECT_EQ(about, 1);
  EXPECT_EQ(api->get_status()["connected"], true);
}

INSTANTIATE_TEST_SUITE_P(HostilePeers, HostileLight, ::testing::ValuesIn(LIGHTS),
                         [](const auto& info) { return std::string(info.param.name); });

// Clients of the vMix tally server.

// The healthy relay with its vMix tally server on and a light made for vMix
// subscribed to it, which must get every cut as promptly as the lights.
class HostileTallyClients : public HostilePeers {
 protected:
  void SetUp() override {
    HostilePeers::SetUp();
    HostilePeers::cut();  // a tally before the server starts, which it must know
    port_ = test::serve_tally(*api);
    healthy_ = subscribe();
  }

  // A greeted client, from `from` (a loopback address) when given.
  std::unique_ptr<LineClient> connect(const std::string& from = {}) {
    return test::greeted_client(port_, from);
  }
  // One that says nothing, not even reading its greeting.
  std::unique_ptr<LineClient> silent_client(const std::string& from) {
    return std::make_unique<LineClient>(port_, "127.0.0.1", 0, from);
  }
  std::unique_ptr<LineClient> subscribe() { return test::subscribed_client(port_, tally_); }

  // A cut that the lights and the healthy client must both get promptly.
  void cut(const std::string& rest = "") {
    HostilePeers::cut(PROMPT, rest);
    EXPECT_EQ(healthy_->line(PROMPT), "TALLY OK " + tally_);
  }

  Json clients() { return api->get_outputs()["vmix_tally_server"]["clients"]; }
  bool wait_for_clients(std::size_t count) {
    const auto deadline = Clock::now() + LINK_ENDS_WITHIN;
    while (clients().size() != count) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // The line the server wrote when it dropped `client`, if one.
  std::vector<std::string> dropped(const LineClient& client) {
    return capture.lines_starting("vMix tally server: dropped " + client.address() + ": ");
  }

  // How many refusals the server's lines have told of so far, one at a
  // time or counted together.
  std::size_t refusals_told() {
    static const std::regex counted(R"(^vMix tally server: also refused (\d+) clients)");
    std::size_t told = 0;
    for (const auto& line : capture.lines_starting("vMix tally server: ")) {
      std::smatch m;
      if (line.starts_with("vMix tally server: refused ")) {
        ++told;
      } else if (std::regex_search(line, m, counted)) {
        told += std::stoul(m[1].str());
      }
    }
    return told;
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<LineClient> healthy_;
};

// A loopback address of its own for each of the clients of a test, as so
// many hosts: 127.0.0.(first + i).
std::string host(int first, std::size_t i) {
  return "127.0.0." + std::to_string(first + static_cast<int>(i));
}

TEST_F(HostileTallyClients, OneClientTooManyIsRefusedAndTheRestAreServed) {
  std::vector<std::unique_ptr<LineClient>> clients;
  while (clients.size() + 1 < VmixTallyServer::MAX_CLIENTS)
    clients.push_back(connect(host(100, clients.size())));
  ASSERT_TRUE(wait_for_clients(VmixTallyServer::MAX_CLIENTS));

  LineClient refused(port_);
  EXPECT_EQ(refused.line(), "VERSION ER Too many clients");
  EXPECT_TRUE(refused.until_closed(LINK_ENDS_WITHIN));
  cut();
  EXPECT_EQ(this->clients().size(), VmixTallyServer::MAX_CLIENTS);
  EXPECT_EQ(capture.lines_starting("vMix tally server: refused "),
            std::vector<std::string>{"vMix tally server: refused " + refused.address() +
                                     ": 32 clients already"});

  // A client that leaves makes room for the next.
  clients.pop_back();
  ASSERT_TRUE(wait_for_clients(VmixTallyServer::MAX_CLIENTS - 1));
  auto next = subscribe();
  cut();
  EXPECT_EQ(next->line(PROMPT), "TALLY OK " + tally_);
}

TEST_F(HostileTallyClients, ALineTooLongOrNotTextEndsOnlyItsClient) {
  const struct {
    const char* name;
    std::string bytes;
    std::string why;
  } cases[] = {
      {"endless_line", std::string(64 * 1024, 'A'), "no line end within 1024 bytes"},
      {"long_line", std::string(2000, 'A') + "\r\n", "a line longer than 1024 bytes"},
      {"nul_after_subscribing", "SUBSCRIBE TALLY\r\nTALLY\0\r\n"s, "byte 0x00 is not text"},
      {"garbage", random_bytes(4096, 7), "byte 0x"},
      {"invalid_utf8", "TALLY \xc0\xaf\r\n", "invalid UTF-8: byte 0xC0"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto hostile = connect(host(100, i));  // each written of: a host of its own
    ASSERT_TRUE(wait_for_clients(2));
    hostile->send(c.bytes);
    EXPECT_TRUE(hostile->until_closed(LINK_ENDS_WITHIN));
    EXPECT_TRUE(wait_for_clients(1));
    const auto lines = dropped(*hostile);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(
        lines[0].starts_with("vMix tally server: dropped " + hostile->address() + ": " + c.why))
        << lines[0];
    cut();
  }
}

TEST_F(HostileTallyClients, AClientThatNeverReadsHoldsNoBacklogAndIsDroppedWhenStalled) {
  // It takes little of the system's memory itself, so what it holds shows.
  LineClient hog(port_, "127.0.0.1", 16 * 1024);
  ASSERT_TRUE(hog.line().has_value());
  hog.send("SUBSCRIBE TALLY\r\n");
  ASSERT_EQ(hog.line(), "SUBSCRIBE OK TALLY Subscribed");

  // Megabytes of tally lines from the switcher, were each kept for it; the
  // lights' inputs stay as they are, so only the outputs have work. Each
  // tally its own: its number in base 3 in the inputs after the lights'.
  const auto inputs = [](int i) {
    std::string rest(VmixTallyServer::MAX_INPUTS - 2, '0');
    for (std::size_t at = 0; i > 0; i /= 3)
      rest[at++] = static_cast<char>('0' + i % 3);
    return rest;
  };
  cut();
  const std::string lights = tally_;
  constexpr int changes = 5000;
  for (int i = 1; i <= changes; ++i)
    vmix.set_tally(lights + inputs(i));
  tally_ = lights + inputs(changes);
  EXPECT_TRUE(healthy_->until("TALLY OK " + tally_, MEGABYTE_WITHIN));

  // Then every cut reaches the lights and the healthy client promptly while
  // the hog stalls, until it is dropped for it. Each cut is one more line
  // for the hog, so however much the flood left unsent, its buffers fill.
  const auto deadline = Clock::now() + VmixTallyServer::STALL_LIMIT + LINK_ENDS_WITHIN;
  for (int i = changes + 1; clients().size() == 2 && Clock::now() < deadline; ++i)
    cut(inputs(i));
  ASSERT_EQ(clients().size(), 1u);
  EXPECT_EQ(clients()[0]["address"], healthy_->address());
  EXPECT_EQ(dropped(hog), std::vector<std::string>{"vMix tally server: dropped " + hog.address() +
                                                   ": behind with its output for 5 s"});
  cut();

  // What had reached it is tally lines (the last may be cut short by the
  // drop), and far less than was sent.
  std::string all;
  EXPECT_TRUE(hog.until_closed(LINK_ENDS_WITHIN, &all));
  EXPECT_LT(all.size(), 1u << 20);
  std::size_t at = 0, lines_read = 0;
  for (std::size_t end; (end = all.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string line = all.substr(at, end - at);
    ++lines_read;
    ASSERT_TRUE(line.starts_with("TALLY OK ")) << line;
  }
  EXPECT_GT(lines_read, 1u);
}

// Connections that say nothing hold no place for long, and no host holds
// every place: a light arriving after 80 of them, from one host and from
// forty others, is served within the idle limit, and the subscribed client,
// which never sends again, stays.
TEST_F(HostileTallyClients, SilentConnectionsFromOneHostOrManyLockNoLightOut) {
  std::vector<std::unique_ptr<LineClient>> silent;
  for (int i = 0; i < 40; ++i)
    silent.push_back(silent_client("127.0.0.200"));
  for (std::size_t i = 0; i < 40; ++i)
    silent.push_back(silent_client(host(100, i)));
  const auto flooded = Clock::now();
  const auto served_by = flooded + VmixTallyServer::IDLE_LIMIT + 1s;
  ASSERT_TRUE(wait_for_clients(VmixTallyServer::MAX_CLIENTS));
  const Json full = clients();
  EXPECT_EQ(std::count_if(full.begin(), full.end(),
                          [](const Json& c) {
                            return c["address"].get<std::string>().starts_with("127.0.0.200:");
                          }),
            static_cast<long>(VmixTallyServer::MAX_CLIENTS_PER_ADDRESS));
  cut();

  // The light tries again until it has a place, as lights made for vMix do.
  std::unique_ptr<LineClient> light;
  while (!light) {
    ASSERT_LT(Clock::now(), served_by) << "the light found no place";
    auto client = std::make_unique<LineClient>(port_, "127.0.0.1", 0, "127.0.0.99");
    if (client->line() == "VERSION OK 27.0.0.49") {
      light = std::move(client);
    } else {
      std::this_thread::sleep_for(100ms);  // a light's own pause between tries
    }
  }
  light->send("SUBSCRIBE TALLY\r\n");
  EXPECT_EQ(light->line(), "SUBSCRIBE OK TALLY Subscribed");
  EXPECT_EQ(light->line(), "TALLY OK " + tally_);
  EXPECT_LT(Clock::now(), served_by);

  ASSERT_TRUE(wait_for_clients(2));
  EXPECT_EQ(clients()[0]["address"], healthy_->address());
  EXPECT_EQ(clients()[1]["address"], light->address());
  cut();
  EXPECT_EQ(light->line(PROMPT), "TALLY OK " + tally_);
  EXPECT_EQ(capture
                .lines_starting("vMix tally server: dropped " + silent.front()->address() +
                                ": no command and not subscribed for 10 s")
                .size(),
            1u);
}

// A host that reconnects in a loop, refused each time, cannot fill a log:
// at most two lines per interval, and every refusal counted.
TEST_F(HostileTallyClients, AHostReconnectingInALoopWritesABoundedNumberOfLines) {
  const std::string from = "127.0.0.201";
  // Every place its address may have, held by subscribers, which the idle
  // limit leaves alone however long the loop takes.
  std::vector<std::unique_ptr<LineClient>> held;
  while (held.size() < VmixTallyServer::MAX_CLIENTS_PER_ADDRESS)
    held.push_back(test::subscribed_client(port_, tally_, from));
  const auto start = Clock::now();
  constexpr std::size_t refused = 10000;
  for (std::size_t i = 0; i < refused; ++i) {
    LineClient client(port_, "127.0.0.1", 0, from);
    ASSERT_EQ(client.line(), "VERSION ER Too many clients from this address") << i;
  }
  cut();
  const auto deadline = Clock::now() + VmixTallyServer::REPORT_INTERVAL + LINK_ENDS_WITHIN;
  while (refusals_told() < refused && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(refusals_told(), refused);
  const auto intervals = (Clock::now() - start) / VmixTallyServer::REPORT_INTERVAL + 1;
  EXPECT_LE(capture.lines_starting("vMix tally server: ").size(),
            2 * static_cast<std::size_t>(intervals));
}

TEST_F(HostileTallyClients, AClientThatSaysNothingCostsOnlyItsPlace) {
  auto silent = std::make_unique<LineClient>(port_);  // never even reads its greeting
  ASSERT_TRUE(wait_for_clients(2));
  for (int i = 0; i < 5; ++i)
    cut();
  const Json now = clients();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[1]["address"], silent->address());
  EXPECT_EQ(now[1]["subscribed"], false);
}

TEST_F(HostileTallyClients, AClientThatEndsMidLineIsForgotten) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    auto client = connect();
    ASSERT_TRUE(wait_for_clients(2));
    client->send("SUBSCRIBE TALLY\r\nTALLY\r\nSUBSCR");
    reset ? client->reset() : client.reset();
    EXPECT_TRUE(wait_for_clients(1));
    cut();
  }
  // One that only stops sending still gets its answers, then the end, and
  // that is no failure.
  auto client = connect();
  client->send("TALLY\r\nTALLY\r\nSUBSCRIBE TAL");
  client->shut_down_sending();
  EXPECT_EQ(client->line(), "TALLY OK " + tally_);
  EXPECT_EQ(client->line(), "TALLY OK " + tally_);
  EXPECT_TRUE(client->until_closed(LINK_ENDS_WITHIN));
  EXPECT_TRUE(wait_for_clients(1));
  cut();
  EXPECT_TRUE(dropped(*client).empty());
}

}  // namespace
}  // namespace vantrel
