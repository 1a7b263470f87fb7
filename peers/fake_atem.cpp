/*
 * Plays a switcher over UDP for tests: one thread reads datagrams, hands each to on_datagram, then
 * lets on_timers resend and ping. A client's hello creates a session that goes from answered to
 * open once the client acks, and finally to ended; ended sessions stay in the list so that they
 * can still be reported. Reliable packets wait in the session's unacked queue until an ack covers
 * them or the resends run out. Test threads change settings, inject packets and wait for results
 * through the public methods, which share all of this state with the thread under mutex_.
 */
#include "fake_atem.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

#include "loopback.h"

namespace vantrel::peers {
namespace {

// Wine binds a datagram socket at any 127.0.0.N but 127.0.0.1 to all of lo
// (for broadcasts): switchers at two such addresses would clash, and answer
// from 127.0.0.1. So on Windows a switcher is at 127.0.0.1, and the test
// processes take turns: each waits for the address to be free.
std::string bind_switcher(sys::socket_t fd, const std::string& host) {
#ifdef _WIN32
  if (host.empty()) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      try {
        return bind_loopback(fd, "127.0.0.1", FakeAtem::PORT);
      } catch (const std::runtime_error&) {
        // Past the deadline the bind's own error goes to the caller; until then each failure only
        // leads to another try.
        if (std::chrono::steady_clock::now() > give_up) throw;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
#endif
  return bind_loopback(fd, host, FakeAtem::PORT);
}

constexpr std::size_t HEADER_SIZE = 12;
constexpr std::size_t HELLO_SIZE = 20;
constexpr std::uint8_t OPEN = 0x01, ACCEPTED = 0x02, REJECTED = 0x03, CLOSING = 0x04, CLOSED = 0x05;

std::uint16_t get_u16(std::string_view s, std::size_t at) {
  // Each byte passes through uint8_t because char may be signed: 0x90 would otherwise widen to a
  // negative number and spoil the other byte. The caller makes sure that at + 1 lies within the
  // data.
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) << 8 |
                                    static_cast<std::uint8_t>(s[at + 1]));
}

void put_u16(std::string& s, std::size_t at, std::uint16_t value) {
  s[at] = static_cast<char>(value >> 8);
  s[at + 1] = static_cast<char>(value & 0xFF);
}

std::string u16(std::uint16_t value) {
  std::string s(2, '\0');
  put_u16(s, 0, value);
  return s;
}

std::string packet(std::uint8_t flags, std::uint16_t session, std::uint16_t ack_id,
                   std::uint16_t packet_id, std::string_view payload) {
  std::string p(HEADER_SIZE, '\0');
  p += payload;
  const auto length = static_cast<std::uint16_t>(p.size());
  // Five flag bits sit above eleven length bits, and the length includes the header. A 20-byte
  // hello gives 0x02 << 11 | 20 = 0x1014. A payload may therefore have at most 2047 - 12 = 2035
  // bytes, or its length would run into the flags.
  put_u16(p, 0, static_cast<std::uint16_t>(flags << 11 | length));
  put_u16(p, 2, session);
  put_u16(p, 4, ack_id);
  put_u16(p, 10, packet_id);
  return p;
}

std::string hello_payload(std::uint8_t opcode, std::uint16_t session) {
  std::string body(8, '\0');
  body[0] = static_cast<char>(opcode);
  put_u16(body, 2, session);
  return body;
}

// Whether an ack of `ack_id` covers packet `id` (ids are 15 bits and wrap).
bool covered(std::uint16_t ack_id, std::uint16_t id) {
  // The distance is taken modulo 0x8000, and less than half the circle counts as at or behind the
  // ack. Ack 2 covers id 0x7FFF (distance 3), while ack 5 does not cover id 6 (distance 0x7FFF).
  return ((ack_id - id) & 0x7FFF) < 0x4000;
}

bool same_client(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

std::optional<AtemHeader> parse_atem_header(std::string_view d) {
  // Only the minimum size is required here; whether the length field matches the datagram is left
  // to the caller, as on_datagram does.
  if (d.size() < HEADER_SIZE) return std::nullopt;
  AtemHeader h{};
  h.flags = static_cast<std::uint8_t>(static_cast<std::uint8_t>(d[0]) >> 3);
  h.length = get_u16(d, 0) & 0x07FF;
  h.session = get_u16(d, 2);
  h.ack_id = get_u16(d, 4);
  h.packet_id = get_u16(d, 10);
  if (d.size() == HELLO_SIZE && (h.flags & atem_flag::hello)) {
    h.hello_opcode = static_cast<std::uint8_t>(d[HEADER_SIZE]);
  }
  return h;
}

std::string atem_command(std::string_view name, std::string_view body) {
  std::string c = u16(0) + u16(0);
  c += name;
  c += body;
  // Padding comes before the length is written, so the length counts it: a TlIn for 3 inputs has 8
  // + 2 + 3 = 13 bytes and becomes 16.
  c.resize((c.size() + 3) / 4 * 4, '\0');
  put_u16(c, 0, static_cast<std::uint16_t>(c.size()));
  return c;
}

std::string atem_tally_command(const std::vector<std::uint8_t>& tally) {
  std::string body = u16(static_cast<std::uint16_t>(tally.size()));
  body.append(tally.begin(), tally.end());
  return atem_command("TlIn", body);
}

FakeAtem::FakeAtem(std::vector<std::uint8_t> tally, const std::string& host)
    : fd_(make_socket(SOCK_DGRAM)),
      tally_(std::move(tally)),
      next_session_(static_cast<std::uint16_t>(std::random_device{}() % 0x7000 + 1)) {
  // A constructor that throws gets no destructor call, so the socket has to be closed here. The
  // thread starts only after this block, when the socket is bound and non-blocking.
  try {
    address_ = bind_switcher(fd_, host);
    sys::set_blocking(fd_, false);  // the switcher's one thread waits only in its poll
  } catch (...) {
    sys::close_socket(fd_);
    throw;
  }
  thread_ = std::thread(&FakeAtem::run, this);
}

FakeAtem::~FakeAtem() {
  stopping_ = true;
  // The join comes before the close, as the thread uses the socket until it sees stopping_.
  thread_.join();
  sys::close_socket(fd_);
}

void FakeAtem::run() {
  char buffer[4096];
  while (!stopping_) {
    sys::wait_readable(fd_, 10);
    // Takes everything that has arrived before looking at the timers, so an ack already received
    // stops a resend that would now be due. The lock is taken anew for each datagram, which lets
    // test threads in between.
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const auto n =
          ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      // A reset is Windows telling of an earlier datagram to a client gone.
      if (n < 0 && sys::datagram_refused(sys::last_error())) continue;
      if (n < 0) break;
      std::lock_guard lock(mutex_);
      on_datagram(std::string(buffer, static_cast<std::size_t>(n)), from, Clock::now());
    }
    {
      std::lock_guard lock(mutex_);
      on_timers(Clock::now());
    }
    // Notifies every round, whether or not anything changed, and the waiters check their own
    // conditions. The setters do not notify, so what they change is also noticed through this
    // call.
    changed_.notify_all();
  }
}

void FakeAtem::send_to(const sockaddr_in& to, std::string_view bytes) {
  ::sendto(fd_, bytes.data(), static_cast<int>(bytes.size()), 0,
           reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

FakeAtem::Session* FakeAtem::live_session(const sockaddr_in& client) {
  // A client has at most one live session, because a hello that starts a new one ends the old one
  // first.
  for (auto& s : sessions_) {
    if (s.state != Session::State::ended && same_client(s.client, client)) return &s;
  }
  return nullptr;
}

FakeAtem::Session* FakeAtem::newest() {
  return sessions_.empty() ? nullptr : &sessions_.back();
}

void FakeAtem::end(Session& session) {
  session.state = Session::State::ended;
  // Clearing this queue invalidates iterators into it, so a caller that is looping over it must
  // leave the loop at once.
  session.unacked.clear();
  session.history.clear();  // nobody is left to ask for a packet again
}

void FakeAtem::limit_history(std::size_t count) {
  std::lock_guard lock(mutex_);
  // The list is trimmed when the next datagram arrives, not here.
  history_limit_ = count;
}

std::uint16_t FakeAtem::send_reliable(Session& session, std::string payload,
                                      Clock::time_point now) {
  const std::uint16_t id = session.next_id;
  // Ids wrap from 0x7FFF to 0. Pings draw from the same sequence.
  session.next_id = static_cast<std::uint16_t>((id + 1) & 0x7FFF);
  std::string bytes = packet(atem_flag::ack_request, session.id, 0, id, payload);
  // A packet held back is still queued below like one that was sent, so in an open session
  // on_timers sends it after RESEND_AFTER.
  if (lose_ > 0) {
    --lose_;
  } else {
    send_to(session.client, bytes);
  }
  // The history takes a copy first, since the next queue may move the bytes away.
  session.history.push_back({id, bytes, now});
  if (session.history.size() > 64) session.history.pop_front();
  // Only an open session waits for acks; a packet sent to any other goes out once and is not
  // repeated by the timer.
  if (session.state == Session::State::open) session.unacked.push_back({id, std::move(bytes), now});
  return id;
}

void FakeAtem::on_datagram(const std::string& d, const sockaddr_in& from, Clock::time_point now) {
  // Recorded before any check, so tests also see malformed datagrams and those that arrive while
  // the switcher is silent.
  received_.push_back(d);
  if (history_limit_ > 0 && received_.size() > history_limit_) {
    received_.erase(received_.begin(),
                    received_.end() - static_cast<std::ptrdiff_t>(history_limit_));
  }
  if (silent_) return;
  const auto h = parse_atem_header(d);
  if (!h || h->length != d.size()) return;
  Session* session = live_session(from);
  if (h->flags & atem_flag::hello) {
    if (h->hello_opcode == OPEN) {
      if (reject_) {
        send_to(from, packet(atem_flag::hello, h->session, 0, 0, hello_payload(REJECTED, 0)));
        return;
      }
      // A client repeating its hello must not get a second session. A hello with another id, or
      // one sent after the session opened, ends the old session and starts anew.
      if (session && session->state == Session::State::answered &&
          session->hello_id == h->session) {
        return;  // its answer is resent on the timer
      }
      if (session) end(*session);
      Session s;
      s.client = from;
      s.hello_id = h->session;
      // The answer carries the 15-bit number in its payload and the client's own id in its header,
      // while later packets carry the number with the top bit set: 0x1234 granted becomes session
      // 0x9234.
      const std::uint16_t granted = next_session_++ & 0x7FFF;
      s.id = static_cast<std::uint16_t>(0x8000 | granted);
      s.answer = packet(atem_flag::hello, h->session, 0, 0, hello_payload(ACCEPTED, granted));
      s.last_answer = now;
      send_to(from, s.answer);
      sessions_.push_back(std::move(s));
    } else if (h->hello_opcode == CLOSING && session && h->session == session->id) {
      send_to(from, packet(atem_flag::hello, session->id, 0, 0, hello_payload(CLOSED, 0)));
      end(*session);
    }
    return;
  }
  if (!session) return;
  if (session->state == Session::State::answered) {
    // This ack still bears the client's temporary id; the granted one is expected only from the
    // next packet on. Until it comes, anything else but a hello is ignored.
    if ((h->flags & atem_flag::ack_reply) && h->session == session->hello_id) {
      // Must come before the packets below, or send_reliable would not queue them for resending.
      session->state = Session::State::open;
      ++opened_;
      // The state, split over several packets as a switcher does.
      std::string name(40, '\0');
      name.replace(0, 17, "Vantrel fake ATEM");
      std::string top(28, '\0');
      top[0] = 1;  // one M/E
      top[1] = static_cast<char>(tally_.size());
      std::string channels(8, '\0');
      channels[1] = 1;
      // One byte holds this count, so 300 inputs are given as 255.
      channels[4] = static_cast<char>(std::min<std::size_t>(tally_.size(), 255));
      // The explicit length keeps the zero bytes; without it the string would end after the first
      // byte.
      send_reliable(*session,
                    atem_command("_ver", u16(2) + u16(30)) +
                        atem_command("_pin", name + std::string("\x0E\0\0\0", 4)) +
                        atem_command("_top", top),
                    now);
      send_reliable(*session, atem_command("_TlC", channels), now);
      send_reliable(*session,
                    atem_tally_command(tally_) +
                        (complete_dump_ ? atem_command("InCm", std::string("\x01\0\0\0", 4)) : ""),
                    now);
      session->next_ping = now + PING_INTERVAL;
    }
    return;
  }
  if (session->state != Session::State::open || h->session != session->id) return;
  if (h->flags & atem_flag::ack_reply) {
    // An ack covers all packets up to its id, and the queue is in sending order: with 3, 4 and 5
    // waiting, ack 4 leaves only 5.
    while (!session->unacked.empty() && covered(h->ack_id, session->unacked.front().id)) {
      session->unacked.pop_front();
    }
  }
  if (h->flags & atem_flag::ack_request) {
    // Only the next id in order moves the count on. If 3 arrives after 1, the reply acks 1 again,
    // and 3 must be sent once more after 2.
    if (h->packet_id == ((session->client_in_order + 1) & 0x7FFF)) {
      session->client_in_order = h->packet_id;
    }
    send_to(from, packet(atem_flag::ack_reply, session->id, session->client_in_order, 0, ""));
  }
}

void FakeAtem::on_timers(Clock::time_point now) {
  if (silent_) return;
  for (auto& s : sessions_) {
    if (s.state == Session::State::answered && now - s.last_answer >= RESEND_AFTER) {
      // The count includes the first answer, hence > here and >= for packets below: both allow ten
      // resends.
      if (s.answers > MAX_RESENDS) {
        end(s);
        continue;
      }
      send_to(s.client, s.answer);
      ++s.answers;
      s.last_answer = now;
    }
    if (s.state != Session::State::open) continue;
    for (auto& p : s.unacked) {
      if (now - p.last_sent < RESEND_AFTER) continue;
      if (p.resends >= MAX_RESENDS) {
        end(s);
        // end has just emptied the queue being walked, so the loop cannot go on.
        break;
      }
      std::string again = p.bytes;
      // The shift binds first, setting 0x20 in byte 0: 0x08 becomes 0x28. The stored bytes stay
      // without the flag.
      again[0] = static_cast<char>(again[0] | atem_flag::resend << 3);
      send_to(s.client, again);
      p.last_sent = now;
      ++p.resends;
      ++s.resends;
    }
    // The state is checked again because the loop above may have ended the session.
    if (s.state == Session::State::open && pinging_ && now >= s.next_ping) {
      const std::uint16_t id = s.next_id;
      s.next_id = static_cast<std::uint16_t>((id + 1) & 0x7FFF);
      std::string ping =
          packet(atem_flag::ack_request | atem_flag::ack_reply, s.id, s.client_in_order, id, "");
      // Sent directly, a ping escapes lose_next and does not enter the history, so resend cannot
      // find it. It does wait for an ack, and a client that stops acking loses its session this
      // way.
      send_to(s.client, ping);
      s.unacked.push_back({id, std::move(ping), now});
      s.next_ping = now + PING_INTERVAL;
    }
  }
}

void FakeAtem::set_tally(std::vector<std::uint8_t> tally) {
  std::lock_guard lock(mutex_);
  tally_ = std::move(tally);
  if (silent_) return;
  const auto now = Clock::now();
  for (auto& s : sessions_) {
    // Sessions still waiting for their opening ack are skipped; they get the new table with the
    // state when they open.
    if (s.state == Session::State::open) send_reliable(s, atem_tally_command(tally_), now);
  }
}

void FakeAtem::set_reject(bool on) {
  std::lock_guard lock(mutex_);
  reject_ = on;
}

void FakeAtem::set_silent(bool on) {
  std::lock_guard lock(mutex_);
  silent_ = on;
  // A switcher that went away keeps no session; one that is back starts afresh.
  if (on) {
    for (auto& s : sessions_)
      end(s);
  }
}

void FakeAtem::set_complete_dump(bool on) {
  std::lock_guard lock(mutex_);
  complete_dump_ = on;
}

void FakeAtem::lose_next(std::size_t count) {
  std::lock_guard lock(mutex_);
  // Replaces what was left of an earlier count. Pings and resends do not use it up.
  lose_ = count;
}

void FakeAtem::set_pinging(bool on) {
  std::lock_guard lock(mutex_);
  pinging_ = on;
}

std::uint16_t FakeAtem::send_reliable(std::string_view payload) {
  std::lock_guard lock(mutex_);
  Session* s = newest();
  if (!s) throw std::logic_error("no session");
  // Calls the private overload, which expects the lock to be held. The handlers must use that one
  // too, as locking mutex_ twice would deadlock.
  return send_reliable(*s, std::string(payload), Clock::now());
}

void FakeAtem::resend(std::uint16_t id) {
  std::lock_guard lock(mutex_);
  Session* s = newest();
  if (!s) throw std::logic_error("no session");
  // Finds acked packets too, but only among the newest 64. The timer's queue and its resend counts
  // are left as they are.
  for (const auto& p : s->history) {
    if (p.id != id) continue;
    std::string again = p.bytes;
    again[0] = static_cast<char>(again[0] | atem_flag::resend << 3);
    send_to(s->client, again);
    return;
  }
  throw std::logic_error("no such packet in the history");
}

void FakeAtem::send_raw(std::string_view datagram) {
  std::lock_guard lock(mutex_);
  Session* s = newest();
  if (!s) throw std::logic_error("no session");
  send_to(s->client, datagram);
}

std::string FakeAtem::next_reliable(std::string_view payload) {
  std::lock_guard lock(mutex_);
  Session* s = newest();
  if (!s) throw std::logic_error("no session");
  // The id is not used up, so the next ping or reliable packet will carry the same one.
  return packet(atem_flag::ack_request, s->id, 0, s->next_id, payload);
}

std::vector<std::string> FakeAtem::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<FakeAtem::SessionInfo> FakeAtem::sessions() const {
  std::lock_guard lock(mutex_);
  std::vector<SessionInfo> out;
  for (const auto& s : sessions_) {
    out.push_back({s.hello_id, s.id, s.state == Session::State::open,
                   s.state == Session::State::ended, s.unacked.size(), s.resends});
  }
  return out;
}

bool FakeAtem::wait_for_received(const std::function<bool(const std::vector<std::string>&)>& done,
                                 std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The condition runs with mutex_ held and so must not call this object's methods.
  return changed_.wait_for(lock, timeout, [&] { return done(received_); });
}

bool FakeAtem::wait_for_sessions(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Counts every session ever opened, including those that have ended since.
  return changed_.wait_for(lock, timeout, [&] { return opened_ >= count; });
}

bool FakeAtem::wait_for_acks(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    // Also true when no session is open, so a test should first wait for the session itself.
    return std::all_of(sessions_.begin(), sessions_.end(), [](const Session& s) {
      return s.state != Session::State::open || s.unacked.empty();
    });
  });
}

std::vector<std::uint8_t> atem_tally_flags(const std::string& tally) {
  std::vector<std::uint8_t> flags;
  for (const char c : tally)
    flags.push_back(c == '1' ? 0x01 : c == '2' ? 0x02 : 0x00);
  return flags;
}

}  // namespace vantrel::peers
