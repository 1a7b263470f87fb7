/*
 * Runs an AtemConnection against a fake switcher on loopback and checks what it reports, in which
 * order and on which thread. Typically a test gives the fake a tally table, connects, waits for an
 * event or a datagram, then compares the recorded events, so that a surplus report fails as surely
 * as a missing one. Connecting leaves the work to a worker thread, which waits for the link and
 * then reads the table at intervals. To show that nothing more is reported, tests therefore sleep
 * through several reads before they look again.
 */
#include "links/atem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fake_atem.h"
#include "loopback.h"
#include "switcher_events.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using peers::FakeAtem;
using test::SwitcherEvents;
using Clock = std::chrono::steady_clock;
using Flags = std::vector<std::uint8_t>;

// Long enough for several reads of the table.
constexpr auto SETTLE = 4 * AtemConnection::POLL_INTERVAL;
// Loopback, outside the addresses the fakes take: nothing listens there.
constexpr const char* NOBODY = "127.0.0.254";

// The flags must equal hello exactly, so a hello combined with another flag does not count. A
// datagram that does not parse gives false.
bool is_closing_hello(const std::string& datagram) {
  const auto h = peers::parse_atem_header(datagram);
  return h && h->flags == peers::atem_flag::hello && h->hello_opcode == 0x04;
}

// Tests the one bit, unlike the hello check: an acknowledgement may travel with other flags set.
bool is_ack(const std::string& datagram) {
  const auto h = peers::parse_atem_header(datagram);
  return h && (h->flags & peers::atem_flag::ack_reply) != 0;
}

// Searches the whole list on each look, so a closing hello that arrived before this call is found
// too.
bool closed_by_client(FakeAtem& atem) {
  return atem.wait_for_received(
      [](auto& r) { return std::any_of(r.begin(), r.end(), is_closing_hello); });
}

// A datagram to the switcher at `host`, from a socket of the test's own.
void send_to_switcher(const std::string& host, const std::string& datagram) {
  const sys::socket_t fd = peers::make_socket(SOCK_DGRAM);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(FakeAtem::PORT);
  ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
  ::sendto(fd, datagram.data(), static_cast<int>(datagram.size()), 0,
           reinterpret_cast<const sockaddr*>(&to), sizeof to);
  sys::close_socket(fd);
}

std::vector<std::string> kinds(const SwitcherEvents& events) {
  std::vector<std::string> out;
  for (const auto& e : events.events())
    out.push_back(e.kind);
  return out;
}

// Each case brings up a link with one table, applies the changes one at a time and compares the
// full sequence of tally strings.
TEST(AtemConnection, ReportsOnlyChangesOfTheTallyString) {
  struct Case {
    const char* name;
    Flags dump;                  // the table when the link comes up
    std::vector<Flags> changes;  // then sent one by one
    // An empty string is expected just where sources were reported before: going from four sources
    // to none gives "" once, while a table that starts empty gives no report at all.
    std::vector<std::string> reported;
  };
  // Each byte becomes one character: bit 0 gives '1', otherwise bit 1 gives '2', otherwise '0'. So
  // 0x03 is '1', and of {0x04, 0xFE, 0xFD} the first has neither bit, the second bit 1 alone and
  // the third bit 0 alone: "021".
  const Case cases[] = {
      {"no_sources_no_report", {}, {}, {}},
      {"program_and_preview", {0x01, 0x00, 0x02, 0x00}, {}, {"1020"}},
      {"both_flags_give_program", {0x03}, {}, {"1"}},
      {"other_bits_ignored", {0x04, 0xFE, 0xFD}, {}, {"021"}},
      {"unchanged_table_reported_once",
       {0x01, 0x00, 0x02, 0x00},
       {{0x01, 0x00, 0x02, 0x00}, {0x01, 0x00, 0x02, 0x00}, {0x01, 0x00, 0x02, 0x00}},
       {"1020"}},
      {"four_sources_to_none_reported_once", {0x01, 0x00, 0x02, 0x00}, {{}, {}}, {"1020", ""}},
      {"first_report_is_the_first_non_empty_table", {}, {{}, {0x00, 0x02}}, {"02"}},
      {"every_change", {0x01}, {{0x02}, {0x01, 0x00}, {0x00, 0x01}}, {"1", "2", "10", "01"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAtem atem(c.dump);
    SwitcherEvents events;
    // Declared after the recorder and the fake, so it is destroyed first, while both still exist.
    AtemConnection connection(events.callbacks());
    connection.connect(atem.address());
    ASSERT_TRUE(events.wait_for("connected"));
    ASSERT_TRUE(atem.wait_for_acks());
    std::this_thread::sleep_for(SETTLE);
    for (const auto& change : c.changes) {
      atem.set_tally(change);
      ASSERT_TRUE(atem.wait_for_acks());
      // The acknowledgement shows that the client has the new table, not that the worker has read
      // it. Without this pause the next change could replace it unread, and "every_change" would
      // lose a string.
      std::this_thread::sleep_for(SETTLE);
    }
    EXPECT_EQ(events.tallies(), c.reported);
    EXPECT_EQ(events.count("error"), 0u);
    EXPECT_EQ(events.count("connected"), 1u);
    EXPECT_TRUE(connection.connected());
  }
}

TEST(AtemConnection, ConnectReturnsAtOnceAndTheWorkerReports) {
  FakeAtem atem({0x02, 0x01});
  atem.set_silent(true);  // until it answers, a connect that waited would wait 5 s
  SwitcherEvents events;
  AtemConnection connection(events.callbacks());
  const auto started = Clock::now();
  connection.connect(atem.address());
  EXPECT_LT(Clock::now() - started, 1s);
  // Holds because the fake is still silent: neither a link nor a time-out can have come about yet.
  EXPECT_TRUE(events.events().empty());
  atem.set_silent(false);
  ASSERT_TRUE(events.wait_for_tally("21"));
  const auto recorded = events.events();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].kind, "connected");
  EXPECT_NE(recorded[0].thread, std::this_thread::get_id());
  EXPECT_EQ(recorded[1].thread, recorded[0].thread);
  // Also lengthens the table from two sources to three, so the string grows with it.
  atem.set_tally({0x00, 0x00, 0x01});
  ASSERT_TRUE(events.wait_for_tally("001"));
  EXPECT_EQ(events.events().back().thread, recorded[0].thread);
}

TEST(AtemConnection, NoSwitcherWithinTheWaitTimesOut) {
  struct Case {
    const char* name;
    bool rejecting;  // false: nothing listens at the address
  };
  for (const Case c : {Case{"nothing_listening", false}, Case{"switcher_rejects", true}}) {
    SCOPED_TRACE(c.name);
    FakeAtem atem;
    // Matters to the rejecting case alone; the other connects to an address where this fake does
    // not listen.
    atem.set_reject(true);
    const std::string ip = c.rejecting ? atem.address() : NOBODY;
    SwitcherEvents events;
    AtemConnection connection(events.callbacks());
    const auto started = Clock::now();
    connection.connect(ip);
    ASSERT_TRUE(events.wait_for("error", 1, 7s));
    const auto waited = Clock::now() - started;
    if (c.rejecting) {
      // A rejection ends the attempt early instead of using up the wait, yet the error text below
      // is the same for both cases.
      EXPECT_LT(waited, 1s);
    } else {
      EXPECT_GE(waited, 4500ms);
    }
    const auto recorded = events.events();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].text, "Failed to connect to ATEM at " + ip + "\nConnection timed out");
    EXPECT_NE(recorded[0].thread, std::this_thread::get_id());
    EXPECT_FALSE(connection.connected());
    connection.disconnect();  // nothing is up: nothing to report
    EXPECT_EQ(events.count("disconnected"), 0u);
  }
}

TEST(AtemConnection, AddressTheClientRefusesIsReportedWithItsReason) {
  SwitcherEvents events;
  AtemConnection connection(events.callbacks());
  connection.connect("atem.local");
  ASSERT_TRUE(events.wait_for("error"));
  EXPECT_EQ(events.events()[0].text,
            "Failed to connect to ATEM at atem.local\nnot an IPv4 address: 'atem.local'");
  EXPECT_EQ(events.events().size(), 1u);
}

TEST(AtemConnection, DisconnectBeforeTheLinkIsUpReportsNothingEver) {
  FakeAtem atem;
  atem.set_silent(true);  // hears the hellos, never answers
  SwitcherEvents events;
  AtemConnection connection(events.callbacks());
  const auto started = Clock::now();
  connection.connect(atem.address());
  // Makes sure the attempt is under way, so that the disconnect has something to abandon.
  ASSERT_TRUE(atem.wait_for_received([](auto& r) { return !r.empty(); }));
  connection.disconnect();
  // Whatever the attempt sent before the disconnect returned is heard before
  // this, sent after it: counting at once could miss hellos still on their way.
  const std::string marker = "sent after the disconnect";
  send_to_switcher(atem.address(), marker);
  // Gives the number of datagrams up to and including the marker. With three hellos before it the
  // result is 4, within a list of 4. While it is missing, find returns the end and the result is
  // size + 1, which keeps the wait below going.
  const auto marked = [&](const std::vector<std::string>& r) {
    return std::find(r.begin(), r.end(), marker) - r.begin() + 1;
  };
  ASSERT_TRUE(atem.wait_for_received([&](auto& r) { return marked(r) <= std::ssize(r); }));
  const auto heard = static_cast<std::size_t>(marked(atem.received()));
  // Past the end of the wait, when an attempt left running would report.
  std::this_thread::sleep_until(started + AtemConnection::LINK_WAIT + 500ms);
  EXPECT_TRUE(events.events().empty());
  const auto received = atem.received();
  // Whose they are, should any come: this attempt's hellos carry the id of its first.
  std::string late;
  // Starts at the first datagram after the marker, since `heard` counts the marker itself.
  for (std::size_t i = heard; i < received.size(); ++i) {
    const auto h = peers::parse_atem_header(received[i]);
    late += h ? " id " + std::to_string(h->session) : " not ATEM";
  }
  EXPECT_EQ(received.size(), heard)
      << "the abandoned attempt kept asking; its id "
      << peers::parse_atem_header(received.front())->session << ", heard after:" << late;
  EXPECT_FALSE(connection.connected());
}

TEST(AtemConnection, DisconnectWhilePollingReportsOnceAndNothingAfter) {
  FakeAtem atem({0x01});
  SwitcherEvents events;
  AtemConnection connection(events.callbacks());
  connection.connect(atem.address());
  ASSERT_TRUE(events.wait_for_tally("1"));
  connection.disconnect();
  EXPECT_FALSE(connection.connected());
  EXPECT_TRUE(closed_by_client(atem));
  // A worker still polling would report this as "2" during the sleep below.
  atem.set_tally({0x02});
  connection.disconnect();
  connection.cleanup();
  std::this_thread::sleep_for(SETTLE);
  const auto recorded = events.events();
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"connected", "tally", "disconnected"}));
  // The disconnect is reported on the caller's thread, unlike the worker's reports.
  EXPECT_EQ(recorded.back().thread, std::this_thread::get_id());
}

// The tally is recorded before the handler's failure is reported as an error, whose second line
// carries the failure's text. The link stays up until it is disconnected explicitly.
TEST(AtemConnection, FailingTallyHandlerEndsPollingButNotTheLink) {
  FakeAtem atem({0x01});
  SwitcherEvents events;
  events.throw_on_tally(true);
  AtemConnection connection(events.callbacks());
  connection.connect(atem.address());
  ASSERT_TRUE(events.wait_for("error"));
  EXPECT_EQ(events.events().back().text,
            "Failed to connect to ATEM at " + atem.address() + "\nhandler failed");
  EXPECT_TRUE(connection.connected());
  atem.set_tally({0x02});  // the worker has gone: nobody reads it
  std::this_thread::sleep_for(SETTLE);
  EXPECT_EQ(events.tallies(), std::vector<std::string>{"1"});
  EXPECT_FALSE(atem.sessions().back().ended);

  connection.disconnect();
  EXPECT_TRUE(closed_by_client(atem));
  EXPECT_EQ(kinds(events),
            (std::vector<std::string>{"connected", "tally", "error", "disconnected"}));
}

TEST(AtemConnection, DiscardedConnectionNeverReportsAndLetsItsClientGo) {
  struct Case {
    const char* name;
    bool up;  // false: discarded while the switcher's state is still coming
  };
  for (const Case c : {Case{"while_polling", true}, Case{"while_starting", false}}) {
    SCOPED_TRACE(c.name);
    FakeAtem atem({0x01});
    // An incomplete dump holds the client between the switcher's answer and a usable link, the
    // state "while_starting" needs.
    atem.set_complete_dump(c.up);
    SwitcherEvents events;
    {
      // The inner scope destroys the connection while the fake and the recorder live on to show
      // what follows.
      AtemConnection connection(events.callbacks());
      connection.connect(atem.address());
      if (c.up) {
        ASSERT_TRUE(events.wait_for_tally("1"));
      } else {
        // The client has taken the switcher's answer (it acks it), so it has a
        // session to hand back; before that it has nothing to close.
        ASSERT_TRUE(atem.wait_for_received(
            [](auto& r) { return std::any_of(r.begin(), r.end(), is_ack); }));
      }
    }
    EXPECT_TRUE(closed_by_client(atem));
    // Counted after the destructor has returned, so reports made earlier are allowed and later
    // ones are not.
    const auto before = events.events().size();
    atem.set_tally({0x02});
    std::this_thread::sleep_for(SETTLE);
    EXPECT_EQ(events.events().size(), before);
    EXPECT_EQ(events.count("error"), 0u);
    EXPECT_EQ(events.count("disconnected"), 0u);
  }
}

// Losing the switcher is no disconnect: the connection stays up and reports an empty tally. On its
// return "1020" is reported again, because the last string reported was "", and no second
// "connected" comes.
TEST(AtemConnection, LostSwitcherEmptiesTheTallyUntilItIsBack) {
  FakeAtem atem({0x01, 0x00, 0x02, 0x00});
  SwitcherEvents events;
  AtemConnection connection(events.callbacks());
  connection.connect(atem.address());
  ASSERT_TRUE(events.wait_for_tally("1020"));
  atem.set_silent(true);
  ASSERT_TRUE(events.wait_for("tally", 2, 7s));
  EXPECT_EQ(events.tallies().back(), "");
  atem.set_silent(false);
  ASSERT_TRUE(events.wait_for("tally", 3, 3s));
  EXPECT_EQ(events.tallies(), (std::vector<std::string>{"1020", "", "1020"}));
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"connected", "tally", "tally", "tally"}));
  EXPECT_TRUE(connection.connected());
}

}  // namespace
}  // namespace vantrel
