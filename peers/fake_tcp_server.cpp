#include "fake_tcp_server.h"

#include <stdexcept>

#include "loopback.h"

namespace vantrel::peers {
namespace {

// How long the server's threads wait between looks at whether they should
// stop. They look rather than being woken: neither shutdown() of a listener
// nor of a link is sure to wake a blocked call on Windows.
constexpr int LOOK_MS = 20;

}  // namespace

bool FakeTcpServer::Client::send(std::string_view bytes) {
  std::lock_guard lock(mutex);
  while (open && !bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), static_cast<int>(bytes.size()), sys::send_flags);
    if (n < 0 && sys::interrupted(sys::last_error())) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return open;
}

std::optional<std::size_t> FakeTcpServer::Client::send_now(std::string_view bytes) {
  std::lock_guard lock(mutex);
  if (!open) return std::nullopt;
#ifdef _WIN32
  // No flag for one call on Windows: the link stops waiting for this send alone.
  sys::set_blocking(fd, false);
  const auto n = ::send(fd, bytes.data(), static_cast<int>(bytes.size()), 0);
  const int error = sys::last_error();
  sys::set_blocking(fd, true);
#else
  const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | sys::send_flags);
  const int error = sys::last_error();
#endif
  if (n > 0) return static_cast<std::size_t>(n);
  if (n < 0 && (sys::would_block(error) || sys::interrupted(error))) return 0;
  return std::nullopt;
}

void FakeTcpServer::Client::close() {
  std::lock_guard lock(mutex);
  if (!open) return;
  ending = true;
  ::shutdown(fd, sys::shut_both);
}

FakeTcpServer::FakeTcpServer(std::uint16_t port, AcceptHandler on_accept, DataHandler on_data,
                             const std::string& host)
    : listener_(make_server_socket()),
      on_accept_(std::move(on_accept)),
      on_data_(std::move(on_data)) {
  try {
    address_ = bind_loopback(listener_, host, port);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    if (::listen(listener_, 16) != 0) throw std::runtime_error("listen failed");
    sys::set_blocking(listener_, false);  // a link abandoned after the wait must not hold accept
  } catch (...) {
    sys::close_socket(listener_);
    throw;
  }
  acceptor_ = std::thread(&FakeTcpServer::accept_loop, this);
}

FakeTcpServer::~FakeTcpServer() {
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (auto& c : clients_)
      c->close();
  }
  for (auto& [client, reader] : readers_)
    reader.join();
  sys::close_socket(listener_);
}

void FakeTcpServer::accept_loop() {
  while (!stopping_) {
    if (sys::wait_readable(listener_, LOOK_MS) <= 0) continue;
#ifdef _WIN32
    const sys::socket_t fd = ::accept(listener_, nullptr, nullptr);
    if (fd != sys::invalid)
      SetHandleInformation(reinterpret_cast<HANDLE>(fd), HANDLE_FLAG_INHERIT, 0);
#else
    const sys::socket_t fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
#endif
    if (fd == sys::invalid) continue;  // the link was abandoned before it was taken
    sys::set_blocking(fd, true);       // Windows hands it the listener's mode
    auto client = std::make_shared<Client>();
    client->fd = fd;
    {
      std::lock_guard lock(mutex_);
      // Readers of links that are gone have ended (or are about to): join them,
      // so a server that sees many short links does not pile up threads.
      std::erase_if(readers_, [](auto& r) {
        if (!r.first->gone) return false;
        r.second.join();
        return true;
      });
      if (forget_gone_) std::erase_if(clients_, [](const auto& c) { return c->gone; });
      clients_.push_back(client);
      readers_.emplace_back(client, std::thread(&FakeTcpServer::read_loop, this, client));
    }
    changed_.notify_all();
  }
}

void FakeTcpServer::read_loop(std::shared_ptr<Client> client) {
  if (on_accept_) on_accept_(*client);
  char buffer[4096];
  while (!stopping_ && !client->ending) {
    if (sys::wait_readable(client->fd, LOOK_MS) <= 0) continue;
    const auto n = ::recv(client->fd, buffer, sizeof buffer, 0);
    // Would block: a send_now() had the link waiting for nothing just then.
    if (n < 0 && (sys::interrupted(sys::last_error()) || sys::would_block(sys::last_error()))) {
      continue;
    }
    if (n <= 0) break;
    {
      std::lock_guard lock(mutex_);
      client->received.append(buffer, static_cast<std::size_t>(n));
    }
    changed_.notify_all();
    if (on_data_) on_data_(*client, std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  {
    std::lock_guard client_lock(client->mutex);
    client->open = false;
    sys::close_socket(client->fd);
  }
  {
    std::lock_guard lock(mutex_);
    client->gone = true;
  }
  changed_.notify_all();
}

std::shared_ptr<FakeTcpServer::Client> FakeTcpServer::newest() const {
  std::lock_guard lock(mutex_);
  return clients_.empty() ? nullptr : clients_.back();
}

bool FakeTcpServer::wait(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, done);
}

bool FakeTcpServer::wait_for_clients(std::size_t count, std::chrono::milliseconds timeout) {
  return wait([&] { return clients_.size() >= count; }, timeout);
}

bool FakeTcpServer::wait_for_received(std::string_view text, std::chrono::milliseconds timeout) {
  return wait(
      [&] {
        return !clients_.empty() && clients_.back()->received.find(text) != std::string::npos;
      },
      timeout);
}

bool FakeTcpServer::wait_for_byte_count(std::size_t count, std::chrono::milliseconds timeout) {
  return wait([&] { return !clients_.empty() && clients_.back()->received.size() >= count; },
              timeout);
}

bool FakeTcpServer::wait_for_client_gone(std::chrono::milliseconds timeout) {
  return wait([&] { return !clients_.empty() && clients_.back()->gone; }, timeout);
}

std::string FakeTcpServer::received() const {
  std::lock_guard lock(mutex_);
  return clients_.empty() ? std::string() : clients_.back()->received;
}

std::size_t FakeTcpServer::client_count() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

bool FakeTcpServer::send(std::string_view bytes) {
  const auto client = newest();
  return client && client->send(bytes);
}

bool FakeTcpServer::send_chunks(const std::vector<std::string>& chunks,
                                std::chrono::milliseconds gap) {
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(gap);
    if (!send(chunks[i])) return false;
  }
  return true;
}

void FakeTcpServer::close_client() {
  // FIN to the peer; the reader then closes the socket.
  if (const auto client = newest()) client->close();
}

void FakeTcpServer::reset_client() {
  const auto client = newest();
  if (!client) return;
  std::lock_guard lock(client->mutex);
  if (!client->open) return;
  // Zero linger makes the reader's close send RST instead of FIN.
  const linger abort{1, 0};
  ::setsockopt(client->fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
               sizeof abort);
  client->ending = true;
  ::shutdown(client->fd, sys::shut_read);  // wakes the reader at once where it can
}

void FakeTcpServer::broadcast(std::string_view bytes) {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(mutex_);
    clients = clients_;
  }
  for (auto& c : clients)
    c->send(bytes);
}

void race_link_end(FakeTcpServer& server, std::mt19937& random,
                   const std::function<void()>& disconnect) {
  std::uniform_int_distribution<int> delay_us(0, 200);
  const bool reset = random() % 2 == 0;
  const auto end_after = std::chrono::microseconds(delay_us(random));
  const auto disconnect_after = std::chrono::microseconds(delay_us(random));
  std::thread ender([&] {
    std::this_thread::sleep_for(end_after);
    reset ? server.reset_client() : server.close_client();
  });
  std::this_thread::sleep_for(disconnect_after);
  disconnect();
  ender.join();
}

}  // namespace vantrel::peers
