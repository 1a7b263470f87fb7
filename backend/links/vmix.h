#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "links/link_lifecycle.h"
#include "links/switcher.h"

namespace vantrel {

class TcpSocket;

// Cuts the text vMix sends into lines ended by CR LF. Each chunk of bytes is
// decoded by itself and strictly; what is not yet ended by CR LF waits for
// the next chunk. Holds nothing but that pending text, so it is pure.
class VmixLineFramer {
 public:
  // A peer that never ends its line ends its own link here.
  static constexpr std::size_t MAX_PENDING = 1 << 20;

  // Decodes `bytes` and calls `line` with each complete line (without its
  // CR LF) in order, every call returning before the next line is cut.
  // Throws EncodingError when the chunk is not well-formed UTF-8 on its own,
  // std::runtime_error when more than MAX_PENDING bytes wait for their CR LF,
  // and whatever `line` throws.
  void feed(std::string_view bytes, const std::function<void(const std::string&)>& line);

  const std::string& pending() const { return pending_; }

 private:
  std::string pending_;
};

// Link to vMix's TCP API: subscribes to tally and hands every tally string
// vMix sends to on_tally_update, unchanged. One object serves one link.
//
// on_connected and a connect failure are raised on the thread that calls
// connect(); the on_disconnected of disconnect() on the thread that calls it;
// everything else on the listener thread. The link keeps LinkLifecycle's
// rules; unlike the other links it connects on the caller's thread, a failed
// connect (a failing on_connected included) releases it, and dropping the
// object releases nothing, the listener reporting on until the link ends.
class VmixConnection {
 public:
  static constexpr std::uint16_t PORT = 8099;
  static constexpr std::chrono::seconds CONNECT_TIMEOUT{5};
  static constexpr std::size_t RECEIVE_SIZE = 4096;
  static constexpr std::size_t MAX_PENDING = VmixLineFramer::MAX_PENDING;

  explicit VmixConnection(SwitcherCallbacks callbacks,
                          std::shared_ptr<const LinkOptions> options = nullptr);
  VmixConnection(const VmixConnection&) = delete;
  VmixConnection& operator=(const VmixConnection&) = delete;

  // Blocks until the link is up and subscribed, or has failed (at most about
  // CONNECT_TIMEOUT plus name resolution).
  void connect(const std::string& ip);
  // Ends a live link and reports it. With no live link it reports nothing,
  // but abandons an attempt still under way so that it never reports either.
  void disconnect();
  // Releases the link without any report; an attempt under way is abandoned.
  void cleanup();

  bool connected() const { return shared_->link.up(); }
  // Has the link's socket take the options as they are now; any thread.
  void apply_options();

 private:
  // What the listener thread shares, so the object may go while it ends.
  struct Shared {
    SwitcherCallbacks callbacks;
    LinkLifecycle link;
  };

  static void _listener(std::shared_ptr<Shared> shared, std::shared_ptr<TcpSocket> socket);
  static void _process_message(const Shared& shared, const std::string& message);

  // Releases the link; returns whether it was up, and the socket it held, still open.
  std::pair<bool, std::shared_ptr<TcpSocket>> release();

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const LinkOptions> options_;
  std::shared_ptr<TcpSocket> tcp_socket;  // guarded by the link's lock
};

}  // namespace vantrel
