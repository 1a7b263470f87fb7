// The ATEM client's protocol state on any sequence of datagrams and pauses.
// Every datagram it answers with is a well-formed ack or hello, a session
// comes up only from syncing, the tally table never outgrows what a packet
// can carry, and closing leaves nothing behind.
//
// Each record of the input: a byte whose low seven bits are the pause before
// the datagram (in steps of 64 ms) and whose top bit addresses the datagram
// to the id of the client's newest hello, so the fuzzer need not guess it;
// two bytes of length, then the datagram.

#include <vector>

#include "fuzz_support.h"
#include "links/atem_client.h"

using namespace vantrel;
using fuzz::check;
using Phase = AtemSession::Phase;

namespace {

std::uint16_t u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// Checks what the client sends and notes the id of its newest hello.
void check_sent(const std::vector<AtemSession::Datagram>& out, std::uint16_t& hello_id) {
  for (const auto& d : out) {
    check(d.size == 12 || d.size == 20, "a datagram of neither ack nor hello size");
    check((u16(d.bytes.data()) & 0x07FF) == d.size, "length field differs from the size");
    const int flags = d.bytes[0] >> 3;
    check(flags == (d.size == 12 ? 0x10 : 0x02), "flags do not match the kind");
    if (d.size == 12) check(u16(&d.bytes[4]) <= 0x7FFF, "ack of an id past 15 bits");
    if (d.size == 20 && d.bytes[12] == 0x01) hello_id = u16(&d.bytes[2]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono_literals;
  AtemSession session(1);
  auto now = AtemSession::Clock::time_point{} + 1h;
  session.start(now, now + 5s);
  std::vector<AtemSession::Datagram> out;
  std::uint16_t hello_id = 0;
  std::vector<std::uint8_t> datagram;

  const auto step = [&](auto&& action) {
    const Phase before = session.phase();
    out.clear();
    action();
    check_sent(out, hello_id);
    const Phase after = session.phase();
    if (after == Phase::connected && before != Phase::connected) {
      check(before == Phase::syncing, "connected without syncing");
    }
    check(session.table().size() <= 0xFFFF, "table longer than a count can say");
    return after;
  };

  step([&] { session.on_timers(now, out); });
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t control = data[at];
    const std::size_t length = std::min<std::size_t>(u16(data + at + 1), size - at - 3);
    datagram.assign(data + at + 3, data + at + 3 + length);
    at += 3 + length;
    if ((control & 0x80) && datagram.size() >= 4) {
      datagram[2] = static_cast<std::uint8_t>(hello_id >> 8);
      datagram[3] = static_cast<std::uint8_t>(hello_id & 0xFF);
    }
    now += (control & 0x7F) * 64ms;
    // As the receive thread runs it: the timers, then what has arrived.
    if (step([&] { session.on_timers(now, out); }) == Phase::failed) return 0;
    if (step([&] { session.on_datagram(datagram.data(), datagram.size(), now, out); }) ==
        Phase::failed) {
      return 0;
    }
  }
  step([&] { session.close(out); });
  check(session.phase() == Phase::closed && session.table().empty(), "close left a session");
  return 0;
}
