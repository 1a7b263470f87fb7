#include "vmix.h"

#include <exception>
#include <string_view>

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

// Ends an attempt that cleanup() has abandoned; never reported.
struct Abandoned : std::exception {
  const char* what() const noexcept override { return "connection attempt abandoned"; }
};

class ListenerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

VmixConnection::VmixConnection(SwitcherCallbacks callbacks) : shared_(std::make_shared<Shared>()) {
  shared_->callbacks = std::move(callbacks);
}

bool VmixConnection::hold(std::shared_ptr<TcpSocket> socket) {
  std::lock_guard lock(socket_mutex_);
  if (released_) return false;
  tcp_socket = std::move(socket);
  return true;
}

void VmixConnection::check_not_released() const {
  std::lock_guard lock(socket_mutex_);
  if (released_) throw Abandoned();
}

void VmixConnection::connect(const std::string& ip) {
  try {
    auto socket = std::make_shared<TcpSocket>();
    if (!hold(socket)) return;
    socket->connect(ip, PORT, CONNECT_TIMEOUT);
    check_not_released();
    shared_->connected = true;
    shared_->callbacks.on_connected();
    std::thread listener(&VmixConnection::_listener, shared_, socket);
    tcp_thread = listener.get_id();
    listener.detach();
    socket->send_all(SUBSCRIBE);
  } catch (const std::exception& e) {
    bool abandoned;
    {
      std::lock_guard lock(socket_mutex_);
      abandoned = released_;
    }
    if (!abandoned) {
      shared_->callbacks.on_error("Failed to connect to vMix at " + ip + ":" +
                                  std::to_string(PORT) + "\n" + e.what());
    }
    cleanup();
  }
}

void VmixConnection::disconnect() {
  // Only the side that turns `connected` from set to clear reports the end,
  // so a peer close landing meanwhile cannot report it as well.
  if (!shared_->connected.exchange(false)) {
    cleanup();
    return;
  }
  std::shared_ptr<TcpSocket> socket;
  {
    std::lock_guard lock(socket_mutex_);
    socket = tcp_socket;
  }
  if (socket) {
    try {
      socket->send_all(UNSUBSCRIBE);
    } catch (const std::exception&) {
      // The link is being ended anyway.
    }
  }
  cleanup();
  shared_->callbacks.on_disconnected();
}

void VmixConnection::cleanup() {
  shared_->connected = false;
  std::shared_ptr<TcpSocket> socket;
  {
    std::lock_guard lock(socket_mutex_);
    released_ = true;
    socket.swap(tcp_socket);
  }
  if (socket) socket->close();
}

void VmixConnection::_listener(std::shared_ptr<Shared> shared, std::shared_ptr<TcpSocket> socket) {
  // Only a link that neither disconnect() nor cleanup() has ended is reported as lost.
  const auto end_link = [&shared](std::string_view kind, std::string_view error) {
    if (!shared->connected.exchange(false)) return;
    diag(std::string(kind) + std::string(error));
    try {
      shared->callbacks.on_disconnected();
    } catch (...) {
      // Nothing is left to report to; the thread must not take the program down.
    }
  };
  VmixLineFramer framer;
  char buffer[RECEIVE_SIZE];
  try {
    while (shared->connected) {
      const std::size_t n = socket->receive(buffer, sizeof buffer);
      if (n == 0) {
        if (shared->connected.exchange(false)) shared->callbacks.on_disconnected();
        return;
      }
      // Lines already read are dropped once the link is released.
      framer.feed(std::string_view(buffer, n), [&shared](const std::string& line) {
        if (shared->connected) _process_message(*shared, line);
      });
    }
  } catch (const SocketError& e) {
    end_link("TCP socket error: ", e.what());
  } catch (const std::exception& e) {
    end_link("TCP listener error: ", e.what());
  } catch (...) {
    end_link("TCP listener error: ", "unknown failure");
  }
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
