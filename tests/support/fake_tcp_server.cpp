/*
 * Runs a loopback TCP server for tests, with one thread accepting links and another for each link
 * that reads it until it ends. Readers add what comes to the link's record and notify changed_, on
 * which the wait calls sleep. The server's mutex_ guards the lists, the records and the gone
 * flags; a client's own mutex guards its descriptor and open flag. Where both are held, mutex_ is
 * taken first. A link's descriptor is closed by its reader; the other calls just shut it down.
 */
#include "fake_tcp_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <stdexcept>

#include "loopback.h"

namespace vantrel::test {

// The lock is held until all bytes are out, so two senders cannot mix their bytes and the reader
// cannot close fd midway. If 4 of 10 bytes are taken, the remaining 6 go on the next turn.
bool FakeTcpServer::Client::send(std::string_view bytes) {
  std::lock_guard lock(mutex);
  while (open && !bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a gone peer into an error instead of a SIGPIPE that would end
    // the test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return open;
}

void FakeTcpServer::Client::close() {
  std::lock_guard lock(mutex);
  if (open) ::shutdown(fd, SHUT_RDWR);
}

FakeTcpServer::FakeTcpServer(std::uint16_t port, AcceptHandler on_accept, DataHandler on_data,
                             const std::string& host)
    : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
      on_accept_(std::move(on_accept)),
      on_data_(std::move(on_data)) {
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  address_ = bind_loopback(listener_, host, port);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.sin_port);
  if (::listen(listener_, 16) != 0) throw std::runtime_error("listen failed");
  acceptor_ = std::thread(&FakeTcpServer::accept_loop, this);
}

FakeTcpServer::~FakeTcpServer() {
  ::shutdown(listener_, SHUT_RDWR);  // wakes accept()
  // Joined first, so no new client or reader can appear while the lists are walked below.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (auto& c : clients_) {
      std::lock_guard client_lock(c->mutex);
      if (c->open) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  // Joined without mutex_, since a reader needs it to set gone before it ends.
  for (auto& [client, reader] : readers_)
    reader.join();
  ::close(listener_);
}

void FakeTcpServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    auto client = std::make_shared<Client>();
    client->fd = fd;
    {
      std::lock_guard lock(mutex_);
      // Readers of links that are gone have ended (or are about to): join them,
      // so a server that sees many short links does not pile up threads.
      std::erase_if(readers_, [](auto& r) {
        if (!r.first->gone) return false;
        // Setting gone is a reader's last use of mutex_, so this join cannot deadlock though the
        // lock is held here.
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
  // Runs on the reader's thread with no lock held, so the handler may send.
  if (on_accept_) on_accept_(*client);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(client->fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lock(mutex_);
      // Recorded before on_data_ runs, so by the time a peer sees a reply, the request is already
      // in received.
      client->received.append(buffer, static_cast<std::size_t>(n));
    }
    changed_.notify_all();
    if (on_data_) on_data_(*client, std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  {
    std::lock_guard client_lock(client->mutex);
    client->open = false;
    ::close(client->fd);
  }
  {
    // Taken after the client's mutex is released: nesting them here would reverse the destructor's
    // order and could deadlock.
    std::lock_guard lock(mutex_);
    client->gone = true;
  }
  changed_.notify_all();
}

std::shared_ptr<FakeTcpServer::Client> FakeTcpServer::newest() const {
  std::lock_guard lock(mutex_);
  return clients_.empty() ? nullptr : clients_.back();
}

// done runs with mutex_ held, so the predicates below read clients_ directly rather than call
// received() or client_count(), which lock it themselves.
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
  const auto client = newest();
  if (!client) return;
  std::lock_guard lock(client->mutex);
  // FIN to the peer; the read side shut down wakes our reader, which closes the fd.
  if (client->open) ::shutdown(client->fd, SHUT_RDWR);
}

// Shutting down just the read side wakes the reader without the FIN that a full shutdown would
// send ahead of the reset.
void FakeTcpServer::reset_client() {
  const auto client = newest();
  if (!client) return;
  std::lock_guard lock(client->mutex);
  if (!client->open) return;
  // Zero linger makes the reader's close() send RST instead of FIN.
  const linger abort{1, 0};
  ::setsockopt(client->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::shutdown(client->fd, SHUT_RD);
}

void FakeTcpServer::broadcast(std::string_view bytes) {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(mutex_);
    // Copied so that slow sends do not hold mutex_ and stall accepts and readers.
    clients = clients_;
  }
  for (auto& c : clients)
    c->send(bytes);
}

// Either side may end the link first: with end_after 50 and disconnect_after 120 it tends to be
// the server, with the values swapped the caller.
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

}  // namespace vantrel::test
