/*
 * Keeps a TCP link to a TriCaster on a detached worker thread and turns the lines it receives into
 * tally updates. The worker connects, reports the link, sends the subscription, then loops:
 * received bytes go through the line framer, each line goes to the parser state, and a resulting
 * tally string goes to the callback. Worker and connection object co-own one Shared block, so the
 * object may be destroyed while the worker still runs. In that block `state_lock` guards the
 * socket, the parser state and `released`, while `connected` settles who reports the end of the
 * link.
 */
#include "tricaster.h"

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/diag.h"
#include "platform/tcp_socket.h"
#include "platform/text_encoding.h"
#include "text.h"

namespace vantrel {
namespace {

class ListenerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

void TricasterLineFramer::feed(std::string_view bytes,
                               const std::function<void(std::string_view)>& line) {
  const std::string text = utf8_decode_replace(bytes);
  buffer_ += text;
  // The rest of the buffer holds no line feed, so only new text can end a line.
  if (text.find('\n') != std::string::npos) buffer_ = _process_buffer(std::move(buffer_), line);
  // Checked after complete lines are taken out, so the limit applies to the unfinished remainder
  // only, and a chunk of many short lines cannot trip it.
  if (buffer_.size() > MAX_PENDING) {
    throw ListenerError("no line feed within " + std::to_string(MAX_PENDING) + " bytes");
  }
}

std::string TricasterLineFramer::_process_buffer(
    std::string buffer, const std::function<void(std::string_view)>& line) {
  std::size_t start = 0;
  // With "ab\r\n\ncd" the line "ab" is delivered (trimming drops the CR), the empty line is
  // skipped, and "cd" is returned as the start of the next line.
  for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view trimmed =
        trim(std::string_view(buffer).substr(start, end - start), WhiteSpace::ascii);
    if (!trimmed.empty()) line(trimmed);
  }
  buffer.erase(0, start);
  return buffer;
}

TricasterConnection::TricasterConnection(SwitcherCallbacks callbacks)
    : shared_(std::make_shared<Shared>()) {
  shared_->callbacks = std::move(callbacks);
}

TricasterConnection::~TricasterConnection() {
  cleanup();
}

TricasterState TricasterConnection::state() const {
  std::lock_guard lock(shared_->state_lock);
  return shared_->state;
}

bool TricasterConnection::released(Shared& shared) {
  std::lock_guard lock(shared.state_lock);
  return shared.released;
}

// Callers clear `connected` first: _process_xml_fragment checks it under this same lock, so no
// late line can fill the state again after the reset.
void TricasterConnection::release(Shared& shared) {
  std::lock_guard lock(shared.state_lock);
  shared.released = true;
  shared.state.reset();
}

void TricasterConnection::connect(const std::string& ip, std::uint16_t port) {
  try {
    std::thread worker(&TricasterConnection::_connect_thread, shared_, ip, port);
    tcp_thread = worker.get_id();
    worker.detach();
  } catch (const std::exception& e) {
    // No thread to report on: the caller's thread reports instead.
    shared_->callbacks.on_error("Failed to connect to TriCaster at " + ip + ":" +
                                std::to_string(port) + "\n" + e.what());
  }
}

// The exchange lets only one side, this call or the listener, find the flag set, so
// on_disconnected is raised once per link. If the link is not up, this cleans up without a
// callback.
void TricasterConnection::disconnect() {
  if (!shared_->connected.exchange(false)) {
    cleanup();
    return;
  }
  release(*shared_);
  _close_socket(*shared_);
  shared_->callbacks.on_disconnected();
}

void TricasterConnection::cleanup() {
  shared_->connected = false;
  release(*shared_);
  _close_socket(*shared_);
}

void TricasterConnection::_close_socket(Shared& shared) {
  std::shared_ptr<TcpSocket> socket;
  {
    std::lock_guard lock(shared.state_lock);
    // Swapping under the lock leaves null behind, so a second call closes nothing; the close
    // itself runs with the lock free.
    socket.swap(shared.tcp_socket);
  }
  if (socket) socket->close();
}

void TricasterConnection::_connect_thread(std::shared_ptr<Shared> shared, std::string ip,
                                          std::uint16_t port) {
  try {
    // The worker's own share: the socket outlives a close from another thread.
    const auto socket = std::make_shared<TcpSocket>();
    {
      std::lock_guard lock(shared->state_lock);
      // release() runs before _close_socket(), so an attempt given up early is caught either way:
      // the flag is seen here, or the socket is already stored and gets closed.
      if (shared->released) return;
      shared->tcp_socket = socket;
    }
    socket->connect(ip, port, CONNECT_TIMEOUT);
    {
      std::lock_guard lock(shared->state_lock);
      if (shared->released) return;
      shared->connected = true;
      shared->state.reset();
    }
    if (released(*shared)) return;
    shared->callbacks.on_connected();
    _subscribe(*shared, *socket);
    _listener(*shared, *socket);
  } catch (const std::exception& e) {
    // Past on_connected only a failing callback gets here; the link is not up after it.
    shared->connected = false;
    if (released(*shared)) return;
    std::string reason = e.what();
    if (const auto* socket_error = dynamic_cast<const SocketError*>(&e)) {
      if (socket_error->kind() == SocketError::Kind::timed_out) {
        reason = "Connection timed out";
      } else if (socket_error->kind() == SocketError::Kind::refused) {
        reason = "Connection refused - check IP and that TriCaster is running";
      }
    }
    try {
      shared->callbacks.on_error("Failed to connect to TriCaster at " + ip + ":" +
                                 std::to_string(port) + "\n" + reason);
    } catch (...) {
      // Nothing is left to report to; the thread must not take the program down.
    }
  } catch (...) {
    // Only a callback throws something that is not an exception; nothing is left to tell.
    shared->connected = false;
  }
}

// A failed send is logged but does not end the link: _listener starts all the same, and its own
// receive decides when the link is over.
void TricasterConnection::_subscribe(Shared& shared, TcpSocket& socket) {
  try {
    socket.send_all(SUBSCRIPTION);
  } catch (const std::exception& e) {
    // A link that disconnect() or cleanup() is ending is not worth a line.
    if (shared.connected) diag(std::string("TriCaster subscribe error: ") + e.what());
  }
}

void TricasterConnection::_listener(Shared& shared, TcpSocket& socket) {
  // Only the side that turns `connected` from set to clear reports the end.
  const auto end_link = [&shared](std::string_view kind, std::string_view error) {
    if (!shared.connected.exchange(false)) return;
    diag(std::string(kind) + std::string(error));
    shared.callbacks.on_disconnected();
  };
  TricasterLineFramer framer;
  char chunk[RECEIVE_SIZE];
  try {
    while (shared.connected) {
      const std::size_t n = socket.receive(chunk, sizeof chunk);
      // Zero bytes is taken as the peer's orderly close: reported as an end without a log line,
      // unlike the errors below.
      if (n == 0) {
        if (shared.connected.exchange(false)) shared.callbacks.on_disconnected();
        return;
      }
      framer.feed(std::string_view(chunk, n),
                  [&shared](std::string_view line) { _process_xml_fragment(shared, line); });
    }
  } catch (const SocketError& e) {
    end_link("TriCaster TCP socket error: ", e.what());
  } catch (const std::exception& e) {
    end_link("TriCaster listener error: ", e.what());
  } catch (...) {
    end_link("TriCaster listener error: ", "unknown failure");
  }
}

void TricasterConnection::_process_xml_fragment(Shared& shared, std::string_view fragment) {
  std::optional<std::string> tally;
  {
    std::lock_guard lock(shared.state_lock);
    if (!shared.connected) return;
    tally = shared.state._process_xml_fragment(fragment);
  }
  // Raised after the lock is let go, so the callback can call state() or disconnect(), which take
  // that lock themselves.
  if (tally) shared.callbacks.on_tally_update(*tally);
}

}  // namespace vantrel
