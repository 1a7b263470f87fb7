#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantrel {

class TcpListener;

// One client's side of the tally server: reads its command lines, answers
// them as vMix's TCP API does, and owes it the newest tally while it is
// subscribed. Pure (no socket, no clock), so its bounds hold on any input.
//
// Commands are read without regard to case, and a line may end in LF alone;
// the answers are vMix's own, in capitals, each ended by CR LF.
class VmixTallySession {
 public:
  // The longest line taken from a client, without its line end: vMix's own
  // longest answer to a tally command is 1011 bytes.
  static constexpr std::size_t MAX_LINE = 1024;
  // Past this much output waiting for the client, its lines wait unanswered.
  static constexpr std::size_t MAX_OUTPUT = 16 * 1024;
  // The version the greeting claims, as vMix words it; clients may read it.
  static constexpr std::string_view VERSION = "27.0.0.49";

  // Bytes that end the client: not text, or a line longer than MAX_LINE.
  class Fault : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  VmixTallySession();  // output() begins with the greeting

  // Takes bytes the client sent. Throws Fault for a control character other
  // than tab and the line end (CR only right before LF), text that is not
  // well-formed UTF-8, or a line longer than MAX_LINE.
  void receive(std::string_view bytes);
  // Answers the lines waiting while the output stays under MAX_OUTPUT; then,
  // when subscribed and nothing else waits to go out, queues the tally
  // `codes` unless it has already been given change number `change`.
  void answer(const std::string& codes, std::uint64_t change);
  // Whether to read more: no line waits and the output has room.
  bool wants_input() const;

  const std::string& output() const { return output_; }
  // The first `count` bytes of output() have gone to the client.
  void sent(std::size_t count) { output_.erase(0, count); }
  // What has been received and not yet answered.
  const std::string& input() const { return input_; }
  bool subscribed() const { return subscribed_; }
  // How many commands (lines that are not blank) have been answered.
  std::uint64_t commands() const { return commands_; }

 private:
  void answer_line(std::string_view line, const std::string& codes, std::uint64_t change);
  void queue_tally(const std::string& codes, std::uint64_t change);

  std::string input_;
  std::string output_;
  bool subscribed_ = false;
  std::uint64_t commands_ = 0;
  std::uint64_t change_sent_ = 0;  // while subscribed: the newest change queued
};

struct VmixTallyClientStatus {
  std::string address;  // the peer's address and port, "192.0.2.7:50312"
  bool subscribed = false;
  std::chrono::system_clock::time_point since;  // when it was accepted
};

struct VmixTallyServerStatus {
  bool listening = false;
  std::uint16_t port = 0;    // while listening
  std::string bind_address;  // while listening: "0.0.0.0" for every address
  std::string error;         // why the last start() failed, until a start() succeeds or stop()
  std::vector<VmixTallyClientStatus> clients;  // in the order they came
};

// Answers as vMix's TCP API does for tally, so lights made to follow a vMix
// follow whatever switcher Vantrel is linked to. Off until start().
//
// One thread of its own owns the listener and every client; publish() only
// leaves the tally for it, so it never waits for a client or the network. A
// client costs only itself: one past MAX_CLIENTS, or past
// MAX_CLIENTS_PER_ADDRESS from its address, is refused; one that sends a line
// too long or not text, stays behind with its output for STALL_LIMIT, or
// has not subscribed and sent no command for IDLE_LIMIT is dropped. So a host
// that opens connections and says nothing holds no place for long, and no
// host holds every place. Only the newest tally waits for a slow client, so
// what waits for one stays bounded. Refusals and drops are written out at
// most one line per address and MAX_REPORTS lines in all per
// REPORT_INTERVAL, the rest counted in one line, so a host that reconnects
// in a loop cannot fill a log. on_change is raised on the server's thread, with no lock held,
// whenever status() would say something new about the clients or the
// listener; never after stop() has returned. start() and stop() raise nothing:
// their caller knows.
class VmixTallyServer {
 public:
  // Clear of vMix's own ports (8088 for its web API, 8099 for its TCP API),
  // so Vantrel may run on the vMix machine, and near enough to 8099 to be
  // recognised. Lights that can be given only 8099 need Vantrel on a machine
  // without vMix, listening there.
  static constexpr std::uint16_t DEFAULT_PORT = 8199;
  static constexpr std::size_t MAX_CLIENTS = 32;
  // A few lights behind one router, or a light whose old link has not yet
  // been noticed gone.
  static constexpr std::size_t MAX_CLIENTS_PER_ADDRESS = 4;
  static constexpr std::size_t MAX_LINE = VmixTallySession::MAX_LINE;
  static constexpr std::chrono::seconds STALL_LIMIT{5};
  // Lights made for vMix subscribe at once and then only read; one that
  // polls asks far more often than this.
  static constexpr std::chrono::seconds IDLE_LIMIT{10};
  static constexpr std::chrono::seconds REPORT_INTERVAL{5};
  static constexpr std::size_t MAX_REPORTS = 10;
  // vMix reports at most 1000 inputs; lights are built for lines that long.
  static constexpr std::size_t MAX_INPUTS = 1000;

  // The tally as vMix sends it: for each of the first MAX_INPUTS inputs as
  // the tally string counts them, '1' on program, '2' on preview, else '0'.
  static std::string codes_of(std::string_view tally_str);

  explicit VmixTallyServer(std::function<void()> on_change = {});
  ~VmixTallyServer();  // stops
  VmixTallyServer(const VmixTallyServer&) = delete;
  VmixTallyServer& operator=(const VmixTallyServer&) = delete;

  // Listens on `bind_address` (numeric IPv4) at `port` (0: one the system
  // picks). Throws std::runtime_error in the system's words, "Port 8199 is in
  // use: ..." when another program holds the port, and when already listening.
  void start(std::uint16_t port, const std::string& bind_address = "0.0.0.0");
  // Closes the listener and every client, and returns once the thread has
  // ended. Never from on_change.
  void stop();
  std::uint16_t port() const;  // the port listened on, 0 when not listening

  // The tally from the switcher, handed on to every subscribed client. Cheap
  // and never waits for the network; before the first, the tally is empty.
  void publish(const std::string& tally_str);
  VmixTallyServerStatus status() const;

 private:
  struct Client;
  // What the server's thread shares with the callers, under mutex_.
  struct Tally {
    std::string codes;
    std::uint64_t change = 0;
  };

  void run(std::shared_ptr<TcpListener> listener);
  void changed();

  std::function<void()> on_change_;
  std::mutex control_;  // one start() or stop() at a time; guards thread_
  std::thread thread_;
  mutable std::mutex mutex_;  // guards what follows
  Tally tally_;
  VmixTallyServerStatus status_;
  std::shared_ptr<TcpListener> listener_;  // shared with the thread, which wake() reaches
  bool stopping_ = false;
};

}  // namespace vantrel
