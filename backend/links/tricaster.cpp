#include "links/tricaster.h"

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/text.h"
#include "links/tcp_listen.h"
#include "platform/diag.h"
#include "platform/tcp_socket.h"
#include "platform/text_encoding.h"

namespace vantrel {
void TricasterLineFramer::feed(std::string_view bytes,
                               const std::function<void(std::string_view)>& line) {
  const std::string text = utf8_decode_replace(bytes);
  buffer_ += text;
  // The rest of the buffer holds no line feed, so only new text can end a line.
  if (text.find('\n') != std::string::npos) buffer_ = _process_buffer(std::move(buffer_), line);
  if (buffer_.size() > MAX_PENDING) {
    throw ListenerError("no line feed within " + std::to_string(MAX_PENDING) + " bytes");
  }
}

std::string TricasterLineFramer::_process_buffer(
    std::string buffer, const std::function<void(std::string_view)>& line) {
  std::size_t start = 0;
  for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view trimmed =
        trim(std::string_view(buffer).substr(start, end - start), WhiteSpace::ascii);
    if (!trimmed.empty()) line(trimmed);
  }
  buffer.erase(0, start);
  return buffer;
}

TricasterConnection::TricasterConnection(SwitcherCallbacks callbacks,
                                         std::shared_ptr<const LinkOptions> options)
    : shared_(std::make_shared<Shared>()) {
  shared_->callbacks = std::move(callbacks);
  shared_->options = options ? std::move(options) : std::make_shared<const LinkOptions>();
}

void TricasterConnection::apply_options() {
  const auto socket = shared_->link.locked([this] { return shared_->tcp_socket; });
  if (socket) socket->follow_keepalive(shared_->options->keepalive);
}

TricasterConnection::~TricasterConnection() {
  cleanup();
}

TricasterState TricasterConnection::state() const {
  return shared_->link.locked([this] { return shared_->state; });
}

bool TricasterConnection::release(Shared& shared) {
  std::shared_ptr<TcpSocket> socket;
  const bool was_up = shared.link.release([&shared, &socket] {
    socket.swap(shared.tcp_socket);
    shared.state.reset();
  });
  if (socket) socket->close();
  return was_up;
}

void TricasterConnection::connect(const std::string& ip, std::uint16_t port) {
  try {
    std::thread(&TricasterConnection::_connect_thread, shared_, ip, port).detach();
  } catch (const std::exception& e) {
    // No thread to report on: the caller's thread reports instead.
    shared_->callbacks.on_error("Failed to connect to TriCaster at " + ip + ":" +
                                std::to_string(port) + "\n" + e.what());
  }
}

void TricasterConnection::disconnect() {
  if (release(*shared_)) shared_->callbacks.on_disconnected();
}

void TricasterConnection::cleanup() {
  release(*shared_);
}

void TricasterConnection::_connect_thread(std::shared_ptr<Shared> shared, std::string ip,
                                          std::uint16_t port) {
  const auto body = [&shared, &ip, port] {
    // The worker's own share: the socket outlives a close from another thread.
    const auto socket = std::make_shared<TcpSocket>();
    if (!shared->link.unless_released([&] { shared->tcp_socket = socket; })) return;
    // Held first, read after: a change meanwhile reaches this socket either way.
    socket->follow_keepalive(shared->options->keepalive);
    socket->connect(ip, port, CONNECT_TIMEOUT);
    if (!shared->link.go_up([&shared] { shared->state.reset(); })) return;
    shared->callbacks.on_connected();
    _subscribe(*shared, *socket);
    _listener(*shared, *socket);
  };
  LinkLifecycle::guard(body, [&shared, &ip, port](const std::exception& e) {
    // Past on_connected only a failing callback gets here; the link is not up after it.
    shared->link.take_down();
    std::string reason = e.what();
    if (const auto* socket_error = dynamic_cast<const SocketError*>(&e)) {
      if (socket_error->kind() == SocketError::Kind::timed_out) {
        reason = "Connection timed out";
      } else if (socket_error->kind() == SocketError::Kind::refused) {
        reason = "Connection refused - check IP and that TriCaster is running";
      }
    }
    shared->link.report_unless_released([&] {
      shared->callbacks.on_error("Failed to connect to TriCaster at " + ip + ":" +
                                 std::to_string(port) + "\n" + reason);
    });
  });
}

void TricasterConnection::_subscribe(Shared& shared, TcpSocket& socket) {
  try {
    socket.send_all(SUBSCRIPTION);
  } catch (const std::exception& e) {
    // A link that disconnect() or cleanup() is ending is not worth a line.
    if (shared.link.up()) diag(std::string("TriCaster subscribe error: ") + e.what());
  }
}

void TricasterConnection::_listener(Shared& shared, TcpSocket& socket) {
  TricasterLineFramer framer;
  listen_while_up(shared.link, socket, RECEIVE_SIZE,
                  {"TriCaster TCP socket error: ", "TriCaster listener error: "},
                  shared.callbacks.on_disconnected, [&](std::string_view chunk) {
                    framer.feed(chunk, [&shared](std::string_view line) {
                      _process_xml_fragment(shared, line);
                    });
                  });
}

void TricasterConnection::_process_xml_fragment(Shared& shared, std::string_view fragment) {
  std::optional<std::string> tally;
  shared.link.while_up([&] { tally = shared.state._process_xml_fragment(fragment); });
  if (tally) shared.callbacks.on_tally_update(*tally);
}

}  // namespace vantrel
