/*
 * Drives VmixConnection against FakeVmix, with SwitcherEvents recording the callbacks and
 * StdoutCapture the printed lines. connect() blocks and reports on the calling thread; a listener
 * thread then splits the stream at CR LF, prints the version and subscription replies and passes
 * tally text on unchanged. Several tests send a known tally last as a marker: lines are handled in
 * order, so its report means the earlier ones are done. The remaining tests cover failed attempts
 * and the ways a link ends, through disconnect(), the peer or a listener failure.
 */
#include "links/vmix.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "fake_vmix.h"
#include "loopback.h"
#include "stdout_capture.h"
#include "switcher_events.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using peers::FakeVmix;
using test::SwitcherEvents;

std::vector<std::string> lines_with(const test::StdoutCapture& capture, std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& line : capture.lines()) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

class VmixLink : public ::testing::Test {
 protected:
  // Connects and waits until the fake has seen the subscription.
  void connect() {
    connection.connect(vmix.address());
    // connect() comes back with the outcome settled, so this needs no wait; the subscription still
    // has to travel to the fake.
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(vmix.wait_for_subscriptions());
  }

  test::StdoutCapture capture;
  FakeVmix vmix;
  SwitcherEvents events;
  VmixConnection connection{events.callbacks()};
};

TEST_F(VmixLink, ConnectReportsOnTheCallingThreadThenSubscribes) {
  connect();
  const auto recorded = events.events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].kind, "connected");
  EXPECT_EQ(recorded[0].thread, std::this_thread::get_id());
  EXPECT_EQ(vmix.server().received(), "SUBSCRIBE TALLY\r\n");

  // The greeting and the confirmation are written out whole.
  vmix.set_tally("0120");
  ASSERT_TRUE(events.wait_for_tally("0120"));
  EXPECT_EQ(
      lines_with(capture, "vMix "),
      (std::vector<std::string>{"vMix version: VERSION OK 27.0.0.49",
                                "vMix subscription confirmed: SUBSCRIBE OK TALLY Subscribed"}));
}

// The unnamed namespace keeps this apart from the struct of the same name in the TriCaster tests.
struct FramingCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> tallies;
};

TEST_F(VmixLink, FramesLinesOnlyAtCrLfAndForwardsEveryTallyUnchanged) {
  // A tally is what stands between "TALLY OK " and CR LF, byte for byte. The prefix must match
  // exactly at the start of the line: without the space, in lower case or after "x\n" there is no
  // tally, while an empty one still counts.
  const FramingCase cases[] = {
      {"repeated", {"TALLY OK 0121\r\nTALLY OK 0121\r\n"}, {"0121", "0121"}},
      {"empty_tally", {"TALLY OK \r\n"}, {""}},
      {"no_space_or_lower_case", {"TALLY OK\r\ntally ok 01\r\nTally OK 01\r\n"}, {}},
      {"three_in_one_receive", {"TALLY OK 1\r\nTALLY OK 2\r\nTALLY OK 3\r\n"}, {"1", "2", "3"}},
      {"split_line", {"TALLY OK 01", "20\r\n"}, {"0120"}},
      {"split_between_cr_and_lf", {"TALLY OK 1\r", "\nTALLY OK 2\r\n"}, {"1", "2"}},
      {"lone_lf_is_text", {"x\nTALLY OK 01\r\n"}, {}},
      {"lone_cr_and_lf_stay_in_tally", {"TALLY OK 1\r2\n3\r\n"}, {"1\r2\n3"}},
      {"not_validated_or_trimmed", {"TALLY OK  'é\\\t \r\n"}, {" 'é\\\t "}},
      {"other_replies_ignored", {"\r\nUNSUBSCRIBE OK TALLY\r\nXML <a/>\r\n"}, {}},
  };
  connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one link and recorder, so a case's own tallies start at this index. The
    // first case leaves three, "0121" twice and its marker; the second then has before = 3 and,
    // with those and its own marker removed, keeps one empty string.
    const std::size_t before = events.tallies().size();
    ASSERT_TRUE(vmix.server().send_chunks(c.chunks));
    // A marker line after each case shows when its lines have all been handled.
    const std::string marker = std::string("end-") + c.name;
    ASSERT_TRUE(vmix.server().send("TALLY OK " + marker + "\r\n"));
    ASSERT_TRUE(events.wait_for_tally(marker));
    auto tallies = events.tallies();
    tallies.erase(tallies.begin(), tallies.begin() + static_cast<std::ptrdiff_t>(before));
    tallies.pop_back();
    EXPECT_EQ(tallies, c.tallies);
  }
  EXPECT_TRUE(connection.connected());
  EXPECT_EQ(events.count("disconnected"), 0u);
}

// A lone CR or LF does not end a protocol line, but printed raw it would break up the output.
// Control bytes are therefore written as visible escapes, such as \x1b for ESC and \x7f for DEL.
TEST_F(VmixLink, PeerTextInItsLinesCannotSplitOrForgeThem) {
  connect();
  ASSERT_TRUE(
      vmix.server().send("VERSION OK 28\x1b[2J\rvMix version: forged\r\n"
                         "SUBSCRIBE OK TALLY\nTCP socket error: forged\t\x7f\r\n"
                         "TALLY OK end\r\n"));
  ASSERT_TRUE(events.wait_for_tally("end"));
  EXPECT_EQ(
      lines_with(capture, "vMix "),
      (std::vector<std::string>{
          "vMix version: VERSION OK 27.0.0.49",
          "vMix subscription confirmed: SUBSCRIBE OK TALLY Subscribed",
          "vMix version: VERSION OK 28\\x1b[2J\\rvMix version: forged",
          "vMix subscription confirmed: SUBSCRIBE OK TALLY\\nTCP socket error: forged\\t\\x7f",
      }));
  // Printed raw, the LF in the second reply would have put "TCP socket error: forged" at the start
  // of its own line.
  EXPECT_TRUE(lines_with(capture, "TCP").empty());
}

TEST_F(VmixLink, UnreachableHostsFailWithTheMessageAndNoListener) {
  peers::RefusingAddress refusing(VmixConnection::PORT);
  connection.connect(refusing.address());
  EXPECT_FALSE(connection.connected());
  auto recorded = events.events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].kind, "error");
  EXPECT_EQ(recorded[0].text, "Failed to connect to vMix at " + refusing.address() + ":8099\n" +
                                  peers::refused_text());
  EXPECT_EQ(recorded[0].thread, std::this_thread::get_id());

  peers::SilentAddress silent(VmixConnection::PORT);
  SwitcherEvents silent_events;
  VmixConnection waiting(silent_events.callbacks());
  const auto started = std::chrono::steady_clock::now();
  waiting.connect(silent.address());
  // Silence holds the calling thread for the time-out, where a refusal ends the attempt at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4500ms);
  EXPECT_FALSE(waiting.connected());
  recorded = silent_events.events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].text,
            "Failed to connect to vMix at " + silent.address() + ":8099\nconnection timed out");
  EXPECT_TRUE(lines_with(capture, "TCP").empty());
}

// C3 and A9 form one character, but a receive is decoded by itself, so a C3 at its end is invalid.
// The 100 ms gap keeps the two bytes in separate receives.
TEST_F(VmixLink, CharacterSplitAcrossReceivesEndsTheLink) {
  connect();
  ASSERT_TRUE(vmix.server().send_chunks({"TALLY OK \xC3", "\xA9\r\n"}, 100ms));
  ASSERT_TRUE(events.wait_for("disconnected"));
  EXPECT_FALSE(connection.connected());
  EXPECT_TRUE(events.tallies().empty());
  // The offset depends on how the kernel coalesced the earlier replies.
  const auto lines = lines_with(capture, "TCP");
  ASSERT_EQ(lines.size(), 1u);
  // With nothing else in the receive the offset would be 9, just after the nine bytes of "TALLY OK
  // ".
  EXPECT_TRUE(lines[0].starts_with("TCP listener error: invalid UTF-8: byte 0xC3 at offset "));
  EXPECT_TRUE(lines[0].ends_with("(unexpected end of data)"));
}

TEST_F(VmixLink, LineWithoutEndIsBoundedAndEndsTheLink) {
  connect();
  const std::string chunk(64 * 1024, '0');
  // 16 chunks of 65536 bytes come to exactly the 1048576 named in the message; the two extra ones
  // go past it.
  std::vector<std::string> chunks(VmixConnection::MAX_PENDING / chunk.size() + 2, chunk);
  vmix.server().send_chunks(chunks, 0ms);  // may fail part-way once the link is ended
  ASSERT_TRUE(events.wait_for("disconnected"));
  EXPECT_EQ(lines_with(capture, "TCP"),
            std::vector<std::string>{"TCP listener error: no CR LF within 1048576 bytes"});
  EXPECT_EQ(events.count("disconnected"), 1u);
}

// The exception rises on the listener thread and has to be caught there. Its text must be printed
// before "disconnected" is reported, as the lines are read at once.
TEST_F(VmixLink, FailingTallyHandlerEndsTheLinkAsAListenerError) {
  connect();
  events.throw_on_tally(true);
  vmix.set_tally("1");
  ASSERT_TRUE(events.wait_for("disconnected"));
  EXPECT_EQ(lines_with(capture, "TCP"),
            std::vector<std::string>{"TCP listener error: handler failed"});
}

TEST_F(VmixLink, PeerCloseReportsOnceWithoutALine) {
  connect();
  vmix.server().close_client();
  ASSERT_TRUE(events.wait_for("disconnected"));
  EXPECT_FALSE(connection.connected());
  connection.disconnect();  // the link is already gone: nothing more
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events.count("disconnected"), 1u);
  EXPECT_NE(events.events().back().thread, std::this_thread::get_id());
  EXPECT_TRUE(lines_with(capture, "TCP").empty());
}

TEST_F(VmixLink, PeerResetIsASocketError) {
  if (const auto why = peers::reset_may_read_as_end()) GTEST_SKIP() << *why;
  connect();
  vmix.server().reset_client();
  ASSERT_TRUE(events.wait_for("disconnected"));
  EXPECT_EQ(lines_with(capture, "TCP"),
            std::vector<std::string>{"TCP socket error: " + peers::reset_text()});
  EXPECT_EQ(events.count("disconnected"), 1u);
}

// disconnect() sends UNSUBSCRIBE before it closes, and makes the report itself, on the calling
// thread.
TEST_F(VmixLink, DisconnectUnsubscribesClosesAndReportsOnce) {
  connect();
  connection.disconnect();
  EXPECT_FALSE(connection.connected());
  ASSERT_TRUE(vmix.server().wait_for_client_gone());
  EXPECT_EQ(vmix.server().received(), "SUBSCRIBE TALLY\r\nUNSUBSCRIBE TALLY\r\n");
  connection.disconnect();
  connection.cleanup();
  std::this_thread::sleep_for(100ms);  // a listener report would come by now
  const auto recorded = events.events();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1].kind, "disconnected");
  EXPECT_EQ(recorded[1].thread, std::this_thread::get_id());
  EXPECT_TRUE(lines_with(capture, "TCP").empty());
}

// The peer ends the link (orderly or abortive, at random) a random few
// microseconds before or after disconnect() runs: whichever side sees the end
// first, the link reports it once.
TEST(VmixRace, PeerEndDuringDisconnectReportsOnce) {
  constexpr int ROUNDS = 300;
  FakeVmix vmix;
  std::mt19937 random(std::random_device{}());
  int unreported = 0, doubled = 0, rounds = 0;
  // A failed setup is noted here and asserted after the block, because a failure message printed
  // while StdoutRedirect is in force could be lost with the rest.
  std::string setup_failure;
  {
    test::StdoutRedirect quiet;  // two lines per link, hundreds of links
    for (int round = 1; round <= ROUNDS; ++round) {
      SwitcherEvents events;
      VmixConnection connection(events.callbacks());
      connection.connect(vmix.address());
      // The fake's count runs on over the rounds, so round n waits for the nth subscription.
      if (!vmix.wait_for_subscriptions(static_cast<std::size_t>(round))) {
        setup_failure = "round " + std::to_string(round) + " did not link";
        break;
      }
      peers::race_link_end(vmix.server(), random, [&] { connection.disconnect(); });
      // The result is not asserted: a round without a report is counted below, and the loop goes
      // on to show how often it happens.
      events.wait_for("disconnected", 1, 300ms);
      std::this_thread::sleep_for(5ms);  // room for a second report
      const std::size_t reports = events.count("disconnected");
      unreported += reports == 0;
      doubled += reports > 1;
      ++rounds;
    }
  }
  ASSERT_EQ(setup_failure, "");
  EXPECT_EQ(unreported, 0) << "of " << rounds << " rounds";
  EXPECT_EQ(doubled, 0) << "of " << rounds << " rounds";
}

TEST_F(VmixLink, AbandonedAttemptNeverReports) {
  peers::SilentAddress silent(VmixConnection::PORT);
  // connect() blocks its caller, so it runs on another thread while this one abandons the attempt.
  auto attempt = std::async(std::launch::async, [&] { connection.connect(silent.address()); });
  std::this_thread::sleep_for(200ms);
  connection.disconnect();
  // 2 s is well short of the 4.5 s or more that a silent host takes to time out, so the return
  // must come from disconnect().
  ASSERT_EQ(attempt.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(connection.connected());
  EXPECT_TRUE(events.events().empty());
}

// Destroying the connection leaves its listener running, so the callbacks must stay usable
// afterwards. That is why own is declared outside the block.
TEST_F(VmixLink, ListenerOutlivesADiscardedConnection) {
  SwitcherEvents own;
  {
    VmixConnection discarded(own.callbacks());
    discarded.connect(vmix.address());
    ASSERT_TRUE(vmix.server().wait_for_received("SUBSCRIBE TALLY\r\n"));
  }
  vmix.set_tally("21");
  ASSERT_TRUE(own.wait_for_tally("21"));
  // Closing from the peer's side ends the listener, and the wait that follows keeps own alive
  // until it has reported.
  vmix.server().close_client();
  EXPECT_TRUE(own.wait_for("disconnected"));
}

}  // namespace
}  // namespace vantrel
