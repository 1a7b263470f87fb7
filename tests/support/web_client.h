#pragma once

// Asio with GCC 12 in C++20 uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <string>

// A browser's side of the web servers, plainly: one request and its answer,
// or a WebSocket, over loopback.
namespace vantrel::test {

namespace web {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
}  // namespace web

struct WebRequest {
  web::http::verb method = web::http::verb::get;
  std::string target = "/";
  std::string host = {};  // none when empty
  std::string cookie = {};
  std::string origin = {};
  bool upgrade = false;  // asks for a WebSocket
};

inline web::http::response<web::http::string_body> web_request(std::uint16_t port,
                                                               const WebRequest& r) {
  using namespace web;
  net::io_context io;
  tcp::socket socket(io);
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> request{r.method, r.target, 11};
  if (!r.host.empty()) request.set(http::field::host, r.host);
  if (!r.cookie.empty()) request.set(http::field::cookie, r.cookie);
  if (!r.origin.empty()) request.set(http::field::origin, r.origin);
  if (r.upgrade) {
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::sec_websocket_version, "13");
  }
  http::write(socket, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.skip(r.method == http::verb::head);
  http::read(socket, buffer, parser);
  return parser.release();
}

// A WebSocket client on 127.0.0.1:`port`, sending `cookie` (unless empty)
// and its own origin, as a page of the server would.
struct WebSocketClient {
  web::net::io_context io;
  web::websocket::stream<web::tcp::socket> ws{io};

  WebSocketClient(std::uint16_t port, const std::string& target, const std::string& cookie) {
    using namespace web;
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
    const std::string host = "127.0.0.1:" + std::to_string(port);
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& r) {
      if (!cookie.empty()) r.set(http::field::cookie, cookie);
      r.set(http::field::origin, "http://" + host);
    }));
    ws.handshake(host, target);
    ws.text(true);
  }
  void send(const std::string& text) { ws.write(web::net::buffer(text)); }
  std::string read() {
    web::beast::flat_buffer buffer;
    ws.read(buffer);
    return web::beast::buffers_to_string(buffer.data());
  }
  // The close code the server ended the socket with, once it has.
  int closed_with() {
    try {
      for (;;)
        read();
    } catch (const boost::system::system_error&) {
      return ws.reason().code;
    }
  }
};

}  // namespace vantrel::test
