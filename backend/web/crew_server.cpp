// Asio with GCC 12 in C++20 uses std::exchange without including <utility>.
#include <utility>

#include "web/crew_server.h"

#include <atomic>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <map>
#include <thread>
#include <vector>

#include "web/http_connection.h"
#include "web/page_access.h"

namespace vantrel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr const char* REFUSED = "Ask the operator for this page's address.\n";
// A phone's page sends nothing; a control frame is all a client may send.
constexpr std::size_t MAX_CLIENT_MESSAGE = 512;
// A close code the WebSocket standard gives to a peer that broke the rules.
constexpr auto CLOSE_POLICY = websocket::close_code::policy_error;

class CrewSocket;

}  // namespace

struct CrewServer::Impl {
  CrewServerSettings settings;
  CrewAccess access;
  // Set before the server's thread starts, then only read.
  std::uint16_t port = 0;
  std::vector<std::string> own_names;  // the computer's, as a phone may have typed it
  // The fields below are the server thread's alone.
  std::size_t connections = 0;
  std::map<std::string, std::size_t> by_address;
  std::vector<std::weak_ptr<CrewSocket>> sockets;
  std::shared_ptr<const std::string> state = std::make_shared<const std::string>("{}");
  std::atomic<std::size_t> pages{0};
  std::function<void()> on_pages;
  std::atomic<bool> stopping{false};

  std::thread runner;
  // Last, so it goes first: the connections its handlers hold release
  // their places in the fields above as they end.
  net::io_context io;
  tcp::acceptor acceptor{io};
  net::steady_timer heartbeat{io};

  void accept();
  void beat();
  void answer(HttpConnection& c);
  // To every page; unless `again`, only when it differs from the last.
  void publish(std::shared_ptr<const std::string> record, bool again = false);
};

namespace {

// One phone's page: the state out, nothing in.
class CrewSocket : public std::enable_shared_from_this<CrewSocket> {
 public:
  CrewSocket(CrewServer::Impl& server, HttpConnection::Taken taken)
      : server_(server),
        place_(std::move(taken.place)),
        ws_(std::move(taken.socket)),
        stall_timer_(server.io) {
    request_ = std::move(taken.request);
  }

  void accept() {
    ws_.set_option(websocket::stream_base::timeout{server_.settings.idle_limit,
                                                   server_.settings.ping_limit, true});
    ws_.read_message_max(MAX_CLIENT_MESSAGE);
    ws_.async_accept(request_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->ws_.text(true);
      ++self->server_.pages;
      self->counted_ = true;
      if (self->server_.on_pages && !self->server_.stopping) self->server_.on_pages();
      self->server_.sockets.push_back(self);
      self->offer(self->server_.state);
      self->read();
    });
  }

  ~CrewSocket() {
    if (!counted_) return;
    --server_.pages;
    if (server_.on_pages && !server_.stopping) server_.on_pages();
  }

  // Only the newest state waits: a phone that falls behind skips to it.
  void offer(std::shared_ptr<const std::string> record) {
    waiting_ = std::move(record);
    write_next();
  }

 private:
  void write_next() {
    if (writing_ || closed_ || !waiting_) return;
    writing_ = true;
    sending_ = std::exchange(waiting_, nullptr);
    stall_timer_.expires_after(server_.settings.stall_limit);
    stall_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->drop();
    });
    ws_.async_write(net::buffer(*sending_),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->writing_ = false;
                      self->sending_.reset();
                      self->stall_timer_.cancel();
                      if (ec) return self->drop();
                      self->write_next();
                    });
  }

  void read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->drop();
      // Whatever it is, it is no part of a page that only listens.
      self->closed_ = true;
      self->stall_timer_.cancel();
      self->ws_.async_close(websocket::close_reason(CLOSE_POLICY, "This page only listens"),
                            [self](beast::error_code) {});
    });
  }

  void drop() {
    if (std::exchange(closed_, true)) return;
    stall_timer_.cancel();
    close_now(beast::get_lowest_layer(ws_).socket());
  }

  CrewServer::Impl& server_;
  std::unique_ptr<ConnectionPlace> place_;
  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer stall_timer_;
  HttpRequest request_;
  beast::flat_buffer in_;
  std::shared_ptr<const std::string> waiting_;
  std::shared_ptr<const std::string> sending_;
  bool writing_ = false;
  bool closed_ = false;
  bool counted_ = false;
};

}  // namespace

void CrewServer::Impl::answer(HttpConnection& c) {
  const auto& request = c.request();
  const std::string_view path = c.path();
  const std::string_view host = text_of(request[http::field::host]);
  if (!crew_host_allowed(host, port, own_names))
    return c.reply_text(http::status::forbidden, REFUSED);
  if (request.method() != http::verb::get && request.method() != http::verb::head)
    return c.reply_text(http::status::method_not_allowed, "Only GET and HEAD\n");
  if (!access.allowed(c.query(), text_of(request[http::field::cookie])))
    return c.reply_text(http::status::forbidden, REFUSED);

  if (path == "/live") {
    const std::string_view origin = text_of(request[http::field::origin]);
    if (!websocket::is_upgrade(request))
      return c.reply_text(http::status::bad_request, "The tally is a WebSocket\n");
    // Another site open on a phone may not read the tally through it.
    if (!origin.empty() && !same_origin(origin, host))
      return c.reply_text(http::status::forbidden, REFUSED);
    std::make_shared<CrewSocket>(*this, c.take_socket())->accept();
    return;
  }
  const bool tally_page = crew_tally_input(path, CrewServer::HIGHEST_INPUT).has_value();
  const auto file = page_file(settings.root, tally_page ? "/tally.html" : path);
  const auto type = file ? content_type_of(*file) : std::nullopt;
  auto body = type ? file_bytes(*file) : std::nullopt;
  if (!body) return c.reply_text(http::status::not_found, "Not found\n");
  HttpResponse r{http::status::ok, request.version()};
  r.set(http::field::content_type, std::string(*type));
  r.set("Content-Security-Policy", crew_policy(host));
  // The page's scripts and socket then need no code of their own.
  if (access.code_in_query(c.query())) r.set(http::field::set_cookie, access.cookie());
  r.body() = std::move(*body);
  c.reply(std::move(r));
}

void CrewServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (!ec) {
      beast::error_code ignored;
      std::string address = socket.remote_endpoint(ignored).address().to_string();
      std::size_t& from_there = by_address[address];
      if (connections < CrewServer::MAX_CONNECTIONS &&
          from_there < CrewServer::MAX_CONNECTIONS_PER_ADDRESS) {
        ++connections;
        ++from_there;
        auto place = std::make_unique<ConnectionPlace>([this, address] {
          --connections;
          if (auto it = by_address.find(address); it != by_address.end() && --it->second == 0)
            by_address.erase(it);
        });
        std::make_shared<HttpConnection>(
            std::move(socket), [this](HttpConnection& c) { answer(c); }, settings.idle_limit,
            std::move(place))
            ->read();
      } else if (from_there == 0) {
        by_address.erase(address);
      }
    }
    accept();
  });
}

void CrewServer::Impl::beat() {
  heartbeat.expires_after(settings.heartbeat);
  heartbeat.async_wait([this](beast::error_code ec) {
    if (ec) return;
    publish(state, true);
    beat();
  });
}

void CrewServer::Impl::publish(std::shared_ptr<const std::string> record, bool again) {
  if (!again && *record == *state) return;
  state = std::move(record);
  std::erase_if(sockets, [&](const std::weak_ptr<CrewSocket>& weak) {
    auto socket = weak.lock();
    if (socket) socket->offer(state);
    return !socket;
  });
}

CrewServer::CrewServer(CrewServerSettings settings, std::function<void()> on_pages)
    : impl_(std::make_shared<Impl>()) {
  Impl& s = *impl_;
  s.settings = std::move(settings);
  s.on_pages = std::move(on_pages);
  listen_on(s.acceptor, s.settings.listen_address, s.settings.port);
  s.port = s.acceptor.local_endpoint().port();
  s.access.code = s.settings.access_code;
  s.access.cookie_name = "vantrel-crew-" + std::to_string(s.port);
  beast::error_code no_name;
  if (std::string name = net::ip::host_name(no_name); !no_name && !name.empty()) {
    s.own_names = {name, name + ".local"};
  }
  s.accept();
  s.beat();
  s.runner = std::thread([impl = impl_.get()] { impl->io.run(); });
}

CrewServer::~CrewServer() {
  impl_->stopping = true;
  impl_->io.stop();
  impl_->runner.join();
}

std::uint16_t CrewServer::port() const {
  return impl_->port;
}

std::string crew_policy(std::string_view host) {
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
         "media-src 'self' blob: data:; connect-src 'self' ws://" +
         std::string(host) + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

void CrewServer::show(std::string record) {
  net::post(impl_->io, [impl = impl_.get(),
                        r = std::make_shared<const std::string>(std::move(record))]() mutable {
    impl->publish(std::move(r));
  });
}

std::size_t CrewServer::pages() const {
  return impl_->pages;
}

}  // namespace vantrel
