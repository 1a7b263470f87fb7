#include "links/atem_client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>

#include "platform/socket_sys.h"

namespace vantrel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Header flags, as the top five bits of the first byte hold them.
constexpr std::uint8_t ACK_REQUEST = 0x01;
constexpr std::uint8_t HELLO = 0x02;
constexpr std::uint8_t ACK_REPLY = 0x10;
constexpr std::size_t HEADER_SIZE = 12;
constexpr std::size_t HELLO_SIZE = 20;
constexpr std::size_t COMMAND_HEADER_SIZE = 8;
// First payload byte of a hello.
constexpr std::uint8_t OPEN = 0x01;
constexpr std::uint8_t ACCEPTED = 0x02;
constexpr std::uint8_t REJECTED = 0x03;
constexpr std::uint8_t CLOSING = 0x04;
constexpr std::uint8_t CLOSED = 0x05;
constexpr std::uint16_t SESSION_BIT = 0x8000;
constexpr std::uint16_t MAX_PACKET_ID = 0x7FFF;
// shutdown() wakes a waiting poll() on Linux; the cap bounds how long a
// stopped receive thread can linger where it does not.
constexpr auto MAX_SLEEP = 100ms;
constexpr int MAX_BATCH = 64;

std::uint16_t get_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

void put_u16(std::uint8_t* p, std::uint16_t value) {
  p[0] = static_cast<std::uint8_t>(value >> 8);
  p[1] = static_cast<std::uint8_t>(value & 0xFF);
}

using Datagram = AtemSession::Datagram;
using Phase = AtemSession::Phase;

Datagram header(std::uint8_t flags, std::size_t size, std::uint16_t session) {
  Datagram d;
  d.size = size;
  d.bytes[0] = static_cast<std::uint8_t>(flags << 3 | size >> 8);
  d.bytes[1] = static_cast<std::uint8_t>(size & 0xFF);
  put_u16(&d.bytes[2], session);
  return d;
}

Datagram ack(std::uint16_t session, std::uint16_t packet_id) {
  Datagram d = header(ACK_REPLY, HEADER_SIZE, session);
  put_u16(&d.bytes[4], packet_id);
  return d;
}

Datagram hello(std::uint16_t session, std::uint8_t opcode) {
  Datagram d = header(HELLO, HELLO_SIZE, session);
  d.bytes[9] = 0x3A;  // what the switcher's own software sends there
  d.bytes[HEADER_SIZE] = opcode;
  return d;
}

}  // namespace

PacketOrder atem_packet_order(std::uint16_t last, std::uint16_t id) {
  const auto ahead = static_cast<std::uint16_t>((id - last) & MAX_PACKET_ID);
  if (ahead == 1) return PacketOrder::next;
  // Half the id space behind counts as already seen, the other half as not yet.
  if (ahead == 0 || ahead > MAX_PACKET_ID / 2) return PacketOrder::old;
  return PacketOrder::ahead;
}

// What the receive thread shares with the client object, so either may go first.
struct AtemClient::Link {
  Link() : session(std::random_device{}()) {}
  ~Link() {
    if (fd != sys::invalid) sys::close_socket(fd);
  }

  void run();
  void send(const std::vector<Datagram>& out) const;
  // Wakes the waiters when the session has come up or ended.
  void notify_if_changed(Phase before) {
    if (session.phase() != before) changed.notify_all();
  }

  sys::socket_t fd = sys::invalid;  // set once by connect(), before the thread starts
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;  // guards `session`
  std::condition_variable changed;
  AtemSession session;
};

void AtemClient::Link::send(const std::vector<Datagram>& out) const {
  for (const auto& d : out) {
    const auto taken = [&] {
      return ::send(fd, reinterpret_cast<const char*>(d.bytes.data()), static_cast<int>(d.size),
                    sys::send_flags) >= 0 ||
             !sys::would_block(sys::last_error());
    };
    // A lost datagram is what the protocol is built for; the switcher or the
    // timers make up for it. A closing hello is the last word, though, and
    // nothing makes up for it: a send the system cannot take this moment
    // (Wine now and then refuses one while the link is busy) waits for it.
    if (!taken() && sys::wait_writable(fd, static_cast<int>(MAX_SLEEP.count())) > 0) (void)taken();
  }
}

void AtemSession::start(Clock::time_point now, Clock::time_point give_up_at) {
  give_up_ = give_up_at;
  start_opening(now);
}

void AtemSession::start_opening(Clock::time_point now) {
  phase_ = Phase::opening;
  next_hello_ = now;
  // One id for all hellos of an attempt, so an answer to an earlier one still counts.
  hello_id_ = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(1, 0x7FFF)(random_));
  session_id_.reset();
  last_in_order_ = 0;
}

std::uint16_t AtemSession::session_for_close() const {
  return session_id_.value_or(static_cast<std::uint16_t>(SESSION_BIT | granted_id_));
}

void AtemSession::close(std::vector<Datagram>& out) {
  if (phase_ == Phase::closed) return;
  if (phase_ == Phase::syncing || phase_ == Phase::connected) {
    out.push_back(hello(session_for_close(), CLOSING));
  }
  phase_ = Phase::closed;
  table_.clear();
}

AtemSession::Clock::time_point AtemSession::on_timers(Clock::time_point now,
                                                      std::vector<Datagram>& out) {
  if ((phase_ == Phase::opening || phase_ == Phase::syncing) && !was_up_ && now >= give_up_) {
    // A session the switcher has granted is handed back, so no slot stays taken.
    if (phase_ == Phase::syncing) out.push_back(hello(session_for_close(), CLOSING));
    phase_ = Phase::failed;
    return now;
  }
  if ((phase_ == Phase::connected || (phase_ == Phase::syncing && was_up_)) &&
      now - last_heard_ >= AtemClient::LINK_TIMEOUT) {
    table_.clear();
    start_opening(now);
  }
  Clock::time_point wake = now + MAX_SLEEP;
  if (phase_ == Phase::opening) {
    if (now >= next_hello_) {
      out.push_back(hello(hello_id_, OPEN));
      next_hello_ = now + AtemClient::HELLO_INTERVAL;
    }
    wake = std::min(wake, next_hello_);
  } else if (phase_ == Phase::syncing || phase_ == Phase::connected) {
    wake = std::min(wake, last_heard_ + AtemClient::LINK_TIMEOUT);
  }
  if (!was_up_) wake = std::min(wake, give_up_);
  return wake;
}

void AtemSession::on_datagram(const std::uint8_t* data, std::size_t size, Clock::time_point now,
                              std::vector<Datagram>& out) {
  if (size < HEADER_SIZE || size > AtemClient::MAX_DATAGRAM) return;
  if ((get_u16(data) & 0x07FF) != size) return;
  const std::uint8_t flags = data[0] >> 3;
  const std::uint16_t session = get_u16(data + 2);
  if (flags & HELLO) {
    if (size == HELLO_SIZE) on_hello(data, session, now, out);
    return;
  }
  if (phase_ != Phase::syncing && phase_ != Phase::connected) return;
  if (session_id_ && *session_id_ != session) return;
  session_id_ = session;
  last_heard_ = now;
  if (!(flags & ACK_REQUEST)) return;
  const std::uint16_t id = get_u16(data + 10);
  if (id > MAX_PACKET_ID) return;
  switch (atem_packet_order(last_in_order_, id)) {
    case PacketOrder::next:
      last_in_order_ = id;
      apply_commands(data + HEADER_SIZE, size - HEADER_SIZE);
      out.push_back(ack(session, id));
      break;
    case PacketOrder::old:
      // Our ack went missing: the switcher resends until it hears one.
      out.push_back(ack(session, last_in_order_));
      break;
    case PacketOrder::ahead:
      // One before it is missing; the switcher resends both in order.
      break;
  }
}

void AtemSession::on_hello(const std::uint8_t* data, std::uint16_t session, Clock::time_point now,
                           std::vector<Datagram>& out) {
  const std::uint8_t opcode = data[HEADER_SIZE];
  if (phase_ == Phase::opening && session == hello_id_) {
    if (opcode == ACCEPTED) {
      granted_id_ = get_u16(data + HEADER_SIZE + 2) & 0x7FFF;
      phase_ = Phase::syncing;
      session_id_.reset();
      last_in_order_ = 0;
      last_heard_ = now;
      out.push_back(ack(hello_id_, 0));
    } else if (opcode == REJECTED && !was_up_) {
      phase_ = Phase::failed;
    }
    // A switcher that is full now may have room later: a lost link keeps asking.
  } else if (phase_ == Phase::syncing && session == hello_id_ && opcode == ACCEPTED) {
    out.push_back(ack(hello_id_, 0));  // it repeats its answer until it hears the ack
  } else if ((phase_ == Phase::syncing || phase_ == Phase::connected) && session_id_ &&
             session == *session_id_ && opcode == CLOSING) {
    out.push_back(hello(session, CLOSED));
    table_.clear();
    if (was_up_) {
      start_opening(now);
    } else {
      phase_ = Phase::failed;
    }
  }
}

void AtemSession::apply_commands(const std::uint8_t* data, std::size_t size) {
  while (size >= COMMAND_HEADER_SIZE) {
    const std::size_t length = get_u16(data);
    // A broken length leaves nothing after it that could be trusted.
    if (length < COMMAND_HEADER_SIZE || length > size) return;
    const std::string_view name(reinterpret_cast<const char*>(data + 4), 4);
    const std::uint8_t* body = data + COMMAND_HEADER_SIZE;
    const std::size_t body_size = length - COMMAND_HEADER_SIZE;
    if (name == "TlIn") {
      if (body_size >= 2) {
        const std::size_t count = get_u16(body);
        if (2 + count <= body_size) table_.assign(body + 2, body + 2 + count);
      }
    } else if (name == "InCm" && phase_ == Phase::syncing) {
      phase_ = Phase::connected;
      was_up_ = true;
    }
    data += length;
    size -= length;
  }
}

void AtemClient::Link::run() {
  // One byte more than any valid datagram, so an oversized one cannot pass as whole.
  std::array<std::uint8_t, MAX_DATAGRAM + 1> buffer;
  std::vector<Datagram> out;
  for (;;) {
    Clock::time_point wake;
    bool ended;
    {
      std::lock_guard lock(mutex);
      const Phase before = session.phase();
      wake = session.on_timers(Clock::now(), out);
      notify_if_changed(before);
      ended = session.phase() == Phase::failed || session.phase() == Phase::closed;
    }
    send(out);
    out.clear();
    if (ended || stopping) return;
    const auto sleep = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
    sys::wait_readable(
        fd, static_cast<int>(std::clamp<std::chrono::milliseconds>(sleep, 0ms, MAX_SLEEP).count()));
    if (stopping) return;
    // Bounded, so a flood of datagrams cannot hold off the timers.
    for (int i = 0; i < MAX_BATCH; ++i) {
      const auto n =
          ::recv(fd, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0);
      if (n < 0) {
        // A refusal is the previous hello bouncing: nothing listens there yet.
        const int error = sys::last_error();
        if (sys::interrupted(error) || sys::datagram_refused(error)) continue;
        break;
      }
      {
        std::lock_guard lock(mutex);
        const Phase before = session.phase();
        session.on_datagram(buffer.data(), static_cast<std::size_t>(n), Clock::now(), out);
        notify_if_changed(before);
      }
      send(out);
      out.clear();
      if (stopping) return;
    }
  }
}

AtemClient::AtemClient() : link_(std::make_shared<Link>()) {}

AtemClient::~AtemClient() {
  disconnect();
}

void AtemClient::connect(const std::string& ip, std::chrono::milliseconds timeout) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(PORT);
  if (ip.find('\0') != std::string::npos ||
      ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
    throw AtemError("not an IPv4 address: '" + ip + "'");
  }
  std::lock_guard lock(link_->mutex);
  if (link_->session.phase() != Phase::idle) {
    throw AtemError("the client has been used before");
  }
  const sys::socket_t fd = sys::new_socket(SOCK_DGRAM);
  if (fd == sys::invalid) throw AtemError(sys::error_text(sys::last_error()));
  // Connected, so the kernel hands over only what comes from the switcher;
  // never blocking, so the thread's waits are its own timed ones.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      sys::set_blocking(fd, false) != 0) {
    const int error = sys::last_error();
    sys::close_socket(fd);
    throw AtemError(sys::error_text(error));
  }
  link_->fd = fd;
  const auto now = Clock::now();
  link_->session.start(now, now + timeout);
  std::thread(&Link::run, link_).detach();
}

bool AtemClient::wait_for_connection(std::chrono::milliseconds timeout) {
  std::unique_lock lock(link_->mutex);
  if (link_->session.phase() == Phase::idle) return false;
  link_->changed.wait_for(lock, timeout, [&] {
    const auto phase = link_->session.phase();
    return phase == Phase::connected || phase == Phase::failed || phase == Phase::closed;
  });
  return link_->session.phase() == Phase::connected;
}

bool AtemClient::connected() const {
  std::lock_guard lock(link_->mutex);
  return link_->session.phase() == Phase::connected;
}

std::vector<AtemClient::Tally> AtemClient::tally_by_index() const {
  std::lock_guard lock(link_->mutex);
  std::vector<Tally> out;
  out.reserve(link_->session.table().size());
  for (const std::uint8_t flags : link_->session.table()) {
    out.push_back({(flags & 0x01) != 0, (flags & 0x02) != 0});
  }
  return out;
}

void AtemClient::disconnect() noexcept {
  std::vector<Datagram> out;
  sys::socket_t fd;
  {
    std::lock_guard lock(link_->mutex);
    if (link_->session.phase() == Phase::closed) return;
    link_->session.close(out);
    fd = link_->fd;
  }
  link_->changed.notify_all();
  link_->stopping = true;
  if (fd == sys::invalid) return;
  link_->send(out);
  ::shutdown(fd, sys::shut_both);
}

}  // namespace vantrel
