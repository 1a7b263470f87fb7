#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "links/link_lifecycle.h"
#include "links/switcher.h"
#include "links/tricaster_state.h"

namespace vantrel {

class TcpSocket;

// The worker's receive buffer: decodes each chunk by itself (ill-formed bytes
// replaced), cuts the text at line feeds and hands on every complete line,
// trimmed, that is not empty. Holds nothing but the text still waiting for
// its line feed, so it is pure.
class TricasterLineFramer {
 public:
  // State lines are a few hundred bytes; a peer that never ends its line ends its own link here.
  static constexpr std::size_t MAX_PENDING = 1 << 20;

  // Calls `line` for each complete line of `bytes` and what was pending, in
  // order, each call returning before the next line is cut. Throws
  // std::runtime_error when more than MAX_PENDING bytes wait for their line
  // feed, and whatever `line` throws.
  void feed(std::string_view bytes, const std::function<void(std::string_view)>& line);

  const std::string& buffer() const { return buffer_; }

  // Hands every complete line of `buffer` to `line` and returns the rest.
  static std::string _process_buffer(std::string buffer,
                                     const std::function<void(std::string_view)>& line);

 private:
  std::string buffer_;
};

// Link to a TriCaster's shortcut port: asks once for its switcher state and
// passes on an eight-input tally string each time the state lines change it.
// One object serves one link.
//
// connect() returns at once. on_connected, on_error, on_tally_update and the
// on_disconnected of a link that ends by itself are raised on the worker
// thread; the on_disconnected of disconnect() on the thread that calls it.
// Once cleanup() or disconnect() has run, or the object is gone, the worker
// starts no callback any more (one already under way still finishes). The
// link keeps LinkLifecycle's rules; unlike the others, a failing on_connected
// is reported as a failed connect (on_error) that leaves the link down.
class TricasterConnection {
 public:
  static constexpr std::uint16_t DEFAULT_PORT = 5951;
  static constexpr int MAX_INPUTS = TricasterState::MAX_INPUTS;
  static constexpr std::chrono::seconds CONNECT_TIMEOUT{5};
  static constexpr std::size_t RECEIVE_SIZE = 8192;
  static constexpr std::size_t MAX_PENDING = TricasterLineFramer::MAX_PENDING;
  // The only bytes ever sent to the TriCaster.
  static constexpr std::string_view SUBSCRIPTION =
      "<shortcut name=\"switcher_startminxml\"><entry key=\"value\" value=\"true\"/></shortcut>\n";

  explicit TricasterConnection(SwitcherCallbacks callbacks,
                               std::shared_ptr<const LinkOptions> options = nullptr);
  ~TricasterConnection();  // releases the link as cleanup() does
  TricasterConnection(const TricasterConnection&) = delete;
  TricasterConnection& operator=(const TricasterConnection&) = delete;

  // Starts the worker that connects, subscribes and listens. Called once.
  void connect(const std::string& ip, std::uint16_t port = DEFAULT_PORT);
  // Ends a live link and reports it. With no live link it reports nothing,
  // but abandons an attempt still under way so that it never reports either.
  void disconnect();
  // Releases the link without any report; an attempt under way is abandoned.
  void cleanup();

  bool connected() const { return shared_->link.up(); }
  // Has the link's socket take the options as they are now; any thread.
  void apply_options();
  // A copy of the extracted state.
  TricasterState state() const;

  // Handles one line as the listener does: dropped unless the link is up.
  void _process_xml_fragment(std::string_view fragment) {
    _process_xml_fragment(*shared_, fragment);
  }

 private:
  // What the worker shares, so the object may go while it ends.
  struct Shared {
    SwitcherCallbacks callbacks;
    std::shared_ptr<const LinkOptions> options;
    LinkLifecycle link;  // its lock guards the fields below
    std::shared_ptr<TcpSocket> tcp_socket;
    TricasterState state;
  };

  static void _connect_thread(std::shared_ptr<Shared> shared, std::string ip, std::uint16_t port);
  static void _subscribe(Shared& shared, TcpSocket& socket);
  static void _listener(Shared& shared, TcpSocket& socket);
  static void _process_xml_fragment(Shared& shared, std::string_view fragment);
  // Releases the link, resets the state, and closes and drops the socket;
  // returns whether the link was up. Closing wakes a worker blocked on the
  // socket; the descriptor is freed only when the worker lets go of its share too.
  static bool release(Shared& shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace vantrel
