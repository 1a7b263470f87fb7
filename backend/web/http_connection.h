#pragma once

// Asio with GCC 12 in C++20 uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// What the page server and the crew's server share: one HTTP connection,
// its requests read one after another, each handed to the server's own
// answer, and the headers every answer carries.

namespace http = boost::beast::http;
using HttpRequest = http::request<http::empty_body>;
using HttpResponse = http::response<http::string_body>;

inline std::string_view text_of(boost::beast::string_view view) {
  return {view.data(), view.size()};
}

// Holds a place among a server's connections for as long as it lives: runs
// `release` once, when it goes.
class ConnectionPlace {
 public:
  explicit ConnectionPlace(std::function<void()> release) : release_(std::move(release)) {}
  ~ConnectionPlace() {
    if (release_) release_();
  }
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;

 private:
  std::function<void()> release_;
};

// The whole of a file, or none when it cannot be read.
std::optional<std::string> file_bytes(const std::filesystem::path& file);

// Opens `acceptor` listening on `address` (numeric) and `port` (0: any);
// throws saying why it cannot.
void listen_on(boost::asio::ip::tcp::acceptor& acceptor, const std::string& address,
               std::uint16_t port);

// Closes `socket` now, ending first what is under way on it: under Wine a
// close waits for a write whose peer never reads, and with it the server's
// thread.
void close_now(boost::asio::ip::tcp::socket& socket);

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  // Headers past this are refused: no page asks with more.
  static constexpr std::size_t MAX_HEADER_BYTES = 8 * 1024;

  // `answer` is given each request whole, on the server's thread, and
  // replies to it through reply(), or takes the socket (an upgrade) through
  // take_socket(). A connection that has not sent a whole request within
  // `idle` of being ready for one is closed.
  using Answer = std::function<void(HttpConnection&)>;
  HttpConnection(boost::asio::ip::tcp::socket socket, Answer answer, std::chrono::milliseconds idle,
                 std::unique_ptr<ConnectionPlace> place);

  void read();
  const HttpRequest& request() const { return parser_->get(); }
  // The request's path and query (the text after '?'; empty without one).
  std::string_view path() const;
  std::string_view query() const;

  // Sent with the headers every answer carries; the connection then reads
  // the next request, unless either side asked to close.
  void reply(HttpResponse response);
  // A plain-text answer, for refusals and errors.
  void reply_text(http::status status, std::string text);
  // The socket and the request, for a WebSocket to take over; the place
  // among the server's connections goes with them.
  struct Taken {
    boost::asio::ip::tcp::socket socket;
    HttpRequest request;
    std::unique_ptr<ConnectionPlace> place;
  };
  Taken take_socket();

 private:
  boost::beast::tcp_stream stream_;
  Answer answer_;
  std::chrono::milliseconds idle_;
  std::unique_ptr<ConnectionPlace> place_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::shared_ptr<HttpResponse> response_;
};

}  // namespace vantrel
