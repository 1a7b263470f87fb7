#include "web/http_connection.h"

#include <fstream>
#include <sstream>

namespace vantrel {

namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

std::optional<std::string> file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in.is_open()) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(content).str();
}

void listen_on(tcp::acceptor& acceptor, const std::string& address, std::uint16_t port) {
  const tcp::endpoint endpoint(boost::asio::ip::make_address(address), port);
  acceptor.open(endpoint.protocol());
#ifndef _WIN32
  // A restart takes the port its last run left in TIME_WAIT. (On Windows
  // the same option would let another program take a port in use.)
  acceptor.set_option(boost::asio::socket_base::reuse_address(true));
#endif
  acceptor.bind(endpoint);
  acceptor.listen();
}

void close_now(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.cancel(ignored);
  socket.close(ignored);
}

HttpConnection::HttpConnection(tcp::socket socket, Answer answer, std::chrono::milliseconds idle,
                               std::unique_ptr<ConnectionPlace> place)
    : stream_(std::move(socket)),
      answer_(std::move(answer)),
      idle_(idle),
      place_(std::move(place)) {}

void HttpConnection::read() {
  parser_.emplace();
  parser_->header_limit(MAX_HEADER_BYTES);
  stream_.expires_after(idle_);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     if (!ec) self->answer_(*self);
                   });
}

std::string_view HttpConnection::path() const {
  const std::string_view target = text_of(request().target());
  return target.substr(0, target.find('?'));
}

std::string_view HttpConnection::query() const {
  const std::string_view target = text_of(request().target());
  const std::size_t question = target.find('?');
  return question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
}

void HttpConnection::reply(HttpResponse r) {
  const bool head = request().method() == http::verb::head;
  r.version(request().version());
  r.keep_alive(request().keep_alive());
  r.set(http::field::cache_control, "no-store");
  r.set("X-Content-Type-Options", "nosniff");
  r.set("Referrer-Policy", "no-referrer");
  r.prepare_payload();
  if (head) r.body().clear();
  response_ = std::make_shared<HttpResponse>(std::move(r));
  http::async_write(stream_, *response_,
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec || !self->response_->keep_alive()) {
                        beast::error_code ignored;
                        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                        return;
                      }
                      self->read();
                    });
}

void HttpConnection::reply_text(http::status status, std::string text) {
  HttpResponse r{status, request().version()};
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.body() = std::move(text);
  reply(std::move(r));
}

HttpConnection::Taken HttpConnection::take_socket() {
  beast::get_lowest_layer(stream_).expires_never();
  return {stream_.release_socket(), parser_->release(), std::move(place_)};
}

}  // namespace vantrel
