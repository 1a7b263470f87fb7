// Asio with GCC 12 in C++20 uses std::exchange without including <utility>.
#include <utility>

#include "browser_main.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "bridge/app.h"
#include "platform/browser_session.h"
#include "platform/local_addresses.h"
#include "platform/startup.h"
#include "web/page_server.h"

namespace vantrel {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

// Clear of vMix's 8088 and 8099 and of the tally server's 8199.
constexpr std::uint16_t DEFAULT_PORT = 8190;
constexpr int PORTS_TRIED = 20;  // from the default on, the first free one

constexpr const char* USAGE =
    "Usage: vantrel --browser [--port N] [--listen ADDRESS] [--no-open]\n"
    "       vantrel --version\n"
    "  Serves Vantrel's page to a web browser instead of opening its window.\n"
    "  --port N           listen on port N (0: any free port); by default 8190,\n"
    "                     or the next free one\n"
    "  --listen ADDRESS   listen on ADDRESS, to be operated from another computer\n"
    "                     (0.0.0.0: every address); by default 127.0.0.1, this\n"
    "                     computer only. The traffic is not encrypted.\n"
    "  --no-open          do not open the browser; the address is printed\n"
    "  --version          print Vantrel's version and end\n";

struct Options {
  std::optional<std::uint16_t> port;
  std::string listen = "127.0.0.1";
  bool open = true;
  bool version = false;
};

std::optional<Options> read_options(const std::vector<std::string>& args, std::string& error) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--browser") continue;
    if (a == "--no-open") {
      options.open = false;
    } else if (a == "--version") {
      options.version = true;
    } else if (a == "--port" && has_value) {
      const std::string& v = args[++i];
      unsigned port = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (ec != std::errc() || end != v.data() + v.size() || port > 65535) {
        error = "--port takes a number from 0 to 65535";
        return std::nullopt;
      }
      options.port = static_cast<std::uint16_t>(port);
    } else if (a == "--listen" && has_value) {
      options.listen = args[++i];
      boost::system::error_code ec;
      const auto address = net::ip::make_address(options.listen, ec);
      if (ec || !address.is_v4()) {
        error = "--listen takes an IPv4 address, such as 0.0.0.0 or 192.168.1.20";
        return std::nullopt;
      }
    } else {
      error = "Unknown option: " + a;
      return std::nullopt;
    }
  }
  return options;
}

// The names the page may be reached by: those of the address it listens on,
// the computer's own addresses when that is all of them, and the loopback
// names when it is reachable there.
std::vector<std::string> host_names(const std::string& listen) {
  std::vector<std::string> names;
  const auto address = net::ip::make_address_v4(listen);
  if (address.is_unspecified()) {
    names = {"127.0.0.1", "localhost"};
    for (const auto& a : local_ipv4_addresses()) {
      if (a != "127.0.0.1") names.push_back(a);
    }
  } else {
    names.push_back(listen);
    if (address.is_loopback()) names.push_back("localhost");
  }
  return names;
}

// The host and port of a URL "http://HOST:PORT/...".
std::optional<std::pair<std::string, std::string>> host_and_port(const std::string& url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::nullopt;
  const std::string rest = url.substr(scheme.size());
  const std::size_t colon = rest.find(':');
  const std::size_t slash = rest.find('/');
  if (colon == std::string::npos || slash == std::string::npos || colon > slash)
    return std::nullopt;
  return std::pair{rest.substr(0, colon), rest.substr(colon + 1, slash - colon - 1)};
}

// Whether a Vantrel of this user answers at `url` with its token, as only
// the one that made it does.
bool answers(const std::string& url) {
  const auto where = host_and_port(url);
  if (!where) return false;
  // A listener on every address is asked on this computer's own.
  const std::string host = where->first == "0.0.0.0" ? "127.0.0.1" : where->first;
  net::io_context io;
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  bool answered = false;
  net::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  const auto endpoints = resolver.resolve(host, where->second, ec);
  if (ec) return false;
  stream.expires_after(2s);
  stream.async_connect(endpoints, [&](beast::error_code ec, const net::ip::tcp::endpoint&) {
    if (ec) return;
    auto request = std::make_shared<http::request<http::empty_body>>(
        http::verb::get, url.substr(url.find('/', 7)), 11);
    request->set(http::field::host, host + ":" + where->second);
    http::async_write(stream, *request, [&, request](beast::error_code ec, std::size_t) {
      if (ec) return;
      http::async_read(stream, buffer, response, [&](beast::error_code ec, std::size_t) {
        answered = !ec && response.result() == http::status::see_other &&
                   std::string(response[http::field::set_cookie]).starts_with("vantrel-");
      });
    });
  });
  io.run();
  return answered;
}

std::optional<std::string> read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  return line;
}

// Everything the program ends through: the page's Quit, Ctrl+C, the end of
// the console or session. Once, at once, sending nothing more to anyone but
// the page.
struct Ending {
  std::mutex lock;
  std::condition_variable asked;
  bool ending = false;

  void ask() {
    std::lock_guard hold(lock);
    ending = true;
    asked.notify_all();
  }
  void wait() {
    std::unique_lock hold(lock);
    asked.wait(hold, [this] { return ending; });
  }
};

}  // namespace

int browser_main(const std::vector<std::string>& args) {
  attach_parent_console();
  std::string error;
  const auto options = read_options(args, error);
  if (!options) {
    std::cerr << error << "\n" << USAGE;
    return 2;
  }
  if (options->version) {
    std::cout << "Vantrel " VANTREL_VERSION << std::endl;
    return 0;
  }
  auto ending = std::make_shared<Ending>();
  // Before any thread starts: every thread then leaves the signals to the one waiting for them.
  on_end_request([ending] { ending->ask(); });

  // One Vantrel a user: a second start opens the running one's page.
  const auto state_dir = user_state_dir();
  const auto record = state_dir ? std::optional(*state_dir / "instance") : std::nullopt;
  if (record) {
    if (const auto url = read_text(*record); url && answers(*url)) {
      std::cout << "Vantrel is already running at " << *url << std::endl;
      if (options->open) open_in_browser(*url);
      return 0;
    }
  }

  auto window_ref = std::make_shared<WindowRef>();
  auto api = std::make_shared<Api>(window_ref);
  PageServerSettings settings{
      .listen_address = options->listen,
      .port = 0,
      .host_names = host_names(options->listen),
      .root = resource_root() / "frontend",
      .token = random_token(),
      .policy = PAGE_POLICY,
  };
  const auto on_call = [api](const std::string& op, const std::string& args_json) {
    return api->call_text(op, args_json);
  };
  const auto on_quit = [ending] { ending->ask(); };
  // Never destroyed: the program ends while page calls and links may still use it.
  PageServer* server = nullptr;
  const std::uint16_t first = options->port.value_or(DEFAULT_PORT);
  const int tries = options->port ? 1 : PORTS_TRIED;
  for (int i = 0; i < tries && !server; ++i) {
    settings.port = static_cast<std::uint16_t>(first + i);
    try {
      server = new PageServer(settings, on_call, on_quit);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  if (!server) {
    std::cerr << "Vantrel could not listen on " << options->listen << " port " << first
              << (tries > 1 ? " or the " + std::to_string(tries - 1) + " after it" : "") << ": "
              << error << "\n";
    return 1;
  }
  window_ref->open(server);
  const std::string url = server->url();
  std::cout << "Vantrel is at " << url << std::endl;
  if (record && !write_private_file(*record, url + "\n")) {
    std::cerr << "Could not note the running Vantrel in " << record->string() << "\n";
  }
  if (options->open) open_in_browser(url);

  ending->wait();
  // As closing the window: nothing more reaches the page but the word that
  // Vantrel has ended, no link says farewell, nothing waits for a call.
  window_ref->close();
  server->say_ended(300ms);
  if (record) {
    std::error_code ec;
    if (read_text(*record) == url) std::filesystem::remove(*record, ec);
  }
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace vantrel
