// The tally server as tally lights made for vMix see it: the protocol of one
// client (VmixTallySession), then the server on loopback with Vantrel's own
// vMix link as a client. Hostile clients are in the hostile-peer suite.
#include "outputs/vmix_tally_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "fake_tcp_server.h"
#include "line_client.h"
#include "links/vmix.h"
#include "loopback.h"
#include "platform/socket_sys.h"
#include "stdout_capture.h"
#include "switcher_events.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using test::LineClient;

const std::string GREETING = "VERSION OK 27.0.0.49";
// How soon a change must reach a subscribed client: room for sanitizer
// builds on a busy machine.
constexpr auto PROMPT = 2s;
// How soon the server must have ended a client once it has done what ends it.
constexpr auto ENDS_WITHIN = 5s;

std::vector<std::string> lines_of(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = output.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(output.substr(start, end - start));
  }
  EXPECT_EQ(start, output.size()) << "output ends inside a line";
  return lines;
}

// The protocol of one client, without sockets.

struct CommandCase {
  const char* name;
  std::string input;
  std::vector<std::string> answers;
  bool subscribed;
};

TEST(VmixTallySession, AnswersEachCommandAsVmixDoes) {
  const std::string unsupported = " ER Not supported: this server answers only for tally";
  const CommandCase cases[] = {
      {"tally", "TALLY\r\n", {"TALLY OK 0120"}, false},
      {"subscribe",
       "SUBSCRIBE TALLY\r\n",
       {"SUBSCRIBE OK TALLY Subscribed", "TALLY OK 0120"},
       true},
      {"any_case_lf_alone_and_spaces",
       " Subscribe \t tally \n",
       {"SUBSCRIBE OK TALLY Subscribed", "TALLY OK 0120"},
       true},
      {"unsubscribe",
       "SUBSCRIBE TALLY\r\nunsubscribe TALLY\r\n",
       {"SUBSCRIBE OK TALLY Subscribed", "TALLY OK 0120", "UNSUBSCRIBE OK TALLY Unsubscribed"},
       false},
      {"tally_while_subscribed",
       "SUBSCRIBE TALLY\r\nTALLY\r\n",
       {"SUBSCRIBE OK TALLY Subscribed", "TALLY OK 0120", "TALLY OK 0120"},
       true},
      {"other_events", "SUBSCRIBE ACTS\r\n", {"SUBSCRIBE ER Only TALLY is available here"}, false},
      {"no_event", "SUBSCRIBE\r\n", {"SUBSCRIBE ER Only TALLY is available here"}, false},
      {"unsubscribe_other",
       "UNSUBSCRIBE ACTS\r\n",
       {"UNSUBSCRIBE ER Only TALLY is available here"},
       false},
      {"tally_as_argument_only", "FUNCTION TALLY\r\n", {"FUNCTION" + unsupported}, false},
      {"other_commands_in_capitals",
       "xml\r\nFunction Cut Input=1\r\n",
       {"XML" + unsupported, "FUNCTION" + unsupported},
       false},
      {"non_ascii_command", "prüfen\r\n", {"PRüFEN" + unsupported}, false},
      {"blank_lines", "\r\n \t \r\n\n", {}, false},
      {"unended_line_waits", "TALLY\r\nTALLY", {"TALLY OK 0120"}, false},
      {"longest_line",
       std::string(VmixTallySession::MAX_LINE, 'A') + "\r\n",
       {std::string(VmixTallySession::MAX_LINE, 'A') + unsupported},
       false},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and a byte at a time: lines are cut only at their ends.
    for (const bool bytewise : {false, true}) {
      VmixTallySession session;
      if (bytewise) {
        for (const char byte : c.input) {
          session.receive(std::string_view(&byte, 1));
          session.answer("0120", 1);
        }
      } else {
        session.receive(c.input);
        session.answer("0120", 1);
      }
      std::vector<std::string> expected{GREETING};
      expected.insert(expected.end(), c.answers.begin(), c.answers.end());
      EXPECT_EQ(lines_of(session.output()), expected);
      EXPECT_EQ(session.subscribed(), c.subscribed);
    }
  }
}

struct FaultCase {
  const char* name;
  std::string input;
  std::string fault;                   // what the fault begins with
  std::string bytewise_fault = fault;  // the same, when the bytes come one at a time
};

TEST(VmixTallySession, BytesThatAreNotTextOrLinesTooLongEndTheClient) {
  const FaultCase cases[] = {
      // A byte at a time, it is too long before its end comes.
      {"line_too_long", std::string(VmixTallySession::MAX_LINE + 1, 'A') + "\r\n",
       "a line longer than 1024 bytes", "no line end within 1024 bytes"},
      {"no_line_end", std::string(VmixTallySession::MAX_LINE + 1, 'A'),
       "no line end within 1024 bytes"},
      {"nul", "TAL\0LY\r\n"s, "byte 0x00 is not text"},
      {"escape", "\x1b[2J\r\n", "byte 0x1B is not text"},
      {"delete", "TALLY\x7f", "byte 0x7F is not text"},
      {"lone_cr", "TALLY\rTALLY\r\n", "a CR not followed by LF"},
      {"invalid_utf8", "TALLY \xff\r\n", "invalid UTF-8: byte 0xFF"},
      {"truncated_utf8", "TALLY \xc3\r\n", "invalid UTF-8: "},
      {"surrogate", "\xed\xa0\x80\r\n", "invalid UTF-8: "},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool bytewise : {false, true}) {
      VmixTallySession session;
      std::string fault;
      try {
        if (bytewise) {
          for (const char byte : c.input)
            session.receive(std::string_view(&byte, 1));
        } else {
          session.receive(c.input);
        }
      } catch (const VmixTallySession::Fault& e) {
        fault = e.what();
      }
      EXPECT_TRUE(fault.starts_with(bytewise ? c.bytewise_fault : c.fault))
          << "bytewise " << bytewise << ": '" << fault << "'";
    }
  }
  // At the bound, and a CR waiting for its LF, nothing is wrong yet.
  VmixTallySession session;
  EXPECT_NO_THROW(session.receive(std::string(VmixTallySession::MAX_LINE, 'A') + "\r"));
}

TEST(VmixTallySession, OwesOnlyTheNewestTallyAndNothingOnceUnsubscribed) {
  VmixTallySession session;
  session.receive("SUBSCRIBE TALLY\r\n");
  session.answer("10", 1);
  // The client reads nothing while the tally changes: nothing more piles up.
  const std::size_t waiting = session.output().size();
  for (std::uint64_t change = 2; change < 100; ++change)
    session.answer(change % 2 ? "12" : "21", change);
  EXPECT_EQ(session.output().size(), waiting);

  // Once it has read, it gets the newest, once.
  session.sent(session.output().size());
  session.answer("22", 100);
  session.answer("22", 100);
  EXPECT_EQ(session.output(), "TALLY OK 22\r\n");

  // A line half gone is finished before the newest follows.
  session.sent(5);
  session.answer("00", 101);
  EXPECT_EQ(session.output(), " OK 22\r\n");
  session.sent(session.output().size());
  session.answer("00", 101);
  EXPECT_EQ(session.output(), "TALLY OK 00\r\n");
  session.sent(session.output().size());

  session.receive("UNSUBSCRIBE TALLY\r\n");
  session.answer("00", 101);
  session.sent(session.output().size());
  session.answer("11", 102);
  EXPECT_EQ(session.output(), "");
}

TEST(VmixTallySession, AnswersWaitWhileTheOutputIsFullAndReadingStops) {
  VmixTallySession session;
  const std::string codes(VmixTallyServer::MAX_INPUTS, '1');
  const std::string tally_line = "TALLY OK " + codes + "\r\n";
  // More commands than the output bound has room to answer.
  const std::size_t commands = 2 * VmixTallySession::MAX_OUTPUT / tally_line.size();
  std::string input;
  for (std::size_t i = 0; i < commands; ++i)
    input += "TALLY\r\n";
  session.receive(input);
  session.answer(codes, 1);
  EXPECT_GE(session.output().size(), VmixTallySession::MAX_OUTPUT);
  EXPECT_LT(session.output().size(), VmixTallySession::MAX_OUTPUT + tally_line.size());
  EXPECT_FALSE(session.wants_input());

  // As the client reads, the rest is answered, in order.
  std::size_t answered = 0;
  for (int round = 0; round < 10 && answered < commands; ++round) {
    answered += lines_of(session.output()).size() - (round == 0 ? 1 : 0);
    session.sent(session.output().size());
    session.answer(codes, 1);
  }
  EXPECT_EQ(answered, commands);
  EXPECT_TRUE(session.wants_input());
}

TEST(VmixTallyServer, CodesAreVmixsDigitsForTheFirstThousandInputs) {
  struct Case {
    const char* name;
    std::string tally;
    std::string codes;
  };
  const Case cases[] = {
      {"plain", "0120", "0120"},
      {"empty", "", ""},
      {"other_characters_are_off", "3x1 2\r\n", "0010200"},
      {"non_ascii_is_one_input",
       "é1\xe2\x82\xac"
       "2",
       "0102"},
      {"ill_formed_bytes_join_the_input_before",
       "1\x80\x80"
       "2",
       "12"},
      {"cut_at_the_thousandth", std::string(999, '0') + "21", std::string(999, '0') + "2"},
      // Read past a long run of bytes that make no input, to the input after it.
      {"input_after_a_megabyte_of_continuation_bytes", "1" + std::string(1 << 20, '\x80') + "2",
       "12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VmixTallyServer::codes_of(c.tally), c.codes);
  }
  const std::string huge(64 << 20, '1');
  EXPECT_EQ(VmixTallyServer::codes_of(huge), std::string(VmixTallyServer::MAX_INPUTS, '1'));
}

// The server on loopback.

// The server on 127.0.0.1 with one well-behaved subscribed client.
class VmixTallyServing : public ::testing::Test {
 protected:
  void SetUp() override {
    server.start(0, "127.0.0.1");
    publish("0120");
    healthy = subscribe();
  }

  void publish(const std::string& tally) {
    tally_ = tally;
    server.publish(tally);
  }

  std::unique_ptr<LineClient> connect() { return test::greeted_client(server.port()); }
  std::unique_ptr<LineClient> subscribe() { return test::subscribed_client(server.port(), tally_); }

  // A new tally on the switcher, which the healthy client must get promptly.
  void cut(const std::string& tally) {
    ++cuts_;
    publish(tally);
    EXPECT_EQ(healthy->line(PROMPT), "TALLY OK " + tally_) << "cut " << cuts_;
  }
  void cut() { cut(tally_ == "12" ? "21" : "12"); }

  // Waits until the status satisfies `done`; on_change wakes the wait.
  bool wait_for_status(const std::function<bool(const VmixTallyServerStatus&)>& done,
                       std::chrono::milliseconds timeout = ENDS_WITHIN) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(server.status()); });
  }
  bool wait_for_clients(std::size_t count, std::chrono::milliseconds timeout = ENDS_WITHIN) {
    return wait_for_status([count](const auto& s) { return s.clients.size() == count; }, timeout);
  }

  test::StdoutCapture capture;
  std::unique_ptr<LineClient> healthy;
  std::string tally_;

 private:
  void on_change() {
    // Taken, so a waiter between its look at the status and its wait cannot miss this.
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
  }

  int cuts_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;

 protected:
  VmixTallyServer server{[this] { on_change(); }};  // last: its thread calls on_change
};

TEST_F(VmixTallyServing, StatusFollowsEachClientAndItsSubscription) {
  const auto before = std::chrono::system_clock::now();
  auto client = connect();
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(wait_for_clients(2));
  auto status = server.status();
  EXPECT_TRUE(status.listening);
  EXPECT_EQ(status.port, server.port());
  EXPECT_TRUE(status.error.empty());
  EXPECT_TRUE(status.clients[0].subscribed);
  EXPECT_EQ(status.clients[1].address, client->address());
  EXPECT_FALSE(status.clients[1].subscribed);
  EXPECT_GE(status.clients[1].since, before - 1s);  // the system clock may step back a little
  EXPECT_LE(status.clients[1].since, after + 1s);

  client->send("subscribe tally\r\n");
  const auto second_subscribed = [](bool subscribed) {
    return [subscribed](const VmixTallyServerStatus& s) {
      return s.clients.size() == 2 && s.clients[1].subscribed == subscribed;
    };
  };
  EXPECT_TRUE(wait_for_status(second_subscribed(true)));
  client->send("UNSUBSCRIBE TALLY\r\n");
  EXPECT_TRUE(wait_for_status(second_subscribed(false)));
  client.reset();
  EXPECT_TRUE(wait_for_clients(1));
  EXPECT_EQ(server.status().clients[0].address, healthy->address());
  cut();
}

TEST_F(VmixTallyServing, EveryChangeReachesEverySubscriberOnceAndRepeatsAreNotSent) {
  auto second = subscribe();
  for (const std::string tally : {"1200", "1200", "0012", "0012", "", "2"}) {
    const bool repeat = tally == tally_;
    publish(tally);
    if (repeat) continue;
    EXPECT_EQ(healthy->line(PROMPT), "TALLY OK " + tally);
    EXPECT_EQ(second->line(PROMPT), "TALLY OK " + tally);
  }
  // Nothing came between: the next line is the answer to this.
  healthy->send("TALLY\r\n");
  EXPECT_EQ(healthy->line(), "TALLY OK 2");
}

TEST_F(VmixTallyServing, AnUnsubscribedClientGetsNoMoreTalliesButAnswers) {
  auto client = subscribe();
  client->send("UNSUBSCRIBE TALLY\r\n");
  EXPECT_EQ(client->line(), "UNSUBSCRIBE OK TALLY Unsubscribed");
  cut();
  cut();
  client->send("TALLY\r\n");
  EXPECT_EQ(client->line(), "TALLY OK " + tally_);
  client->send("SUBSCRIBE TALLY\r\n");
  EXPECT_EQ(client->line(), "SUBSCRIBE OK TALLY Subscribed");
  EXPECT_EQ(client->line(), "TALLY OK " + tally_);
  cut();
  EXPECT_EQ(client->line(PROMPT), "TALLY OK " + tally_);
}

// A server on a free 127.0.0.N at `port`, so tests in parallel processes may
// all use vMix's fixed port.
std::string start_on_free_loopback(VmixTallyServer& server, std::uint16_t port) {
  const int first = peers::process_id() * 37 % 250;
  for (int i = 0; i < 250; ++i) {
    const std::string host = "127.0.0." + std::to_string(2 + (first + i) % 250);
    try {
      server.start(port, host);
      return host;
    } catch (const std::runtime_error& e) {
      if (!std::string(e.what()).starts_with("Port ")) throw;
    }
  }
  throw std::runtime_error("no free loopback address for port " + std::to_string(port));
}

TEST(VmixTallyServerWithVantrelsClient, VantrelsOwnVmixLinkFollowsIt) {
  test::StdoutCapture capture;
  VmixTallyServer server;
  server.publish("0120");
  const std::string host = start_on_free_loopback(server, VmixConnection::PORT);
  test::SwitcherEvents events;
  VmixConnection connection(events.callbacks());
  connection.connect(host);
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(events.wait_for_tally("0120"));
  for (const std::string tally : {"1020", "0012", "2100"}) {
    server.publish(tally);
    ASSERT_TRUE(events.wait_for_tally(tally));
  }
  EXPECT_EQ(events.tallies(), (std::vector<std::string>{"0120", "1020", "0012", "2100"}));
  const auto lines = capture.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "vMix version: " + GREETING), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "vMix subscription confirmed: SUBSCRIBE OK TALLY Subscribed"),
            lines.end());

  // Its disconnect unsubscribes and closes, and the server forgets it.
  connection.disconnect();
  const auto deadline = Clock::now() + ENDS_WITHIN;
  while (!server.status().clients.empty() && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(server.status().clients.empty());
  EXPECT_EQ(events.count("error"), 0u);
}

// Releases a handler that waits, however the test ends, before the server
// (declared before it) is stopped.
struct Release {
  std::promise<void> promise;
  std::shared_future<void> released = promise.get_future().share();
  bool done = false;
  void now() {
    if (!std::exchange(done, true)) promise.set_value();
  }
  ~Release() { now(); }
};

TEST(VmixTallyServerHandler, PublishAndStatusNeverWaitForTheStatusHandler) {
  std::atomic<int> calls{0};
  std::shared_future<void> released;
  VmixTallyServer server([&] {
    ++calls;
    released.wait();
  });
  Release release;
  released = release.released;
  server.start(0, "127.0.0.1");
  LineClient client(server.port());  // its arrival raises on_change, which waits
  const auto deadline = Clock::now() + ENDS_WITHIN;
  while (calls == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(calls, 1);

  const auto start = Clock::now();
  for (int i = 0; i < 1000; ++i)
    server.publish(i % 2 ? "12" : "21");
  EXPECT_EQ(server.status().clients.size(), 1u);
  EXPECT_LT(Clock::now() - start, ENDS_WITHIN) << "publish() or status() waited for the handler";

  release.now();
  EXPECT_EQ(client.line(), GREETING);
  client.send("TALLY\r\n");
  EXPECT_EQ(client.line(), "TALLY OK 12");
}

TEST(VmixTallyServerLifecycle, StartFailsInTheSystemsWordsAndStopThenStartWorks) {
  std::atomic<int> calls{0};
  VmixTallyServer server([&] { ++calls; });

  // A port another program holds.
  {
    peers::FakeTcpServer holder(0, {}, {}, "127.0.0.1");
    const std::string port = std::to_string(holder.port());
    std::string error = "none";
    try {
      server.start(holder.port(), "127.0.0.1");
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
#ifdef _WIN32
    EXPECT_TRUE(error == "Port " + port + " is in use: " + sys::error_text(WSAEADDRINUSE) ||
                error == "Port " + port + " is in use: " + sys::error_text(WSAEACCES))
        << error;
#else
    EXPECT_EQ(error, "Port " + port + " is in use: " + sys::error_text(EADDRINUSE));
#endif
    const auto status = server.status();
    EXPECT_FALSE(status.listening);
    EXPECT_EQ(status.error, error);
    EXPECT_EQ(server.port(), 0);
  }
  std::string error = "none";
  try {
    server.start(0, "localhost");
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "Cannot listen on localhost port 0: 'localhost' is not a numeric IPv4 address");
  EXPECT_EQ(server.status().error, error);

  server.start(0, "127.0.0.1");
  const std::uint16_t port = server.port();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(server.status().error.empty());
  error = "none";
  try {
    server.start(0, "127.0.0.1");
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "Already listening on port " + std::to_string(port));

  // Stopped with a subscriber and one that never reads, it closes both at once.
  server.publish("0120");
  LineClient reader(port), hog(port, "127.0.0.1", 4096);
  ASSERT_EQ(reader.line(), GREETING);
  reader.send("SUBSCRIBE TALLY\r\n");
  hog.send("SUBSCRIBE TALLY\r\n");
  for (int i = 0; i < 2000; ++i)
    server.publish(std::string(VmixTallyServer::MAX_INPUTS, i % 2 ? '1' : '2'));
  const auto start = Clock::now();
  server.stop();
  EXPECT_LT(Clock::now() - start, ENDS_WITHIN);
  EXPECT_TRUE(reader.until_closed());
  EXPECT_TRUE(hog.until_closed());
  const auto status = server.status();
  EXPECT_FALSE(status.listening);
  EXPECT_EQ(status.port, 0);
  EXPECT_TRUE(status.clients.empty());
  EXPECT_THROW(LineClient{port}, std::runtime_error) << "still listening";
  const int calls_at_stop = calls;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls, calls_at_stop);

  // The same port again at once: the old links' remains do not hold it.
  server.start(port, "127.0.0.1");
  LineClient again(port);
  EXPECT_EQ(again.line(), GREETING);
  again.send("SUBSCRIBE TALLY\r\n");
  EXPECT_EQ(again.line(), "SUBSCRIBE OK TALLY Subscribed");
  EXPECT_EQ(again.line(), "TALLY OK " + std::string(VmixTallyServer::MAX_INPUTS, '1'));
}

}  // namespace
}  // namespace vantrel
