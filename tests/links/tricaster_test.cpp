/*
 * Drives TricasterConnection against FakeTricaster, with SwitcherEvents recording the callbacks
 * and StdoutCapture holding what the link prints. connect() hands the work to a worker thread, so
 * a test waits for a recorded event before it looks at the state, and shows that nothing more
 * comes by sleeping briefly and counting again. Once up, the link reports connected, sends its
 * subscription and turns incoming lines into tally strings. Much of the rest pins how an attempt
 * or a link ends: with which message, on which thread and with how many reports.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "fake_tricaster.h"
#include "links/tricaster.h"
#include "stdout_capture.h"
#include "switcher_events.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using peers::FakeTricaster;
using test::SwitcherEvents;
using Mode = FakeTricaster::Mode;

std::vector<std::string> tricaster_lines(const test::StdoutCapture& capture) {
  std::vector<std::string> out;
  for (auto& line : capture.lines()) {
    if (line.starts_with("TriCaster")) out.push_back(line);
  }
  return out;
}

// Leaves out the line feed. A caller that sends raw bytes must add "\n" itself, or the link holds
// the text back as an unended line.
std::string program_line(int row) {
  return R"(<shortcut_state name="main_a_row" value=")" + std::to_string(row) + R"("/>)";
}

// Members are built in the order written and destroyed in reverse: events must come before
// connection, whose initializer uses it, and connection goes first at the end, while fake and
// recorder still exist.
class TricasterLink : public ::testing::Test {
 protected:
  // Connects and waits until the fake has the subscription.
  void connect() {
    connection.connect(tricaster.address());
    // "connected" is recorded before the subscription goes out, so this wait alone does not show
    // that the fake has it. A failing ASSERT leaves this helper, not the calling test.
    ASSERT_TRUE(events.wait_for("connected"));
    ASSERT_TRUE(tricaster.wait_for_subscriptions());
  }

  test::StdoutCapture capture;
  FakeTricaster tricaster;
  SwitcherEvents events;
  TricasterConnection connection{events.callbacks()};
};

TEST_F(TricasterLink, ConnectReturnsAtOnceAndTheSubscriptionFollowsOnConnected) {
  struct Seen {
    bool connect_had_returned;
    std::thread::id thread;
    std::size_t bytes_before_return;
  };
  // Set once connect() is back. If connect() ran the callback itself, the callback's 5 s wait
  // would run out and record false instead of hanging the test.
  std::promise<void> returned;
  std::shared_future<void> has_returned = returned.get_future().share();
  std::promise<Seen> seen;
  SwitcherCallbacks callbacks = events.callbacks();
  callbacks.on_connected = [&, has_returned] {
    // A connect that waited for this callback would never let the test go on.
    const bool had_returned = has_returned.wait_for(5s) == std::future_status::ready;
    std::this_thread::sleep_for(100ms);  // anything sent before this returns would be there
    seen.set_value(
        {had_returned, std::this_thread::get_id(), tricaster.server().received().size()});
  };
  TricasterConnection link(callbacks);
  link.connect(tricaster.address());
  returned.set_value();

  auto outcome = seen.get_future();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  const Seen s = outcome.get();
  EXPECT_TRUE(s.connect_had_returned);
  EXPECT_NE(s.thread, std::this_thread::get_id());
  EXPECT_EQ(s.bytes_before_return, 0u);
  ASSERT_TRUE(tricaster.wait_for_subscriptions());
  // 83 bytes is the whole subscription. The zero above shows that none of it is sent until
  // on_connected has returned.
  EXPECT_EQ(tricaster.server().received().size(), 83u);
  EXPECT_EQ(tricaster.unexpected(), "");
  EXPECT_TRUE(link.connected());
}

TEST(TricasterConnect, FailedAttemptsReportTheirMessageOnTheWorker) {
  FakeTricaster refusing(Mode::refuse);
  FakeTricaster stalling(Mode::stall);
  SwitcherEvents refused_events, silent_events, other_events;
  TricasterConnection refused(refused_events.callbacks());
  TricasterConnection silent(silent_events.callbacks());
  TricasterConnection other(other_events.callbacks());
  const auto started = std::chrono::steady_clock::now();
  silent.connect(stalling.address());
  refused.connect(refusing.address());
  other.connect("no such host", 1234);  // refused before any name lookup
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  struct Case {
    SwitcherEvents& events;
    std::string message;
  };
  // The stalled attempt comes last, so the elapsed time checked after the loop covers its whole
  // time-out. A connect without a port shows 5951 in the message; the explicit 1234 is kept.
  const Case cases[] = {
      {refused_events, "Failed to connect to TriCaster at " + refusing.address() +
                           ":5951\nConnection refused - check IP and that TriCaster is running"},
      {other_events,
       "Failed to connect to TriCaster at no such host:1234\ninvalid host name 'no such host'"},
      {silent_events,
       "Failed to connect to TriCaster at " + stalling.address() + ":5951\nConnection timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_TRUE(c.events.wait_for("error", 1, 8s));
    const auto recorded = c.events.events();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].text, c.message);
    EXPECT_NE(recorded[0].thread, std::this_thread::get_id());
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4500ms);
  EXPECT_FALSE(silent.connected());
  EXPECT_FALSE(refused.connected());
}

struct FramingCase {
  const char* name;
  std::vector<std::string> chunks;  // each one send, 100 ms apart, so each one receive
  std::vector<std::string> tallies;
};

TEST(TricasterFraming, LinesEndOnlyAtLineFeedsAndAreTrimmed) {
  // "é" may stand in a tag name, U+FFFD may not: a name with the replacement
  // characters is not well-formed, and the patterns then also find the
  // preview row that the tree leaves aside.
  const std::string e_acute_line = R"( name="main_a_row" value="3"/> main_b_row=4)";
  // In a tally string the position is the row, counted from 0, with 1 for program and 2 for
  // preview: program row 3 and preview row 4 give "00012000". A lone CR must not end a line: cut
  // there, main_a_row= and its 6 would fall into separate lines and give no tally.
  const FramingCase cases[] = {
      {"split_line",
       {R"(<shortcut_state name="main_a_row" )", R"(value="1"/>)"
                                                 "\n"},
       {"01000000"}},
      {"split_before_the_line_feed", {program_line(1), "\n"}, {"01000000"}},
      {"three_lines_in_one_receive",
       {program_line(1) + "\n" + program_line(2) + "\n" + program_line(3) + "\n"},
       {"01000000", "00100000", "00010000"}},
      {"cr_lf", {program_line(4) + "\r\n" + program_line(5) + "\r\n"}, {"00001000", "00000100"}},
      {"lone_cr_stays_in_the_line", {"main_a_row=\r6 <\n"}, {"00000010"}},
      {"blank_lines_skipped", {"\n \n\t\r\n\r\n"}, {}},
      // Only once trimmed does the line begin with the declaration and parse unwrapped.
      {"trimmed_before_use",
       {" \t<?xml version=\"1.0\"?><main_a_row>1</main_a_row> \r\n"},
       {"01000000"}},
      {"character_split_across_receives", {"<x\xC3", "\xA9" + e_acute_line + "\n"}, {"00012000"}},
      {"character_whole", {"<x\xC3\xA9" + e_acute_line + "\n"}, {"00010000"}},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake and link for each case, so that no row carries over: the first two cases both
    // expect "01000000" and must start from the same state.
    FakeTricaster tricaster;
    SwitcherEvents events;
    TricasterConnection connection(events.callbacks());
    connection.connect(tricaster.address());
    ASSERT_TRUE(tricaster.wait_for_subscriptions());
    ASSERT_TRUE(tricaster.server().send_chunks(c.chunks, 100ms));
    // A last line that always changes the tally shows when the case's lines are all handled.
    ASSERT_TRUE(tricaster.send_lines({R"(<shortcut_state name="main_b_row" value="7"/>)"}));
    // One more than the case expects, for the closing line: the CR LF case waits for three,
    // "00001000", "00000100" and then "00000102".
    ASSERT_TRUE(events.wait_for("tally", c.tallies.size() + 1));
    auto tallies = events.tallies();
    tallies.pop_back();
    EXPECT_EQ(tallies, c.tallies);
    EXPECT_TRUE(connection.connected());
    EXPECT_EQ(events.count("disconnected"), 0u);
  }
}

// The text sent here has no line feed, so it would give a tally only if the close were taken as
// the end of a line.
TEST_F(TricasterLink, PeerCloseReportsOnceWithoutALineAndDropsAnUnendedLine) {
  connect();
  ASSERT_TRUE(tricaster.server().send(program_line(1)));
  std::this_thread::sleep_for(100ms);
  tricaster.server().close_client();
  ASSERT_TRUE(events.wait_for("disconnected"));
  EXPECT_FALSE(connection.connected());
  connection.disconnect();  // the link is already gone: nothing more
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events.count("disconnected"), 1u);
  EXPECT_NE(events.events().back().thread, std::this_thread::get_id());
  EXPECT_TRUE(events.tallies().empty());
  EXPECT_TRUE(tricaster_lines(capture).empty());
}

TEST_F(TricasterLink, PeerResetIsASocketError) {
  // Where a reset may read as an ordinary end of stream, the error line cannot be counted on.
  if (const auto why = peers::reset_may_read_as_end()) GTEST_SKIP() << *why;
  connect();
  tricaster.server().reset_client();
  ASSERT_TRUE(events.wait_for("disconnected"));
  // Read right after the event with no further wait, so the link has to print its error before it
  // reports "disconnected".
  EXPECT_EQ(tricaster_lines(capture),
            std::vector<std::string>{"TriCaster TCP socket error: " + peers::reset_text()});
  EXPECT_EQ(events.count("disconnected"), 1u);
  EXPECT_FALSE(connection.connected());
}

TEST_F(TricasterLink, DisconnectClosesAndReportsOnceOnTheCallersThread) {
  connect();
  ASSERT_TRUE(tricaster.send_lines({program_line(2)}));
  ASSERT_TRUE(events.wait_for_tally("00100000"));
  connection.disconnect();
  EXPECT_FALSE(connection.connected());
  // -1 means no program row: the row 2 received above is forgotten with the link.
  EXPECT_EQ(connection.state().program_input, -1);
  ASSERT_TRUE(tricaster.server().wait_for_client_gone());
  connection.disconnect();
  connection.cleanup();
  std::this_thread::sleep_for(100ms);  // a report from the worker would come by now
  const auto recorded = events.events();
  // One "connected", one tally and one "disconnected": the repeated disconnect() and the cleanup()
  // add nothing.
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[2].kind, "disconnected");
  EXPECT_EQ(recorded[2].thread, std::this_thread::get_id());
  EXPECT_TRUE(tricaster_lines(capture).empty());
  // The subscription was all the TriCaster ever got.
  EXPECT_EQ(tricaster.server().received(), FakeTricaster::SUBSCRIPTION);
  EXPECT_EQ(tricaster.unexpected(), "");
}

// An attempt given up by disconnect() yields neither an error nor a "disconnected", since the link
// was never reported up.
TEST(TricasterConnect, DisconnectWhileConnectingAbandonsTheAttemptSilently) {
  FakeTricaster stalling(Mode::stall);
  SwitcherEvents events;
  TricasterConnection connection(events.callbacks());
  connection.connect(stalling.address());
  std::this_thread::sleep_for(200ms);
  connection.disconnect();
  EXPECT_FALSE(connection.connected());
  // Past the attempt's own time-out: an attempt left to run would have reported by now.
  std::this_thread::sleep_for(TricasterConnection::CONNECT_TIMEOUT + 500ms);
  EXPECT_TRUE(events.events().empty());
}

// Unlike disconnect(), cleanup() ends the link without a report, so the one event left for each
// link is its "connected".
TEST_F(TricasterLink, ReleasedConnectionsNeverReportAgain) {
  connect();
  connection.cleanup();
  EXPECT_FALSE(connection.connected());
  ASSERT_TRUE(tricaster.server().wait_for_client_gone());

  // Dropping the object releases its link the same way.
  SwitcherEvents dropped_events;
  {
    TricasterConnection dropped(dropped_events.callbacks());
    dropped.connect(tricaster.address());
    // The fake counts subscriptions over its whole life. The first belongs to the fixture's
    // connection, so this link's is the second.
    ASSERT_TRUE(tricaster.wait_for_subscriptions(2));
  }
  ASSERT_TRUE(tricaster.server().wait_for_client_gone());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events.count("connected"), 1u);
  EXPECT_EQ(events.events().size(), 1u);
  EXPECT_EQ(dropped_events.events().size(), 1u);
  EXPECT_TRUE(tricaster_lines(capture).empty());
}

// Calls the line handler directly, without connect(). The row 1 it carries must neither enter the
// state nor reach a callback.
TEST_F(TricasterLink, LinesAreDroppedWhileNoLinkIsUp) {
  connection._process_xml_fragment(program_line(1));
  EXPECT_EQ(connection.state().program_input, -1);
  EXPECT_TRUE(events.events().empty());
}

// The handler throws on the worker, where an exception that got out would terminate the process.
// The link has to catch it, print its text and end.
TEST_F(TricasterLink, FailingTallyHandlerEndsTheLinkAsAListenerError) {
  connect();
  events.throw_on_tally(true);
  ASSERT_TRUE(tricaster.send_lines({program_line(1)}));
  ASSERT_TRUE(events.wait_for("disconnected"));
  EXPECT_EQ(tricaster_lines(capture),
            std::vector<std::string>{"TriCaster listener error: handler failed"});
  EXPECT_EQ(events.count("disconnected"), 1u);
  EXPECT_FALSE(connection.connected());
}

TEST_F(TricasterLink, LineWithoutEndIsBoundedAndEndsTheLink) {
  connect();
  const std::string chunk(64 * 1024, 'x');
  // Goes past the limit: with the 1048576 bytes named in the message, 1048576 / 65536 + 2 = 18
  // chunks, or 1179648 bytes without a line feed.
  std::vector<std::string> chunks(TricasterConnection::MAX_PENDING / chunk.size() + 2, chunk);
  tricaster.server().send_chunks(chunks, 0ms);  // may fail part-way once the link is ended
  ASSERT_TRUE(events.wait_for("disconnected"));
  EXPECT_EQ(
      tricaster_lines(capture),
      std::vector<std::string>{"TriCaster listener error: no line feed within 1048576 bytes"});
  EXPECT_EQ(events.count("disconnected"), 1u);
}

TEST_F(TricasterLink, FailingOnConnectedIsAConnectFailure) {
  SwitcherCallbacks callbacks = events.callbacks();
  callbacks.on_connected = [] { throw std::runtime_error("page gone"); };
  TricasterConnection link(callbacks);
  link.connect(tricaster.address());
  ASSERT_TRUE(events.wait_for("error"));
  // The error is the first event because the thrower replaced the handler that would have recorded
  // "connected".
  EXPECT_EQ(events.events()[0].text,
            "Failed to connect to TriCaster at " + tricaster.address() + ":5951\npage gone");
  EXPECT_FALSE(link.connected());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tricaster.server().received(), "");  // the remaining steps are skipped
}

// A callback that throws costs the worker no more than the other links let
// it: a failing on_connected fails the attempt whatever it throws, and a
// failing on_disconnected is the end of the link, however the link ended.
TEST(TricasterCallbacks, WhatACallbackThrowsEndsAsOnTheOtherLinks) {
  enum class Failing { connected, disconnected };
  enum class End { none, peer_close, peer_reset };
  struct Case {
    const char* name;
    Failing failing;
    std::function<void()> thrower;
    End end;
    std::vector<std::string> kinds;
    std::string error;  // after "Failed to connect to TriCaster at ADDRESS:5951\n"
  };
  // An int has no what() to quote, so the link needs a catch for any type and a fixed text,
  // "unknown failure".
  const auto throw_int = [] { throw 42; };
  const auto throw_std = [] { throw std::runtime_error("page gone"); };
  const Case cases[] = {
      {"on_connected_throws_no_std_exception",
       Failing::connected,
       throw_int,
       End::none,
       {"connected", "error"},
       "unknown failure"},
      {"on_disconnected_throws_after_a_peer_close",
       Failing::disconnected,
       throw_std,
       End::peer_close,
       {"connected", "disconnected"},
       ""},
      {"on_disconnected_throws_after_a_peer_reset",
       Failing::disconnected,
       throw_std,
       End::peer_reset,
       {"connected", "disconnected"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTricaster tricaster;
    SwitcherEvents events;
    SwitcherCallbacks callbacks = events.callbacks();
    auto& failing =
        c.failing == Failing::connected ? callbacks.on_connected : callbacks.on_disconnected;
    // record copies the old handler before failing is overwritten. It runs first, so the event is
    // in the list in spite of the throw that follows.
    failing = [record = failing, thrower = c.thrower] {
      record();
      thrower();
    };
    test::StdoutCapture capture;  // the reset's line
    TricasterConnection connection(callbacks);
    connection.connect(tricaster.address());
    ASSERT_TRUE(events.wait_for("connected"));
    if (c.end != End::none) {
      ASSERT_TRUE(tricaster.wait_for_subscriptions());
      // The reset needs no skip here: read as an ordinary close it would give the same kinds, and
      // the printed line is not checked.
      c.end == End::peer_close ? tricaster.server().close_client()
                               : tricaster.server().reset_client();
      ASSERT_TRUE(events.wait_for("disconnected"));
    } else {
      ASSERT_TRUE(events.wait_for("error"));
    }
    std::this_thread::sleep_for(100ms);  // a report that follows would come by now
    std::vector<std::string> kinds;
    for (const auto& e : events.events())
      kinds.push_back(e.kind);
    EXPECT_EQ(kinds, c.kinds);
    if (!c.error.empty()) {
      EXPECT_EQ(events.events().back().text,
                "Failed to connect to TriCaster at " + tricaster.address() + ":5951\n" + c.error);
    }
    EXPECT_FALSE(connection.connected());
  }
}

}  // namespace
}  // namespace vantrel
