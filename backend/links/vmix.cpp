#include "links/vmix.h"

#include <exception>
#include <string_view>

#include "links/tcp_listen.h"
#include "platform/diag.h"
#include "platform/tcp_socket.h"
#include "platform/text_encoding.h"

namespace vantrel {
namespace {

constexpr std::string_view SUBSCRIBE = "SUBSCRIBE TALLY\r\n";
constexpr std::string_view UNSUBSCRIBE = "UNSUBSCRIBE TALLY\r\n";
constexpr std::string_view TALLY_PREFIX = "TALLY OK ";
constexpr std::string_view SUBSCRIBE_PREFIX = "SUBSCRIBE OK";
constexpr std::string_view VERSION_PREFIX = "VERSION OK";

}  // namespace

void VmixLineFramer::feed(std::string_view bytes,
                          const std::function<void(const std::string&)>& line) {
  // Search only the new text (and a CR left at the end of the old) for line ends.
  std::size_t from = pending_.empty() ? 0 : pending_.size() - 1;
  pending_ += utf8_decode_strict(bytes);
  std::size_t start = 0;
  for (std::size_t end; (end = pending_.find("\r\n", from)) != std::string::npos;
       start = from = end + 2) {
    line(pending_.substr(start, end - start));
  }
  pending_.erase(0, start);
  if (pending_.size() > MAX_PENDING) {
    throw ListenerError("no CR LF within " + std::to_string(MAX_PENDING) + " bytes");
  }
}

VmixConnection::VmixConnection(SwitcherCallbacks callbacks,
                               std::shared_ptr<const LinkOptions> options)
    : shared_(std::make_shared<Shared>()),
      options_(options ? std::move(options) : std::make_shared<const LinkOptions>()) {
  shared_->callbacks = std::move(callbacks);
}

void VmixConnection::apply_options() {
  const auto socket = shared_->link.locked([this] { return tcp_socket; });
  if (socket) socket->follow_keepalive(options_->keepalive);
}

std::pair<bool, std::shared_ptr<TcpSocket>> VmixConnection::release() {
  std::shared_ptr<TcpSocket> socket;
  const bool was_up = shared_->link.release([&] { socket.swap(tcp_socket); });
  return {was_up, std::move(socket)};
}

void VmixConnection::connect(const std::string& ip) {
  try {
    auto socket = std::make_shared<TcpSocket>();
    if (!shared_->link.unless_released([&] { tcp_socket = socket; })) return;
    // Held first, read after: a change meanwhile reaches this socket either way.
    socket->follow_keepalive(options_->keepalive);
    socket->connect(ip, PORT, CONNECT_TIMEOUT);
    // Released meanwhile: the release has closed the socket, and nothing is said.
    if (!shared_->link.go_up()) return;
    shared_->callbacks.on_connected();
    std::thread(&VmixConnection::_listener, shared_, socket).detach();
    socket->send_all(SUBSCRIBE);
  } catch (const std::exception& e) {
    if (!shared_->link.released()) {
      shared_->callbacks.on_error("Failed to connect to vMix at " + ip + ":" +
                                  std::to_string(PORT) + "\n" + e.what());
    }
    cleanup();
  }
}

void VmixConnection::disconnect() {
  // Only the side that takes the link down reports its end, so a peer close
  // landing meanwhile cannot report it as well.
  const auto [was_up, socket] = release();
  if (socket) {
    if (was_up) {
      try {
        socket->send_all(UNSUBSCRIBE);
      } catch (const std::exception&) {
        // The link is being ended anyway.
      }
    }
    socket->close();
  }
  if (was_up) shared_->callbacks.on_disconnected();
}

void VmixConnection::cleanup() {
  if (const auto socket = release().second) socket->close();
}

void VmixConnection::_listener(std::shared_ptr<Shared> shared, std::shared_ptr<TcpSocket> socket) {
  VmixLineFramer framer;
  // Lines already read are dropped once the link is released.
  listen_while_up(shared->link, *socket, RECEIVE_SIZE,
                  {"TCP socket error: ", "TCP listener error: "}, shared->callbacks.on_disconnected,
                  [&](std::string_view chunk) {
                    framer.feed(chunk, [&shared](const std::string& line) {
                      if (shared->link.up()) _process_message(*shared, line);
                    });
                  });
}

void VmixConnection::_process_message(const Shared& shared, const std::string& message) {
  if (message.starts_with(TALLY_PREFIX)) {
    shared.callbacks.on_tally_update(message.substr(TALLY_PREFIX.size()));
  } else if (message.starts_with(SUBSCRIBE_PREFIX)) {
    diag("vMix subscription confirmed: " + escape_controls(message));
  } else if (message.starts_with(VERSION_PREFIX)) {
    diag("vMix version: " + escape_controls(message));
  }
}

}  // namespace vantrel
