/*
 * Speaks the tally part of vMix's TCP API to several clients at once from a single thread. Each
 * round of that thread waits for sockets or a deadline, copies the shared tally, reads, accepts,
 * then sends and drops, and last publishes the client list. The per-client session does no I/O:
 * received bytes go in, answers collect in its output, and the thread reports back how much was
 * sent. Callers and the thread meet only in the tally, the status, the listener pointer and the
 * stop flag, all under one mutex. Starting and stopping take a second mutex first, which also
 * covers the join.
 */
#include "outputs/vmix_tally_server.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "common/text.h"
#include "platform/diag.h"
#include "platform/tcp_listener.h"
#include "platform/text_encoding.h"

namespace vantrel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view REFUSED = "VERSION ER Too many clients\r\n";
constexpr std::string_view REFUSED_ADDRESS = "VERSION ER Too many clients from this address\r\n";
// Enough for dozens of tally lines; a client that never reads holds no more
// of the system's memory than this.
constexpr int SEND_BUFFER = 64 * 1024;
// Bounds a session's unread input too: a read happens only while no whole line waits, so at most
// 1024 bytes and a CR are there before it and 5121 bytes after it.
constexpr std::size_t RECEIVE_SIZE = 4096;
// Reads and accepts per client and round, so one busy peer cannot hold up the others.
constexpr int READS_PER_ROUND = 16;
constexpr int ACCEPTS_PER_ROUND = 64;
// After accept() fails (no descriptors left, say), the listener rests this
// long rather than wake the thread again at once.
constexpr std::chrono::seconds ACCEPT_REST{1};

std::string hex_byte(unsigned char byte) {
  constexpr char DIGITS[] = "0123456789ABCDEF";
  return std::string("0x") + DIGITS[byte >> 4] + DIGITS[byte & 0xF];
}

// Takes off one CR only, so "TALLY\r\r" keeps a CR and check_line refuses it.
std::string_view line_body(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Expects a line already through line_body: the limit leaves out the line end, and a CR still
// present is a stray one. The decoded text is thrown away; only the check matters, and its error
// becomes a Fault like the others.
void check_line(std::string_view line) {
  if (line.size() > VmixTallySession::MAX_LINE) {
    throw VmixTallySession::Fault("a line longer than " +
                                  std::to_string(VmixTallySession::MAX_LINE) + " bytes");
  }
  if (line.find('\r') != std::string_view::npos) {
    throw VmixTallySession::Fault("a CR not followed by LF");
  }
  try {
    utf8_decode_strict(line);
  } catch (const EncodingError& e) {
    throw VmixTallySession::Fault(e.what());
  }
}

void report(const std::string& line) {
  diag("vMix tally server: " + line);
}

// The server's lines about refused and dropped clients: at most one per
// address and MAX_REPORTS in all in each REPORT_INTERVAL from the first;
// the rest are counted, and told in one line as the interval ends.
class Reports {
 public:
  void refused(std::string_view address, const std::string& line, Clock::time_point now) {
    write(address, line, now, refused_held_);
  }
  void dropped(std::string_view address, const std::string& line, Clock::time_point now) {
    write(address, line, now, dropped_held_);
  }

  // Tells what was held back once its interval is over. Returns when to
  // call again: nothing while nothing is held.
  std::optional<Clock::time_point> flush(Clock::time_point now) {
    if (refused_held_ == 0 && dropped_held_ == 0) return std::nullopt;
    if (now < interval_end_) return interval_end_;
    // 3 refused and 2 dropped read "also refused 3 clients and dropped 2 in the last 5 s"; with
    // drops alone it is "also dropped 2 clients in the last 5 s".
    std::string line = "also";
    if (refused_held_ > 0) line += " refused " + std::to_string(refused_held_) + " clients";
    if (refused_held_ > 0 && dropped_held_ > 0) line += " and";
    if (dropped_held_ > 0) line += " dropped " + std::to_string(dropped_held_);
    if (refused_held_ == 0) line += " clients";
    report(line + " in the last " + std::to_string(VmixTallyServer::REPORT_INTERVAL.count()) +
           " s");
    refused_held_ = dropped_held_ = 0;
    return std::nullopt;
  }

 private:
  void write(std::string_view address, const std::string& line, Clock::time_point now,
             std::size_t& held) {
    // Must come before a new interval opens, or counts held from the old one would be told as part
    // of the next.
    flush(now);
    if (now >= interval_end_) {
      interval_end_ = now + VmixTallyServer::REPORT_INTERVAL;
      written_.clear();
    }
    // Refusals and drops share this list: an address refused and then dropped within one interval
    // gets one line, and the second event is only counted. So is an eleventh address.
    if (written_.size() < VmixTallyServer::MAX_REPORTS &&
        std::find(written_.begin(), written_.end(), address) == written_.end()) {
      written_.emplace_back(address);
      report(line);
    } else {
      ++held;
    }
  }

  Clock::time_point interval_end_;
  std::vector<std::string> written_;  // the addresses written of in this interval
  std::size_t refused_held_ = 0, dropped_held_ = 0;
};

}  // namespace

// The greeting is ordinary output, so it goes out in the same round that accepts the client,
// before any answer.
VmixTallySession::VmixTallySession() : output_("VERSION OK " + std::string(VERSION) + "\r\n") {}

// Checks the whole chunk for control characters before storing any of it. After a Fault the
// session is not to be used again: the server drops the client, and good lines in the same chunk
// go unanswered.
void VmixTallySession::receive(std::string_view bytes) {
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t' && c != '\r' && c != '\n') || byte == 0x7F) {
      throw Fault("byte " + hex_byte(byte) + " is not text");
    }
  }
  // The lines before the last line end have been checked already.
  const std::size_t last_end = input_.rfind('\n');
  // Start of the unfinished line, where checking resumes. With "TAL" held and "LY\r\nSUB"
  // arriving, it is 0; the LF is found at 6, "TALLY" is checked, and "SUB" from 7 on stays for the
  // next call.
  std::size_t start = last_end == std::string::npos ? 0 : last_end + 1;
  input_.append(bytes);
  for (std::size_t end; (end = input_.find('\n', start)) != std::string::npos; start = end + 1) {
    check_line(line_body(std::string_view(input_).substr(start, end - start)));
  }
  // The unfinished rest is measured but not decoded, since a read may end in the middle of a UTF-8
  // character. A CR at its end is not counted, as its LF may still be on the way.
  if (line_body(std::string_view(input_).substr(start)).size() > MAX_LINE) {
    throw Fault("no line end within " + std::to_string(MAX_LINE) + " bytes");
  }
}

void VmixTallySession::answer(const std::string& codes, std::uint64_t change) {
  for (std::size_t end;
       output_.size() < MAX_OUTPUT && (end = input_.find('\n')) != std::string::npos;) {
    // A copy, because the erase below would leave a view into input_ dangling.
    const std::string line(line_body(std::string_view(input_).substr(0, end)));
    input_.erase(0, end + 1);
    answer_line(line, codes, change);
  }
  // Only the newest tally is owed: one still going out is finished first.
  if (subscribed_ && output_.empty() && change_sent_ != change) queue_tally(codes, change);
}

// False while answers pile up, so a client that sends commands without reading the answers is not
// read from until its output shrinks.
bool VmixTallySession::wants_input() const {
  return output_.size() < MAX_OUTPUT && input_.find('\n') == std::string::npos;
}

void VmixTallySession::queue_tally(const std::string& codes, std::uint64_t change) {
  output_.append("TALLY OK ").append(codes).append("\r\n");
  // A subscriber's own TALLY request counts as delivery too, so the same change is not sent to it
  // a second time.
  if (subscribed_) change_sent_ = change;
}

void VmixTallySession::answer_line(std::string_view line, const std::string& codes,
                                   std::uint64_t change) {
  line = trim(line, WhiteSpace::ascii);
  // Blank lines return before the count, so they do not keep an unsubscribed client from its idle
  // limit. An unknown command does count.
  if (line.empty()) return;
  ++commands_;
  std::size_t gap = 0;
  while (gap < line.size() && line[gap] != ' ' && line[gap] != '\t')
    ++gap;
  const std::string_view command = line.substr(0, gap);
  const std::string_view argument = trim(line.substr(gap), WhiteSpace::ascii);
  const bool tally_argument = equal_ignoring_case(argument, "tally");

  if (equal_ignoring_case(command, "tally")) {
    queue_tally(codes, change);
  } else if (equal_ignoring_case(command, "subscribe")) {
    if (!tally_argument) {
      output_.append("SUBSCRIBE ER Only TALLY is available here\r\n");
      return;
    }
    // Set before queue_tally, which notes the change as sent only for a subscriber; the other way
    // round, answer() could queue the same tally again.
    subscribed_ = true;
    output_.append("SUBSCRIBE OK TALLY Subscribed\r\n");
    queue_tally(codes, change);
  } else if (equal_ignoring_case(command, "unsubscribe")) {
    if (!tally_argument) {
      output_.append("UNSUBSCRIBE ER Only TALLY is available here\r\n");
      return;
    }
    subscribed_ = false;
    output_.append("UNSUBSCRIBE OK TALLY Unsubscribed\r\n");
  } else {
    std::string name(command);
    std::transform(name.begin(), name.end(), name.begin(), ascii_upper);
    output_.append(name).append(" ER Not supported: this server answers only for tally\r\n");
  }
}

std::string VmixTallyServer::codes_of(std::string_view tally_str) {
  // Positions are counted as the lights count them, and a huge string from
  // a hostile switcher is read only as far as the inputs sent.
  std::string codes = ascii_per_character(tally_str, '0', MAX_INPUTS);
  for (char& c : codes) {
    // Replaces rather than removes, so later inputs keep their positions: "132" becomes "102".
    if (c != '1' && c != '2') c = '0';
  }
  return codes;
}

// Touched by the server's thread alone, so it needs no lock. The connection is held by pointer, so
// its address stays the same when the vector of clients grows.
struct VmixTallyServer::Client {
  std::unique_ptr<TcpConnection> connection;
  VmixTallySession session;
  std::chrono::system_clock::time_point since;
  // Since its last command, or since it came; counts while it is not subscribed.
  Clock::time_point idle_since;
  std::uint64_t commands = 0;  // as the session last said
  // Since when output has waited for the client without a pause.
  std::optional<Clock::time_point> behind_since;
  bool ended = false;       // the client has ended its side; it is owed its answers yet
  bool gone = false;        // to be closed and forgotten
  bool subscribed = false;  // as status() says
};

VmixTallyServer::VmixTallyServer(std::function<void()> on_change)
    : on_change_(std::move(on_change)) {}

// Waits for the thread through stop(), so the server must not be destroyed from on_change.
VmixTallyServer::~VmixTallyServer() {
  stop();
}

void VmixTallyServer::start(std::uint16_t port, const std::string& bind_address) {
  std::lock_guard control(control_);
  {
    std::lock_guard lock(mutex_);
    if (status_.listening) {
      throw std::runtime_error("Already listening on port " + std::to_string(status_.port));
    }
  }
  // A thread that ended on an error is still joinable, and assigning a new one over it would end
  // the program.
  if (thread_.joinable()) thread_.join();  // one that ended by itself
  std::shared_ptr<TcpListener> listener;
  try {
    listener = std::make_shared<TcpListener>(bind_address, port);
  } catch (const SocketError& e) {
    const std::string text = e.kind() == SocketError::Kind::in_use
                                 ? "Port " + std::to_string(port) + " is in use: " + e.what()
                                 : "Cannot listen on " + bind_address + " port " +
                                       std::to_string(port) + ": " + e.what();
    std::lock_guard lock(mutex_);
    status_ = {};
    status_.error = text;
    throw std::runtime_error(text);
  }
  {
    std::lock_guard lock(mutex_);
    // Clears the last error and client list but leaves tally_, so a tally published before start()
    // reaches the first clients.
    status_ = {};
    status_.listening = true;
    // Asked of the listener, since a requested port of 0 is replaced by the one the system picked.
    status_.port = listener->port();
    status_.bind_address = bind_address;
    listener_ = listener;
    // An earlier stop() leaves this true. It has to be cleared before the thread starts, or run()
    // would return in its first round.
    stopping_ = false;
  }
  thread_ = std::thread(&VmixTallyServer::run, this, std::move(listener));
}

void VmixTallyServer::stop() {
  std::lock_guard control(control_);
  if (thread_.get_id() == std::this_thread::get_id()) {
    throw std::logic_error("VmixTallyServer::stop() from its own thread");
  }
  std::shared_ptr<TcpListener> listener;
  {
    std::lock_guard lock(mutex_);
    // Set before the wake, so the woken thread finds it when it takes the mutex.
    stopping_ = true;
    listener = std::move(listener_);
  }
  if (listener) listener->wake();
  listener.reset();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  // Cleared only after the join, because a round already past its stop check may still write the
  // client list.
  status_ = {};
}

std::uint16_t VmixTallyServer::port() const {
  std::lock_guard lock(mutex_);
  return status_.listening ? status_.port : 0;
}

void VmixTallyServer::publish(const std::string& tally_str) {
  std::string codes = codes_of(tally_str);
  std::shared_ptr<TcpListener> listener;
  {
    std::lock_guard lock(mutex_);
    // Unchanged codes neither raise the change number nor wake the thread, so subscribers hear
    // only of real changes.
    if (codes == tally_.codes) return;
    tally_.codes = std::move(codes);
    ++tally_.change;
    // Our own reference keeps the listener alive for the wake below, even if stop() lets go of it
    // meanwhile.
    listener = listener_;
  }
  if (listener) listener->wake();
}

VmixTallyServerStatus VmixTallyServer::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void VmixTallyServer::changed() {
  if (!on_change_) return;
  // An exception let through here would stop the whole server when called from a round, and end
  // the program when called from run()'s own error path.
  try {
    on_change_();
  } catch (const std::exception& e) {
    report(std::string("status handler failed: ") + e.what());
  }
}

void VmixTallyServer::run(std::shared_ptr<TcpListener> listener) {
  std::vector<Client> clients;
  std::optional<Clock::time_point> accept_rest_until;
  std::vector<TcpListener::Watch> watches;
  Reports reports;
  char buffer[RECEIVE_SIZE];

  // Only marks the client. Erasing it at once would upset the loops over clients, so that waits
  // for the end of the round.
  const auto drop = [&reports](Client& c, const std::string& why) {
    reports.dropped(c.connection->peer_address(), "dropped " + c.connection->peer() + ": " + why,
                    Clock::now());
    c.gone = true;
  };
  // A new connection has room for one line; closing it follows.
  const auto refuse = [&reports](TcpConnection& connection, std::string_view reply,
                                 const std::string& why) {
    // The reply is tried once and a failure ignored; the caller's `continue` then destroys the
    // connection, which closes it.
    try {
      connection.send(reply);
    } catch (const SocketError&) {
      // Gone already.
    }
    reports.refused(connection.peer_address(), "refused " + connection.peer() + ": " + why,
                    Clock::now());
  };

  try {
    for (;;) {
      // What to wait for: each client's input while it has room, its output
      // while some waits, and the first moment a client may be found stalled.
      const Clock::time_point now = Clock::now();
      std::optional<Clock::time_point> deadline;
      const auto by = [&deadline](Clock::time_point t) {
        if (!deadline || t < *deadline) deadline = t;
      };
      watches.clear();
      for (Client& c : clients) {
        watches.push_back(
            {c.connection.get(), !c.ended && c.session.wants_input(), !c.session.output().empty()});
        if (c.behind_since) by(*c.behind_since + STALL_LIMIT);
        if (!c.subscribed) by(c.idle_since + IDLE_LIMIT);
      }
      if (accept_rest_until && now >= *accept_rest_until) accept_rest_until.reset();
      if (accept_rest_until) by(*accept_rest_until);
      if (const auto report_at = reports.flush(now)) by(*report_at);
      std::chrono::milliseconds timeout(-1);
      if (deadline) {
        // Rounded up, since 0.4 ms cut down to 0 would make the loop spin until the deadline. A
        // deadline already past gives 0, and with none the -1 stands.
        timeout = std::max(std::chrono::milliseconds(0),
                           std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
      }
      const bool waiting = listener->wait(watches, !accept_rest_until, timeout);

      Tally tally;
      {
        std::lock_guard lock(mutex_);
        // Returning destroys the local clients and so closes their connections; stop() is waiting
        // for this and resets the status itself.
        if (stopping_) return;
        // One copy serves the whole round, so no lock is held during network calls. A publish()
        // after this point wakes the next round.
        tally = tally_;
      }
      bool change = false;

      // Index i means the same client in both vectors: watches was filled in the order of clients,
      // which until the end of the round only grows at its back.
      for (std::size_t i = 0; i < watches.size(); ++i) {
        Client& c = clients[i];
        if (!watches[i].readable) continue;
        try {
          for (int reads = 0; reads < READS_PER_ROUND && c.session.wants_input(); ++reads) {
            const std::optional<std::size_t> n = c.connection->receive(buffer, sizeof buffer);
            if (!n) {
              c.ended = true;  // a line it left unended goes unanswered
              break;
            }
            if (*n == 0) break;
            c.session.receive(std::string_view(buffer, *n));
            // Answering after each read takes the whole lines out of the input, which is what lets
            // wants_input() allow another read.
            c.session.answer(tally.codes, tally.change);
          }
        } catch (const std::exception& e) {
          drop(c, e.what());
        }
      }

      if (waiting) {
        try {
          for (int accepts = 0; accepts < ACCEPTS_PER_ROUND; ++accepts) {
            std::unique_ptr<TcpConnection> connection = listener->accept();
            if (!connection) break;
            // Clients marked gone this round still count here, as they hold their connections
            // until erased. The count per address leaves them out, so a light that reconnects is
            // not held back by its own dropped link.
            if (clients.size() >= MAX_CLIENTS) {
              refuse(*connection, REFUSED, std::to_string(MAX_CLIENTS) + " clients already");
              continue;
            }
            const auto from_address =
                std::count_if(clients.begin(), clients.end(), [&](const Client& c) {
                  return !c.gone && c.connection->peer_address() == connection->peer_address();
                });
            if (static_cast<std::size_t>(from_address) >= MAX_CLIENTS_PER_ADDRESS) {
              refuse(*connection, REFUSED_ADDRESS,
                     std::to_string(MAX_CLIENTS_PER_ADDRESS) + " clients from its address already");
              continue;
            }
            connection->limit_send_buffer(SEND_BUFFER);
            Client& c = clients.emplace_back();
            c.connection = std::move(connection);
            c.since = std::chrono::system_clock::now();
            c.idle_since = Clock::now();
            change = true;
          }
        } catch (const std::exception& e) {
          report(std::string("cannot accept a client: ") + e.what());
          // Until then the listener is left out of the wait, while clients already here are served
          // as usual.
          accept_rest_until = Clock::now() + ACCEPT_REST;
        }
      }

      const Clock::time_point served = Clock::now();
      for (Client& c : clients) {
        if (c.gone) continue;
        try {
          // Sending makes room for answers waiting, and a tally owed goes
          // once what went before it has gone.
          for (;;) {
            c.session.answer(tally.codes, tally.change);
            if (c.session.output().empty()) break;
            const std::size_t n = c.connection->send(c.session.output());
            // The system takes no more for now; the rest stays in the output, and the next wait
            // watches for room to send.
            if (n == 0) break;
            c.session.sent(n);
          }
        } catch (const std::exception& e) {
          drop(c, e.what());
          continue;
        }
        if (c.session.output().empty()) {
          // Only an empty output ends the count; partial progress does not. A client first behind
          // at 100 s and never quite caught up is dropped at 105 s.
          c.behind_since.reset();
        } else if (!c.behind_since) {
          c.behind_since = served;
        } else if (served - *c.behind_since >= STALL_LIMIT) {
          drop(c, "behind with its output for " + std::to_string(STALL_LIMIT.count()) + " s");
        }
        // The loop above empties the output only once every whole line has been answered, so
        // nothing is still owed.
        if (c.ended && c.session.output().empty()) c.gone = true;
        if (c.session.subscribed() != c.subscribed) {
          c.subscribed = c.session.subscribed();
          change = true;
        }
        if (c.session.commands() != c.commands) {
          c.commands = c.session.commands();
          // UNSUBSCRIBE is itself a command, so a client that leaves a long subscription gets the
          // full idle limit from that moment.
          c.idle_since = served;
        } else if (!c.subscribed && !c.gone && served - c.idle_since >= IDLE_LIMIT) {
          drop(c, "no command and not subscribed for " + std::to_string(IDLE_LIMIT.count()) + " s");
        }
      }

      const auto gone = std::erase_if(clients, [](const Client& c) { return c.gone; });
      if (change || gone > 0) {
        {
          std::lock_guard lock(mutex_);
          status_.clients.clear();
          for (const Client& c : clients) {
            status_.clients.push_back({c.connection->peer(), c.subscribed, c.since});
          }
        }
        // Called with the mutex released, so the handler may call status(), which takes it.
        changed();
      }
    }
  } catch (const std::exception& e) {
    report(std::string("stopped: ") + e.what());
    clients.clear();
    {
      std::lock_guard lock(mutex_);
      // stop() is already under way and will reset the status, so no error is recorded and no
      // change raised.
      if (stopping_) return;
      listener_.reset();
      // No longer listening, so start() may be called again; it joins this finished thread first.
      status_ = {};
      status_.error = std::string("The vMix tally server stopped: ") + e.what();
    }
    changed();
  }
}

}  // namespace vantrel
