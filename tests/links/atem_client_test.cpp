/*
 * Runs AtemClient against a fake switcher that records the datagrams it receives and can lose,
 * repeat, withhold or spoil what it sends. The path under test goes from the hello through the
 * adopted session and the ordered, acknowledged packets to the table returned by tally_by_index().
 * Both sides work at their own pace, so the tests wait for acks or for a condition on the received
 * datagrams before they look at the table. Tests that count acks or prepare a packet in advance
 * first switch the pings off, because pings use up packet ids too.
 */
#include "links/atem_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include "fake_atem.h"

namespace vantrel {

// GoogleTest finds this through argument-dependent lookup, so it has to stand in the namespace of
// AtemClient and outside the unnamed one below. An entry with just program set prints as "P-".
void PrintTo(const AtemClient::Tally& t, std::ostream* os) {
  *os << (t.program ? 'P' : '-') << (t.preview ? 'p' : '-');
}

namespace {

using namespace std::chrono_literals;
using peers::AtemHeader;
using peers::FakeAtem;
namespace flag = peers::atem_flag;
using Table = std::vector<AtemClient::Tally>;
using Clock = std::chrono::steady_clock;

// Bit 0 fills the first member and bit 1 the second, so 0x03 sets both and 0x02 only the second.
Table table_of(const std::vector<std::uint8_t>& flags) {
  Table t;
  for (const auto f : flags)
    t.push_back({(f & 1) != 0, (f & 2) != 0});
  return t;
}

// Expects datagrams that hold a full header, as the client's own do: the parse result is
// dereferenced without a check.
std::vector<AtemHeader> headers(const std::vector<std::string>& datagrams) {
  std::vector<AtemHeader> out;
  for (const auto& d : datagrams)
    out.push_back(*peers::parse_atem_header(d));
  return out;
}

// Flags are compared for equality, so a packet that combines an ack with something else does not
// count. A length of 12 is the bare header.
bool is_ack(const AtemHeader& h) {
  return h.flags == flag::ack_reply && h.length == 12;
}

// A hello is the 12-byte header plus 8 bytes. In these tests opcode 0x01 asks for a session, 0x02
// answers and 0x04 closes one.
bool is_hello(const AtemHeader& h, std::uint8_t opcode) {
  return h.flags == flag::hello && h.length == 20 && h.hello_opcode == opcode;
}

// Acks the client sent in the session `session`, in order.
std::vector<std::uint16_t> acks_in(const std::vector<std::string>& received,
                                   std::uint16_t session) {
  // Repeated ids are kept, because the duplicate test relies on seeing the same ack twice.
  std::vector<std::uint16_t> out;
  for (const auto& h : headers(received)) {
    if (is_ack(h) && h.session == session) out.push_back(h.ack_id);
  }
  return out;
}

// The first `n` of them: pings may add more at any time.
std::vector<std::uint16_t> first_acks(const std::vector<std::string>& received,
                                      std::uint16_t session, std::size_t n = 3) {
  auto acks = acks_in(received, session);
  // Taking the smaller size matters: a plain resize to n would pad a short list with zeros and
  // blur what was really received.
  acks.resize(std::min(acks.size(), n));
  return acks;
}

std::size_t hellos_in(const std::vector<std::string>& received) {
  std::size_t n = 0;
  for (const auto& h : headers(received))
    n += is_hello(h, 0x01);
  return n;
}

TEST(AtemPacketOrder, ComparesFifteenBitIdsAcrossTheWrap) {
  struct Case {
    std::uint16_t last, id;
    PacketOrder order;
  };
  // The results follow from (id - last) modulo 32768: 1 is next, 2 to 16383 is ahead, and 0 or
  // 16384 and above is old. For 32767 then 0 the distance is 1, so the wrap counts as next; for 0
  // then 32767 it is 32767, so that id is old.
  const Case cases[] = {
      {0, 1, PacketOrder::next},
      {41, 42, PacketOrder::next},
      {32767, 0, PacketOrder::next},
      {42, 42, PacketOrder::old},
      {42, 41, PacketOrder::old},
      {0, 32767, PacketOrder::old},
      {1, 32767, PacketOrder::old},
      {42, 44, PacketOrder::ahead},
      {32767, 1, PacketOrder::ahead},
      {100, 100 + 16383, PacketOrder::ahead},
      {100, 100 + 16384, PacketOrder::old},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(atem_packet_order(c.last, c.id), c.order) << c.last << " then " << c.id;
  }
}

TEST(AtemClientAddress, OnlyNumericIpv4IsTakenAndNothingIsLookedUp) {
  // The last entry is a valid address followed by a NUL and an x, 11 characters in all. It must be
  // refused, so the check has to look at the whole string and not stop at the NUL.
  for (const std::string& ip : std::initializer_list<std::string>{
           "", "localhost", "atem.local", "10.0.0", "256.1.1.1", " 10.0.0.1", "10.0.0.1:9910",
           std::string("127.0.0.1\0x", 11)}) {
    AtemClient client;
    try {
      client.connect(ip, 1s);
      ADD_FAILURE() << "accepted '" << ip << "'";
    } catch (const AtemError& e) {
      // what() ends at a NUL; up to there the message names the address.
      const std::string expected = "not an IPv4 address: '" + ip + "'";
      EXPECT_EQ(std::string(e.what()), expected.substr(0, expected.find('\0')));
    }
    // A refused address must leave no attempt running that could connect later.
    EXPECT_FALSE(client.wait_for_connection(10ms));
  }
}

// The client is declared after the switcher and is therefore destroyed first, while its peer still
// exists.
class AtemSession : public ::testing::Test {
 protected:
  // A failed ASSERT in here leaves this helper but not the test that called it. Waiting for the
  // acks lets the tests read the table once the initial packets have been taken.
  void connect() {
    client.connect(atem.address(), 5s);
    ASSERT_TRUE(client.wait_for_connection(5s));
    ASSERT_TRUE(atem.wait_for_acks());
  }
  // Refers to the newest session, so after a reconnect it gives another id. It needs at least one
  // session to exist.
  std::uint16_t session_id() const { return atem.sessions().back().id; }

  FakeAtem atem{{0x01, 0x00, 0x02, 0x03}};
  AtemClient client;
};

TEST_F(AtemSession, HandshakeAdoptsTheSessionIdAndAcksEveryPacketInOrder) {
  connect();
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(client.tally_by_index(), table_of({0x01, 0x00, 0x02, 0x03}));
  ASSERT_EQ(atem.sessions().size(), 1u);
  const auto session = atem.sessions()[0];
  EXPECT_EQ(session.resends, 0u);

  const auto received = atem.received();
  // Five datagrams are the least to expect: the hello, the ack of its answer and the acks of
  // packets 1 to 3.
  ASSERT_GE(received.size(), 5u);
  // The hello carries a temporary id with the top bit clear.
  const std::string hello("\x10\x14\0\0\0\0\0\0\0\x3A\0\0\x01\0\0\0\0\0\0\0", 20);
  // Bytes 2 and 3 hold the temporary session id, which is not fixed, so the comparison goes around
  // them. The second byte, 0x14, is the length of 20.
  EXPECT_EQ(received[0].substr(4), hello.substr(4));
  EXPECT_EQ(received[0].substr(0, 2), hello.substr(0, 2));
  const auto first = *peers::parse_atem_header(received[0]);
  EXPECT_EQ(first.session, session.hello_id);
  EXPECT_NE(first.session, 0);
  EXPECT_LT(first.session, 0x8000);
  // The answer is acked under the temporary id, everything after under the switcher's.
  EXPECT_EQ(received[1],
            std::string("\x80\x0C", 2) + received[0].substr(2, 2) + std::string(8, '\0'));
  EXPECT_EQ(first_acks(received, session.id), (std::vector<std::uint16_t>{1, 2, 3}));
  // Index 2 is the first datagram after the handshake. From there on the client sends bare 12-byte
  // acks and must no longer use its temporary id.
  for (std::size_t i = 2; i < received.size(); ++i) {
    EXPECT_EQ(received[i].size(), 12u);
    EXPECT_EQ(peers::parse_atem_header(received[i])->session, session.id);
  }

  // A ping is a reliable packet of its own and gets its ack.
  ASSERT_TRUE(
      atem.wait_for_received([&](auto& r) { return acks_in(r, session.id).size() >= 5; }, 2s));
  EXPECT_EQ(first_acks(atem.received(), session.id, 5),
            (std::vector<std::uint16_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(atem.sessions()[0].resends, 0u);
}

TEST_F(AtemSession, LostPacketsAreTakenOnlyOnceResentInOrder) {
  // The first packet of the state is lost: what follows it must wait for its resend.
  atem.lose_next(1);
  connect();
  // Packets 2 and 3 arrive before the resent packet 1. Had they been acknowledged on arrival, the
  // list would not begin with 1, 2, 3.
  EXPECT_EQ(first_acks(atem.received(), session_id()), (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_GE(atem.sessions()[0].resends, 1u);
  EXPECT_EQ(client.tally_by_index(), table_of({0x01, 0x00, 0x02, 0x03}));

  // A lost update overtaken by a newer one: taking packets out of order would
  // leave the older table in place.
  atem.lose_next(1);
  atem.set_tally({0x02});
  atem.set_tally({0x01, 0x02});
  ASSERT_TRUE(atem.wait_for_acks());
  EXPECT_EQ(client.tally_by_index(), table_of({0x01, 0x02}));
}

TEST_F(AtemSession, DuplicatesAreAckedAgainButNotApplied) {
  connect();
  // A ping would add an ack of its own and could pass for the repeated ack this test waits for.
  atem.set_pinging(false);
  ASSERT_TRUE(atem.wait_for_acks());
  const auto older = atem.send_reliable(peers::atem_tally_command({0x01}));
  ASSERT_TRUE(atem.wait_for_acks());
  const auto newer = atem.send_reliable(peers::atem_tally_command({0x02, 0x02}));
  ASSERT_TRUE(atem.wait_for_acks());
  const auto session = session_id();
  const auto acks = acks_in(atem.received(), session).size();

  // As if the client's ack of the older packet had been lost.
  atem.resend(older);
  ASSERT_TRUE(
      atem.wait_for_received([&](auto& r) { return acks_in(r, session).size() > acks; }, 2s));
  // The answer to the old packet names the newest id taken, not the id of the duplicate. The table
  // must also keep its two entries instead of going back to the older single one.
  EXPECT_EQ(acks_in(atem.received(), session).back(), newer);
  EXPECT_EQ(client.tally_by_index(), table_of({0x02, 0x02}));
}

TEST_F(AtemSession, SilentSwitcherIsLostThenFollowedAgainWhenBack) {
  connect();
  const auto first_session = session_id();
  const auto silent_since = Clock::now();
  atem.set_silent(true);
  atem.set_tally({0x02, 0x01});  // what it will show once back
  // The loop's own limit of 8 s lets the checks below fail properly when the loss is never
  // noticed.
  while (client.connected() && Clock::now() - silent_since < 8s) {
    std::this_thread::sleep_for(20ms);
  }
  const auto lost_after = Clock::now() - silent_since;
  EXPECT_FALSE(client.connected());
  EXPECT_GE(lost_after, 4500ms);
  EXPECT_LE(lost_after, 6500ms);
  // The table goes away with the link, so a caller cannot mistake old tallies for current ones.
  EXPECT_TRUE(client.tally_by_index().empty());

  // It keeps asking for a new session, about once a second.
  const auto hellos = hellos_in(atem.received());
  ASSERT_TRUE(atem.wait_for_received([&](auto& r) { return hellos_in(r) >= hellos + 2; }, 3s));

  atem.set_silent(false);
  ASSERT_TRUE(atem.wait_for_sessions(2, 3s));
  ASSERT_TRUE(client.wait_for_connection(2s));
  ASSERT_TRUE(atem.wait_for_acks());
  EXPECT_EQ(client.tally_by_index(), table_of({0x02, 0x01}));
  const auto second_session = session_id();
  EXPECT_NE(second_session, first_session);
  // The new session numbers its packets from 1 again, so the client must also restart its own
  // count; with the old one kept, these ids would look like duplicates.
  EXPECT_EQ(first_acks(atem.received(), second_session), (std::vector<std::uint16_t>{1, 2, 3}));
}

TEST_F(AtemSession, RejectedHelloEndsTheAttemptAtOnce) {
  atem.set_reject(true);
  const auto started = Clock::now();
  client.connect(atem.address(), 5s);
  EXPECT_FALSE(client.wait_for_connection(5s));
  EXPECT_LT(Clock::now() - started, 1s);
  // Longer than the one-second pace at which hellos are repeated, so a client that kept trying
  // would show a second one.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(hellos_in(atem.received()), 1u);
  EXPECT_FALSE(client.connected());
}

// Two ways to run out of time. Without an answer there is no session to hand back, and hellos
// simply stop. With an incomplete state the session exists but the connection does not count as
// made, so the client has to close that session itself.
TEST(AtemClientAttempt, GivesUpAtItsTimeOutAndHandsBackAGrantedSession) {
  struct Case {
    const char* name;
    bool answers;         // false: the switcher never answers
    bool closes_session;  // the client hands back the session it was granted
  };
  for (const Case c :
       {Case{"never_answers", false, false}, Case{"state_never_complete", true, true}}) {
    SCOPED_TRACE(c.name);
    FakeAtem atem;
    atem.set_silent(!c.answers);
    atem.set_complete_dump(false);
    AtemClient client;
    const auto started = Clock::now();
    client.connect(atem.address(), 2500ms);
    EXPECT_FALSE(client.wait_for_connection(5s));
    const auto waited = Clock::now() - started;
    EXPECT_GE(waited, 2400ms);
    EXPECT_LT(waited, 3500ms);
    // Gives the last datagrams time to arrive before the count is taken. The longer sleep
    // afterwards spans more than one hello interval.
    std::this_thread::sleep_for(100ms);
    const auto received = atem.received();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(atem.received().size(), received.size()) << "still trying after its time-out";
    if (c.answers) {
      ASSERT_EQ(atem.sessions().size(), 1u);
      EXPECT_EQ(hellos_in(received), 1u);
      EXPECT_TRUE(atem.sessions()[0].ended);
      const auto last = *peers::parse_atem_header(received.back());
      EXPECT_TRUE(is_hello(last, 0x04));
      EXPECT_EQ(last.session, atem.sessions()[0].id);
    } else {
      // With a limit of 2.5 s a fourth hello, due at 3 s, is no longer sent.
      EXPECT_EQ(hellos_in(received), 3u);  // at 0, 1 and 2 s
      // All under one id, so a late answer to the first still counts.
      const auto hs = headers(received);
      EXPECT_TRUE(
          std::all_of(hs.begin(), hs.end(), [&](auto& h) { return h.session == hs[0].session; }));
    }
  }
}

TEST_F(AtemSession, DisconnectClosesTheSessionAndStopsAtOnce) {
  connect();
  const auto started = Clock::now();
  client.disconnect();
  EXPECT_LT(Clock::now() - started, 1s) << "it waited for something";
  EXPECT_FALSE(client.connected());
  EXPECT_TRUE(client.tally_by_index().empty());
  // The closing datagram can still be on its way when disconnect() returns, so it is waited for.
  ASSERT_TRUE(atem.wait_for_received([](auto& r) { return is_hello(headers(r).back(), 0x04); }));
  EXPECT_EQ(peers::parse_atem_header(atem.received().back())->session, session_id());
  EXPECT_TRUE(atem.sessions().back().ended);

  // A stopped client acks nothing more.
  const auto count = atem.received().size();
  atem.send_reliable(peers::atem_tally_command({0x01}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(atem.received().size(), count);
  // Disconnecting again, with no link left, must simply return.
  client.disconnect();
}

// Each case goes to a linked client; a table sent after it shows whether it
// spoilt the packet sequence, and the client must still follow.
TEST_F(AtemSession, HostileDatagramsAreDroppedWithoutReadingPast) {
  connect();
  // Pings would take packet ids between building a datagram and sending it.
  atem.set_pinging(false);
  ASSERT_TRUE(atem.wait_for_acks());
  const auto tally = [](std::vector<std::uint8_t> t) { return peers::atem_tally_command(t); };
  // Each case spoils the packet the switcher would send next, so a client
  // that took it would then see the real one as a duplicate.
  struct RawCase {
    const char* name;
    std::function<std::string(std::string valid)> spoil;
  };
  // Turns the valid packet into a 20-byte hello. The low byte of the session id is kept, so the
  // high byte passed in decides whether it names the current session.
  const auto hello = [](std::string d, char opcode, char session_high) {
    d.resize(20);
    d[0] = 0x10;
    d[1] = 0x14;
    d[2] = session_high;
    d[12] = opcode;
    return d;
  };
  // The two length cases disagree by 4 bytes in opposite directions. The oversized one carries
  // 2990 tally entries, while the 11-bit length field ends at 2047. The id case sets the top bit
  // of byte 10, the high byte of the packet id.
  const RawCase raw_cases[] = {
      {"empty", [](std::string) { return std::string(); }},
      {"shorter_than_a_header", [](std::string d) { return d.substr(0, 11); }},
      {"truncated", [](std::string d) { return d.substr(0, d.size() - 4); }},
      {"longer_than_its_length", [](std::string d) { return d + std::string(4, '\x01'); }},
      {"longer_than_any_packet",
       [&](std::string) { return atem.next_reliable(tally(std::vector<std::uint8_t>(2990, 1))); }},
      {"wrong_session",
       [](std::string d) {
         d[3] = static_cast<char>(d[3] ^ 0x01);
         return d;
       }},
      {"id_beyond_15_bits",
       [](std::string d) {
         d[10] = static_cast<char>(d[10] | 0x80);
         return d;
       }},
      {"hello_answer_mid_session", [&](std::string d) { return hello(d, 0x02, d[2]); }},
      {"closing_for_another_session", [&](std::string d) { return hello(d, 0x04, 0x01); }},
  };
  std::uint8_t marker = 0;
  for (const auto& c : raw_cases) {
    SCOPED_TRACE(c.name);
    atem.send_raw(c.spoil(atem.next_reliable(tally({0x03, 0x03, 0x03}))));
    // Each round uses another table size, 2 entries in the first and 3 in the second, so a table
    // left from the round before cannot pass. The spoilt packet carries 0x03 flags, which would
    // show up against these 0x02 ones.
    const std::vector<std::uint8_t> next(++marker % 40 + 1, 0x02);
    atem.set_tally(next);
    ASSERT_TRUE(atem.wait_for_acks());
    EXPECT_EQ(client.tally_by_index(), table_of(next));
    ASSERT_TRUE(client.connected());
  }

  // These payloads travel in well-formed packets, so they are acknowledged like any other and only
  // the reading of the commands is tested.
  struct PayloadCase {
    const char* name;
    std::string payload;
    std::vector<std::uint8_t> table;  // what the client holds afterwards
  };
  const std::vector<std::uint8_t> before{0x01, 0x00};
  // The length is written as given, high byte first, and not computed from the body, so a case can
  // make it lie. A command's header is 8 bytes: length, two zero bytes and the four-letter name.
  const auto command = [](std::uint16_t length, std::string_view name, std::string body) {
    std::string c(2, '\0');
    c[0] = static_cast<char>(length >> 8);
    c[1] = static_cast<char>(length & 0xFF);
    return c + std::string(2, '\0') + std::string(name) + body;
  };
  // A count of 5 with two flag bytes behind it must change nothing. In the last case 8 header
  // bytes and 5 body bytes make 13, so the next command starts at an odd offset and has to be
  // found there. A broken length ends the reading, but commands already read before it still
  // apply.
  const PayloadCase payload_cases[] = {
      {"command_shorter_than_its_header", command(4, "TlIn", "") + tally({0x02}), before},
      {"command_past_the_packet", command(100, "TlIn", std::string("\0\x01\x01\0", 4)), before},
      {"count_past_the_body", command(12, "TlIn", std::string("\0\x05\x01\x01", 4)), before},
      {"count_of_65535", command(12, "TlIn", std::string("\xFF\xFF\x01\x01", 4)), before},
      {"no_room_for_the_count", command(9, "TlIn", std::string("\x01", 1)), before},
      {"valid_command_before_a_broken_one",
       tally({0x02, 0x02}) + command(7, "TlIn", ""),
       {0x02, 0x02}},
      {"unknown_commands_skipped",
       command(12, "Xyzw", std::string(4, '\x7F')) + tally({0x00, 0x03}),
       {0x00, 0x03}},
      {"unpadded_command_read_by_its_length",
       command(13, "TlIn", std::string("\0\x03\x01\x02\x03", 5)) + tally({0x03}),
       {0x03}},
  };
  for (const auto& c : payload_cases) {
    SCOPED_TRACE(c.name);
    // Puts a known table in place first, so a case that expects no change is not judged by what
    // the previous one left.
    atem.set_tally(before);
    atem.send_reliable(c.payload);
    ASSERT_TRUE(atem.wait_for_acks());
    EXPECT_EQ(client.tally_by_index(), table_of(c.table));
  }
  EXPECT_EQ(atem.sessions().size(), 1u);
  EXPECT_EQ(atem.sessions()[0].resends, 0u);
}

TEST_F(AtemSession, RandomDatagramsNeverBreakTheLink) {
  connect();
  // A fixed seed makes each run draw the same numbers, so a failure can be repeated.
  std::mt19937 random(20240611);
  const auto byte = [&] { return static_cast<char>(random() & 0xFF); };
  const char* names[] = {"TlIn", "InCm", "_ver", "_TlC", "TlSr"};
  for (int round = 0; round < 400; ++round) {
    // Random bytes, and random commands in packets that are well-formed.
    std::string junk(random() % 2100, '\0');
    for (auto& c : junk)
      c = byte();
    // About half of the junk gets a length field that matches its size, to get past a plain length
    // check. Sizes above 2047 do not fit the 11 bits and stay mismatched.
    if (junk.size() >= 2 && random() % 2) {
      junk[0] = static_cast<char>((junk[0] & 0xF8) | (junk.size() >> 8 & 0x07));
      junk[1] = static_cast<char>(junk.size() & 0xFF);
    }
    atem.send_raw(junk);
    std::string payload;
    for (int n = random() % 4; n > 0; --n) {
      // Drawn separately from the body size below, so the stated length can be shorter than a
      // header, too long or right by chance.
      const std::uint16_t length = static_cast<std::uint16_t>(random() % 40);
      std::string c(2, '\0');
      c[0] = static_cast<char>(length >> 8);
      c[1] = static_cast<char>(length);
      c += std::string(2, '\0') + names[random() % 5];
      for (int i = random() % 40; i > 0; --i)
        c += byte();
      payload += c;
    }
    atem.send_reliable(payload);
    // Pausing for the acks every 50 rounds keeps the reliable packets from piling up
    // unacknowledged.
    if (round % 50 == 0) {
      ASSERT_TRUE(atem.wait_for_acks());
    }
  }
  ASSERT_TRUE(atem.wait_for_acks());
  // Random commands may have changed the table in ways not predicted here, so a known one is sent
  // last. A single session at the end shows that the link held throughout and was not quietly
  // rebuilt.
  atem.set_tally({0x02, 0x00, 0x01});
  ASSERT_TRUE(atem.wait_for_acks());
  EXPECT_EQ(client.tally_by_index(), table_of({0x02, 0x00, 0x01}));
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(atem.sessions().size(), 1u);
}

}  // namespace
}  // namespace vantrel
