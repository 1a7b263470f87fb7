#include "outputs/tsl.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/text.h"
#include "links/link_lifecycle.h"
#include "platform/diag.h"
#include "platform/tcp_socket.h"
#include "platform/udp_sender.h"

namespace vantrel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char PROGRAM = '1';
constexpr char PREVIEW = '2';

constexpr unsigned V31_ADDRESS_FLAG = 0x80;
constexpr unsigned V31_TALLY_1 = 0x01;
constexpr unsigned V31_TALLY_2 = 0x02;
constexpr unsigned V31_FULL_BRIGHTNESS = 0x30;

constexpr unsigned V5_RED = 1;
constexpr unsigned V5_GREEN = 2;
constexpr unsigned V5_FULL_BRIGHTNESS = 3 << 6;
constexpr unsigned char DLE = 0xFE;
constexpr unsigned char STX = 0x02;

// Calls `each(input, address, code)` for every input of the tally whose
// address lies in 0..max_address, in order. Reads the tally no further than
// the last input that can have such an address, however long it is.
template <class F>
void for_each_display(const std::string& tally_str, const TslMapping& mapping,
                      long long max_address, F&& each) {
  const long long offset = mapping.address_offset;
  const long long last = max_address - offset + 1;
  if (last < 1) return;
  const std::string codes = ascii_per_character(tally_str, '?', static_cast<std::size_t>(last));
  const auto count = static_cast<long long>(codes.size());
  for (long long input = std::max(1LL, 1 - offset); input <= count; ++input) {
    each(input, offset + input - 1, codes[static_cast<std::size_t>(input - 1)]);
  }
}

// The input's label as the displays take it: printable ASCII, at most `max` characters.
std::string label_text(const TslMapping& mapping, long long input, std::size_t max) {
  const auto found =
      input <= INT_MAX ? mapping.labels.find(static_cast<int>(input)) : mapping.labels.end();
  const auto named = static_cast<std::size_t>(input) <= mapping.input_names.size() &&
                     !mapping.input_names[static_cast<std::size_t>(input - 1)].empty();
  std::string text =
      ascii_per_character(found != mapping.labels.end() ? found->second
                          : named ? mapping.input_names[static_cast<std::size_t>(input - 1)]
                                  : "Input " + std::to_string(input),
                          '?', max);
  for (char& c : text) {
    if (c < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

// How many inputs of `codes` reach its last one on program or preview.
std::size_t last_lit(const std::string& codes) {
  const std::size_t last = codes.find_last_of("12");
  return last == std::string::npos ? 0 : last + 1;
}

void append_u16(std::string& out, unsigned long long value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}

void check_destination(const TslDestination& d, std::size_t number) {
  const std::string which = "TSL destination " + std::to_string(number) + ": ";
  if (d.host.empty()) throw std::invalid_argument(which + "enter the receiver's address");
  if (d.port == 0) throw std::invalid_argument(which + "enter a port from 1 to 65535");
  if (d.version != "3.1" && d.version != "5.0") {
    throw std::invalid_argument(which + "the version must be 3.1 or 5.0");
  }
  if (d.transport != "udp" && d.transport != "tcp") {
    throw std::invalid_argument(which + "the transport must be UDP or TCP");
  }
  if (d.version == "3.1" && d.transport != "udp") {
    throw std::invalid_argument(which + "version 3.1 goes over UDP only");
  }
}

}  // namespace

std::vector<std::string> tsl_v31_messages(const std::string& tally_str, const TslMapping& mapping) {
  std::vector<std::string> messages;
  for_each_display(
      tally_str, mapping, TSL_V31_MAX_ADDRESS, [&](long long input, long long address, char code) {
        std::string message(TSL_V31_MESSAGE_SIZE, ' ');
        message[0] = static_cast<char>(V31_ADDRESS_FLAG + address);
        message[1] = static_cast<char>(V31_FULL_BRIGHTNESS | (code == PROGRAM ? V31_TALLY_1 : 0) |
                                       (code == PREVIEW ? V31_TALLY_2 : 0));
        const std::string text = label_text(mapping, input, TSL_V31_TEXT_SIZE);
        message.replace(2, text.size(), text);
        messages.push_back(std::move(message));
      });
  return messages;
}

std::vector<std::string> tsl_v5_packets(const std::string& tally_str, const TslMapping& mapping) {
  std::vector<std::string> packets;
  std::string packet;
  const auto finish = [&] {
    // The byte count leaves out its own two bytes.
    const std::size_t count = packet.size() - 2;
    packet[0] = static_cast<char>(count & 0xFF);
    packet[1] = static_cast<char>(count >> 8);
    packets.push_back(std::move(packet));
    packet.clear();
  };
  for_each_display(
      tally_str, mapping, TSL_V5_MAX_ADDRESS, [&](long long input, long long address, char code) {
        const std::string text = label_text(mapping, input, TSL_V5_MAX_TEXT);
        if (!packet.empty() &&
            packet.size() + TSL_V5_DISPLAY_HEADER_SIZE + text.size() > TSL_V5_MAX_PACKET) {
          finish();
        }
        // Byte count (filled in by finish), version 0, flags 0 (text in ASCII), screen 0.
        if (packet.empty()) packet.assign(TSL_V5_HEADER_SIZE, '\0');
        const unsigned colour = code == PROGRAM ? V5_RED : code == PREVIEW ? V5_GREEN : 0;
        // The same colour on the right-hand, text and left-hand tallies.
        const unsigned control = V5_FULL_BRIGHTNESS | colour << 4 | colour << 2 | colour;
        append_u16(packet, static_cast<unsigned long long>(address));
        append_u16(packet, control);
        append_u16(packet, text.size());
        packet += text;
      });
  if (!packet.empty()) finish();
  return packets;
}

std::string tsl_v5_tcp_frame(const std::string& packet) {
  std::string frame{static_cast<char>(DLE), static_cast<char>(STX)};
  frame.reserve(2 + packet.size() + packet.size() / 16);
  for (const char c : packet) {
    frame += c;
    if (static_cast<unsigned char>(c) == DLE) frame += c;
  }
  return frame;
}

struct TslOutput::Shared {
  // One configured destination, with what its threads and configure() share.
  struct Destination {
    explicit Destination(TslDestination to) : where(std::move(to)) {
      status.destination = where;
      status.state = "connecting";
    }
    const TslDestination where;
    // Guarded by the shared lock:
    bool dropped = false;                 // configure() or the end let it go
    std::shared_ptr<TcpSocket> socket;    // the link under way, for a drop to close
    std::optional<std::string> link_end;  // why the link's reader stopped hearing it
    TslDestinationStatus status;
    std::string logged_error;  // the last error written out, so a retry writes no more lines
  };

  // What a destination sends next.
  struct Work {
    std::shared_ptr<const std::string> codes;
    std::shared_ptr<const TslMapping> mapping;
    std::uint64_t content;
  };

  explicit Shared(std::function<void()> listener) : on_change(std::move(listener)) {}

  static void run(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Destination>& d);
  void run_udp(Destination& d);
  static void run_tcp(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Destination>& d);
  // Sends on a live link until it ends or `d` is dropped; returns why it ended.
  std::string send_while_linked(Destination& d, TcpSocket& socket);
  static void hear_link_end(const std::shared_ptr<Shared>& shared,
                            const std::shared_ptr<Destination>& d,
                            const std::shared_ptr<TcpSocket>& socket);

  // Waits until there is something to send: content not yet sent, or the
  // repeat is due. Nothing once `d` is dropped or its link has ended.
  std::optional<Work> next(Destination& d, std::uint64_t sent, Clock::time_point repeat_at);
  // Waits out the delay after `failures` failures in a row; true if `d` was dropped meanwhile.
  bool dropped_during_delay(Destination& d, std::size_t failures);
  bool dropped(const Destination& d) const;
  // Records a state, and `sent_at` when given; tells on_change of a new state or error.
  void set_state(Destination& d, const std::string& state, const std::string& error = {},
                 std::optional<std::chrono::system_clock::time_point> sent_at = std::nullopt);
  void drop(const std::vector<std::shared_ptr<Destination>>& gone);

  mutable std::mutex lock;
  std::condition_variable changed;
  std::vector<std::shared_ptr<Destination>> destinations;
  std::shared_ptr<const TslMapping> mapping = std::make_shared<const TslMapping>();
  std::shared_ptr<const std::string> codes;  // the newest tally; none before the first
  std::uint64_t content = 0;                 // each publish() and configure() make a new one
  // The inputs up to the last one lit since configure(): a shorter tally is
  // sent that far, its missing inputs off, so no display stays lit after its
  // input has left the tally. Each of them has been sent before.
  std::size_t lit_through = 0;
  const std::function<void()> on_change;
};

bool TslOutput::Shared::dropped(const Destination& d) const {
  std::lock_guard hold(lock);
  return d.dropped;
}

std::optional<TslOutput::Shared::Work> TslOutput::Shared::next(Destination& d, std::uint64_t sent,
                                                               Clock::time_point repeat_at) {
  std::unique_lock hold(lock);
  for (;;) {
    if (d.dropped || d.link_end) return std::nullopt;
    if (codes && (content != sent || Clock::now() >= repeat_at)) {
      return Work{codes, mapping, content};
    }
    if (codes) {
      changed.wait_until(hold, repeat_at);
    } else {
      changed.wait(hold);
    }
  }
}

bool TslOutput::Shared::dropped_during_delay(Destination& d, std::size_t failures) {
  const auto delay = RECONNECT_DELAYS[std::min(failures, RECONNECT_DELAYS.size() - 1)];
  std::unique_lock hold(lock);
  return changed.wait_for(hold, delay, [&] { return d.dropped; });
}

void TslOutput::Shared::set_state(Destination& d, const std::string& state,
                                  const std::string& error,
                                  std::optional<std::chrono::system_clock::time_point> sent_at) {
  bool news = false;
  bool log = false;
  {
    std::lock_guard hold(lock);
    if (d.dropped) return;
    news = d.status.state != state || d.status.error != error;
    d.status.state = state;
    d.status.error = error;
    if (sent_at) d.status.last_sent = sent_at;
    if (state != "error") {
      d.logged_error.clear();
    } else if (d.logged_error != error) {
      d.logged_error = error;
      log = true;
    }
  }
  if (log) {
    diag("TSL output to " + escape_controls(d.where.host) + ":" + std::to_string(d.where.port) +
         ": " + escape_controls(error));
  }
  if (news && on_change) {
    try {
      on_change();
    } catch (const std::exception& e) {
      diag(std::string("TSL output: status listener failed: ") + e.what());
    } catch (...) {
      diag("TSL output: status listener failed");
    }
  }
}

void TslOutput::Shared::drop(const std::vector<std::shared_ptr<Destination>>& gone) {
  std::vector<std::shared_ptr<TcpSocket>> sockets;
  {
    std::lock_guard hold(lock);
    for (const auto& d : gone) {
      d->dropped = true;
      if (d->socket) sockets.push_back(std::move(d->socket));
    }
    changed.notify_all();
  }
  // Ends a connect, send or receive under way on the destination's threads.
  for (const auto& socket : sockets)
    socket->close();
}

void TslOutput::Shared::run(const std::shared_ptr<Shared>& shared,
                            const std::shared_ptr<Destination>& d) {
  LinkLifecycle::guard(
      [&] {
        // One dropped before it began (configure() failed) looks nothing up.
        if (shared->dropped(*d)) return;
        if (d->where.transport == "tcp") {
          run_tcp(shared, d);
        } else {
          shared->run_udp(*d);
        }
      },
      [&](const std::exception& e) { shared->set_state(*d, "error", e.what()); });
}

void TslOutput::Shared::run_udp(Destination& d) {
  std::unique_ptr<UdpSender> sender;
  for (std::size_t failures = 0; !sender; ++failures) {
    try {
      sender = std::make_unique<UdpSender>(d.where.host, d.where.port);
    } catch (const SocketError& e) {
      set_state(d, "error", e.what());
      if (dropped_during_delay(d, failures)) return;
    }
  }
  set_state(d, "sending");
  const bool v31 = d.where.version == "3.1";
  std::uint64_t sent = 0;
  Clock::time_point repeat_at{};
  while (const auto work = next(d, sent, repeat_at)) {
    const auto datagrams = v31 ? tsl_v31_messages(*work->codes, *work->mapping)
                               : tsl_v5_packets(*work->codes, *work->mapping);
    sent = work->content;
    repeat_at = Clock::now() + REPEAT_INTERVAL;
    if (datagrams.empty()) continue;
    try {
      for (const auto& datagram : datagrams)
        sender->send(datagram);
      set_state(d, "sending", {}, std::chrono::system_clock::now());
    } catch (const SocketError& e) {
      // Tried again with the next repeat or change.
      set_state(d, "error", e.what());
    }
  }
}

void TslOutput::Shared::run_tcp(const std::shared_ptr<Shared>& shared,
                                const std::shared_ptr<Destination>& d) {
  for (std::size_t failures = 0;; ++failures) {
    std::string why;
    std::shared_ptr<TcpSocket> socket;
    try {
      socket = std::make_shared<TcpSocket>();
      socket->send_at_once();  // a change right after another is as urgent
    } catch (const SocketError& e) {
      why = e.what();
    }
    if (socket) {
      {
        std::lock_guard hold(shared->lock);
        if (d->dropped) return;
        d->socket = socket;
        d->link_end.reset();
      }
      // Retries after a failure go on showing it, rather than flickering.
      if (failures == 0) shared->set_state(*d, "connecting");
      bool linked = false;
      try {
        socket->connect(d->where.host, d->where.port, CONNECT_TIMEOUT);
        linked = true;
      } catch (const SocketError& e) {
        why = e.what();
      }
      if (linked) {
        failures = 0;
        shared->set_state(*d, "connected");
        std::thread(&Shared::hear_link_end, shared, d, socket).detach();
        why = shared->send_while_linked(*d, *socket);
      }
      {
        std::lock_guard hold(shared->lock);
        if (d->socket == socket) d->socket.reset();
      }
      socket->close();
    }
    if (shared->dropped(*d)) return;
    shared->set_state(*d, "error", why);
    if (shared->dropped_during_delay(*d, failures)) return;
  }
}

std::string TslOutput::Shared::send_while_linked(Destination& d, TcpSocket& socket) {
  std::uint64_t sent = 0;
  Clock::time_point repeat_at{};
  while (const auto work = next(d, sent, repeat_at)) {
    std::string frames;
    for (const auto& packet : tsl_v5_packets(*work->codes, *work->mapping))
      frames += tsl_v5_tcp_frame(packet);
    sent = work->content;
    repeat_at = Clock::now() + REPEAT_INTERVAL;
    if (frames.empty()) continue;
    try {
      // Blocks while the receiver reads nothing; only this destination waits.
      socket.send_all(frames);
    } catch (const SocketError& e) {
      return e.what();
    }
    set_state(d, "connected", {}, std::chrono::system_clock::now());
  }
  std::lock_guard hold(lock);
  return d.link_end.value_or("");
}

void TslOutput::Shared::hear_link_end(const std::shared_ptr<Shared>& shared,
                                      const std::shared_ptr<Destination>& d,
                                      const std::shared_ptr<TcpSocket>& socket) {
  // Receivers send nothing that matters; reading is how a close or a reset
  // is heard at once rather than at the next send.
  std::string why = "closed by the receiver";
  try {
    char buffer[256];
    while (socket->receive(buffer, sizeof buffer) > 0) {
    }
  } catch (const std::exception& e) {
    why = e.what();
  }
  std::lock_guard hold(shared->lock);
  if (d->socket != socket) return;  // the sender ended it itself
  d->link_end = why;
  shared->changed.notify_all();
}

TslOutput::TslOutput(std::function<void()> on_change)
    : shared_(std::make_shared<Shared>(std::move(on_change))) {}

TslOutput::~TslOutput() {
  std::vector<std::shared_ptr<Shared::Destination>> all;
  {
    std::lock_guard hold(shared_->lock);
    all.swap(shared_->destinations);
  }
  shared_->drop(all);
}

void TslOutput::configure(std::vector<TslDestination> destinations, TslMapping mapping) {
  for (std::size_t i = 0; i < destinations.size(); ++i)
    check_destination(destinations[i], i + 1);
  if (mapping.address_offset < MIN_ADDRESS_OFFSET || mapping.address_offset > MAX_ADDRESS_OFFSET) {
    throw std::invalid_argument("The TSL address offset must be from " +
                                std::to_string(MIN_ADDRESS_OFFSET) + " to " +
                                std::to_string(MAX_ADDRESS_OFFSET));
  }
  auto shared_mapping = std::make_shared<const TslMapping>(std::move(mapping));
  std::vector<std::shared_ptr<Shared::Destination>> gone;
  {
    std::lock_guard hold(shared_->lock);
    gone = shared_->destinations;
    std::vector<std::shared_ptr<Shared::Destination>> kept, fresh;
    for (auto& to : destinations) {
      const auto same =
          std::find_if(gone.begin(), gone.end(), [&](const auto& d) { return d->where == to; });
      if (same != gone.end()) {
        kept.push_back(*same);
        gone.erase(same);
      } else {
        fresh.push_back(std::make_shared<Shared::Destination>(std::move(to)));
        kept.push_back(fresh.back());
      }
    }
    // The new threads wait for this lock, so one that cannot be started
    // leaves the others nothing to do but end.
    try {
      for (const auto& d : fresh)
        std::thread(&Shared::run, shared_, d).detach();
    } catch (...) {
      for (const auto& d : fresh)
        d->dropped = true;
      shared_->changed.notify_all();
      throw;
    }
    shared_->destinations = std::move(kept);
    shared_->mapping = std::move(shared_mapping);
    shared_->lit_through = shared_->codes ? last_lit(*shared_->codes) : 0;
    ++shared_->content;
    shared_->changed.notify_all();
  }
  shared_->drop(gone);
}

void TslOutput::publish(const std::string& tally_str) {
  std::string codes = ascii_per_character(tally_str, '?', MAX_INPUTS);
  std::lock_guard hold(shared_->lock);
  shared_->lit_through = std::max(shared_->lit_through, last_lit(codes));
  if (codes.size() < shared_->lit_through) codes.resize(shared_->lit_through, '0');
  shared_->codes = std::make_shared<const std::string>(std::move(codes));
  ++shared_->content;
  shared_->changed.notify_all();
}

std::vector<TslDestinationStatus> TslOutput::status() const {
  std::lock_guard hold(shared_->lock);
  std::vector<TslDestinationStatus> out;
  out.reserve(shared_->destinations.size());
  for (const auto& d : shared_->destinations)
    out.push_back(d->status);
  return out;
}

}  // namespace vantrel
