// Asio with GCC 12 in C++20 uses std::exchange without including <utility>.
#include <utility>

#include "web/crew_server.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/read.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "locale_env.h"
#include "web_client.h"

namespace vantrel {
namespace {

using namespace test::web;
using namespace std::chrono_literals;

const std::string CODE = "crew42";

// A crew server on loopback over a folder of its own.
class CrewServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    root_ = fs::path(dir_.path()) / "crew";
    fs::create_directories(root_);
    std::ofstream(root_ / "index.html") << "picker";
    std::ofstream(root_ / "tally.html") << "tally page";
    std::ofstream(root_ / "crew.js") << "'use strict';";
    std::ofstream(fs::path(dir_.path()) / "secret.txt") << "not the crew's";
  }

  CrewServer& start(CrewServerSettings settings) {
    settings.listen_address = "127.0.0.1";
    settings.root = root_;
    server_ = std::make_unique<CrewServer>(std::move(settings), [this] {
      std::lock_guard lock(pages_lock_);
      pages_changed_.notify_all();
    });
    host_ = "127.0.0.1:" + std::to_string(server_->port());
    cookie_ = "vantrel-crew-" + std::to_string(server_->port()) + "=" + CODE;
    return *server_;
  }

  http::response<http::string_body> get(test::WebRequest r) {
    if (r.host.empty()) r.host = host_;
    return test::web_request(server_->port(), r);
  }

  // Waits for the server to count `pages` pages, as a phone's coming and
  // going is handled on its own thread, which says so.
  bool pages_become(std::size_t pages) {
    std::unique_lock lock(pages_lock_);
    return pages_changed_.wait_for(lock, 10s, [&] { return server_->pages() == pages; });
  }

  // A raw connection from `from`, which the server may close unanswered.
  tcp::socket connection(net::io_context& io, const std::string& from = "127.0.0.1") {
    tcp::socket s(io);
    s.open(tcp::v4());
    s.bind({net::ip::make_address(from), 0});
    s.connect({net::ip::make_address("127.0.0.1"), server_->port()});
    return s;
  }

  // Whether the server closes `s` unanswered within 10 s, rather than
  // keeping it or answering.
  static bool closed_unanswered(net::io_context& io, tcp::socket& s) {
    char byte;
    std::optional<boost::system::error_code> ended;
    std::size_t got = 0;
    net::async_read(s, net::buffer(&byte, 1), [&](boost::system::error_code ec, std::size_t n) {
      ended = ec;
      got = n;
    });
    io.restart();
    io.run_for(10s);
    if (!ended) {
      s.close();
      io.restart();
      io.run();
      return false;
    }
    return got == 0 && *ended == net::error::eof;
  }

  // Whether a page asked for on `s`, a connection the server kept, is served.
  bool answered(tcp::socket& s) {
    http::request<http::empty_body> request{http::verb::get, "/tally/1", 11};
    request.set(http::field::host, host_);
    boost::system::error_code ec;
    http::write(s, request, ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    if (!ec) http::read(s, buffer, response, ec);
    return !ec && response.result() == http::status::ok;
  }

  test::TempDir dir_;
  std::filesystem::path root_;
  std::mutex pages_lock_;
  std::condition_variable pages_changed_;
  std::unique_ptr<CrewServer> server_;
  std::string host_;
  std::string cookie_;
};

TEST_F(CrewServerTest, ServesTheCrewsPagesWithTheCodeAndNothingElse) {
  start({.access_code = CODE});
  const std::string port = std::to_string(server_->port());
  const std::string own_origin = "http://" + host_;
  const std::string own_name = net::ip::host_name() + ":" + port;
  const struct {
    const char* name;
    test::WebRequest request;
    http::status status;
    const char* body;  // checked when not null
  } cases[] = {
      {"picker_with_code", {.target = "/?code=" + CODE}, http::status::ok, "picker"},
      {"tally_page_with_code", {.target = "/tally/3?code=" + CODE}, http::status::ok, "tally page"},
      {"highest_input", {.target = "/tally/1000", .cookie = cookie_}, http::status::ok, nullptr},
      {"file_by_cookie", {.target = "/crew.js", .cookie = cookie_}, http::status::ok, nullptr},
      {"no_code", {.target = "/"}, http::status::forbidden, nullptr},
      {"wrong_code", {.target = "/tally/3?code=crew43"}, http::status::forbidden, nullptr},
      {"code_prefix", {.target = "/?code=crew4"}, http::status::forbidden, nullptr},
      {"cookie_of_another_port",
       {.target = "/", .cookie = "vantrel-crew-1=" + CODE},
       http::status::forbidden,
       nullptr},
      {"no_input_0", {.target = "/tally/0", .cookie = cookie_}, http::status::not_found, nullptr},
      {"no_input_past_the_highest",
       {.target = "/tally/1001", .cookie = cookie_},
       http::status::not_found,
       nullptr},
      {"no_input_of_letters",
       {.target = "/tally/3x", .cookie = cookie_},
       http::status::not_found,
       nullptr},
      {"outside_the_folder",
       {.target = "/../secret.txt", .cookie = cookie_},
       http::status::not_found,
       nullptr},
      {"escaped_outside",
       {.target = "/%2e%2e/secret.txt", .cookie = cookie_},
       http::status::not_found,
       nullptr},
      {"post",
       {.method = http::verb::post, .target = "/", .cookie = cookie_},
       http::status::method_not_allowed,
       nullptr},
      {"live_without_upgrade",
       {.target = "/live", .cookie = cookie_},
       http::status::bad_request,
       nullptr},
      {"live_from_another_site",
       {.target = "/live", .cookie = cookie_, .origin = "http://evil.example", .upgrade = true},
       http::status::forbidden,
       nullptr},
      {"live_without_code",
       {.target = "/live", .origin = own_origin, .upgrade = true},
       http::status::forbidden,
       nullptr},
      // Any address of the computer's, or its own name, reaches the pages;
      // a site's name made to point at it does not, socket included.
      {"by_localhost",
       {.target = "/?code=" + CODE, .host = "localhost:" + port},
       http::status::ok,
       "picker"},
      {"by_the_computers_name",
       {.target = "/?code=" + CODE, .host = own_name},
       http::status::ok,
       "picker"},
      {"by_another_sites_name",
       {.target = "/?code=" + CODE, .host = "tally.example:" + port},
       http::status::forbidden,
       nullptr},
      {"by_another_port",
       {.target = "/?code=" + CODE, .host = "127.0.0.1:1"},
       http::status::forbidden,
       nullptr},
      {"live_by_another_sites_name",
       {.target = "/live",
        .host = "tally.example:" + port,
        .cookie = cookie_,
        .origin = "http://tally.example:" + port,
        .upgrade = true},
       http::status::forbidden,
       nullptr},
  };
  for (const auto& c : cases) {
    const auto response = get(c.request);
    EXPECT_EQ(response.result(), c.status) << c.name;
    if (c.body) {
      EXPECT_EQ(response.body(), c.body) << c.name;
    }
    if (c.status == http::status::ok) {
      // The socket by the name the page came by, for browsers that do not take 'self' for it.
      const std::string host = c.request.host.empty() ? host_ : c.request.host;
      EXPECT_NE(std::string(response["Content-Security-Policy"])
                    .find("connect-src 'self' ws://" + host + ";"),
                std::string::npos)
          << c.name << ": " << response["Content-Security-Policy"];
    }
  }
  // The code in the address becomes a cookie, so the page's own files need none.
  const auto first = get({.target = "/?code=" + CODE});
  EXPECT_EQ(std::string(first[http::field::set_cookie]).substr(0, cookie_.size() + 1),
            cookie_ + ";");
}

TEST_F(CrewServerTest, WithoutACodeAnyoneMayLook) {
  start({});
  const auto response = get({.target = "/tally/2"});
  EXPECT_EQ(response.result(), http::status::ok);
  EXPECT_EQ(response.body(), "tally page");
  EXPECT_EQ(response.count(http::field::set_cookie), 0u);
}

TEST_F(CrewServerTest, APageHearsTheStateAtOnceAndEachChange) {
  start({.access_code = CODE});
  server_->show(R"({"linked":true,"tally":"12"})");
  test::WebSocketClient phone(server_->port(), "/live?code=" + CODE, "");
  EXPECT_EQ(phone.read(), R"({"linked":true,"tally":"12"})");
  server_->show(R"({"linked":true,"tally":"21"})");
  EXPECT_EQ(phone.read(), R"({"linked":true,"tally":"21"})");
  EXPECT_TRUE(pages_become(1));
}

TEST_F(CrewServerTest, APageIsSentTheStateAgainWhenNothingChanges) {
  start({.heartbeat = 50ms});
  server_->show(R"({"linked":false})");
  test::WebSocketClient phone(server_->port(), "/live", "");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(phone.read(), R"({"linked":false})");
}

TEST_F(CrewServerTest, AClientThatSendsAnythingIsClosedAndReachesNothing) {
  start({.access_code = CODE});
  const auto policy = static_cast<int>(websocket::close_code::policy_error);
  const struct {
    std::string message;
    int code;
  } cases[] = {
      {R"({"call":1,"op":"quit","args":[]})", policy},
      {R"({"call":2,"op":"connect","args":["vMix","127.0.0.2"]})", policy},
      {"not json", policy},
      // Past what any client could have to say: never read whole.
      {std::string(513, 'x'), static_cast<int>(websocket::close_code::too_big)},
  };
  for (const auto& c : cases) {
    test::WebSocketClient phone(server_->port(), "/live", cookie_);
    phone.read();
    phone.send(c.message);
    EXPECT_EQ(phone.closed_with(), c.code) << c.message.substr(0, 40);
  }
  EXPECT_TRUE(pages_become(0));
}

// A page that reads nothing more is let go by either limit on its own: one
// that takes no state, and one that answers no ping. Each case sets the
// other limit out of reach.
TEST_F(CrewServerTest, APageThatStopsReadingIsLetGo) {
  const struct {
    const char* name;
    CrewServerSettings settings;
    std::size_t state_size;  // of the state shown once it has stopped reading
  } cases[] = {
      // More than a socket's buffers hold, so its writing waits.
      {"taking_no_state", {.stall_limit = 300ms, .ping_limit = 1h, .heartbeat = 1h}, 32u << 20},
      {"answering_no_ping", {.stall_limit = 1h, .ping_limit = 400ms, .heartbeat = 1h}, 0},
  };
  for (const auto& c : cases) {
    start(c.settings);
    test::WebSocketClient phone(server_->port(), "/live", "");
    phone.read();
    ASSERT_TRUE(pages_become(1)) << c.name;
    if (c.state_size > 0) server_->show(std::string(c.state_size, 'a'));
    EXPECT_TRUE(pages_become(0)) << c.name;
    server_.reset();
  }
}

TEST_F(CrewServerTest, AConnectionThatAsksNothingIsClosed) {
  start({.idle_limit = 200ms});
  net::io_context io;
  tcp::socket silent = connection(io);
  tcp::socket asking = connection(io);
  EXPECT_TRUE(answered(asking));
  EXPECT_TRUE(closed_unanswered(io, silent));
}

TEST_F(CrewServerTest, NoAddressTakesMoreThanItsShareAndTheTotalIsBounded) {
  start({});
  net::io_context io;
  std::vector<tcp::socket> held;
  for (std::size_t i = 0; i < CrewServer::MAX_CONNECTIONS_PER_ADDRESS; ++i)
    held.push_back(connection(io, "127.0.0.1"));
  tcp::socket one_more = connection(io, "127.0.0.1");
  EXPECT_TRUE(closed_unanswered(io, one_more));
  // Those it took are served.
  EXPECT_TRUE(answered(held.front()));
  // Another address still gets in, until every place is taken.
  const std::size_t addresses =
      CrewServer::MAX_CONNECTIONS / CrewServer::MAX_CONNECTIONS_PER_ADDRESS;
  for (std::size_t a = 1; a < addresses; ++a) {
    for (std::size_t i = 0; i < CrewServer::MAX_CONNECTIONS_PER_ADDRESS; ++i)
      held.push_back(connection(io, "127.0.1." + std::to_string(a)));
  }
  // Taken in the order they came, so every place is held by now.
  tcp::socket past_the_total = connection(io, "127.0.2.1");
  EXPECT_TRUE(closed_unanswered(io, past_the_total));
  EXPECT_TRUE(answered(held.back()));
}

}  // namespace
}  // namespace vantrel
