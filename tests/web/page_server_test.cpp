// Asio with GCC 12 in C++20 uses std::exchange without including <utility>.
#include <utility>

#include "web/page_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "locale_env.h"
#include "web_client.h"

namespace vantrel {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

const std::string TOKEN = "0123456789abcdef0123456789abcdef";

// A page server on loopback over a folder of its own, its calls answered
// by `on_call` (which sees the server, to notify from inside a call).
class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    root_ = fs::path(dir_.path()) / "frontend";
    fs::create_directories(root_);
    std::ofstream(root_ / "index.html") << "<!doctype html><title>Vantrel</title>";
    std::ofstream(root_ / "app.js") << "'use strict';";
    std::ofstream(fs::path(dir_.path()) / "secret.txt") << "not the page's";
    server_ = std::make_unique<PageServer>(
        PageServerSettings{.listen_address = "127.0.0.1",
                           .port = 0,
                           .host_names = {"127.0.0.1", "localhost"},
                           .root = root_,
                           .token = TOKEN,
                           .policy = PAGE_POLICY},
        [this](const std::string& op, const std::string& args) { return on_call(op, args); },
        [this] { quits_ += 1; });
    host_ = "127.0.0.1:" + std::to_string(server_->port());
    cookie_ = "vantrel-" + std::to_string(server_->port()) + "=" + TOKEN;
  }

  virtual std::string on_call(const std::string& op, const std::string& args) {
    if (op == "notify_first") server_->notify({"onStatusUpdate", Json::array({"before"})}, {});
    if (op == "quit") server_->quit();
    return Json{{"success", true}, {"op", op}, {"args", Json::parse(args)}}.dump();
  }

  struct Request {
    http::verb method = http::verb::get;
    std::string target = "/";
    std::string host = "";    // the server's own when empty
    std::string cookie = "";  // the page's when empty; "-" for none
    std::string origin = "";
    bool upgrade = false;
  };

  http::response<http::string_body> get(Request r) {
    return test::web_request(server_->port(), {.method = r.method,
                                               .target = r.target,
                                               .host = r.host.empty() ? host_ : r.host,
                                               .cookie = r.cookie == "-"    ? ""
                                                         : r.cookie.empty() ? cookie_
                                                                            : r.cookie,
                                               .origin = r.origin,
                                               .upgrade = r.upgrade});
  }

  // The page's side of the WebSocket.
  struct Page : test::WebSocketClient {
    Page(std::uint16_t port, const std::string& cookie)
        : WebSocketClient(port, "/bridge", cookie) {}
    void call(int id, const std::string& op) {
      send(Json{{"call", id}, {"op", op}, {"args", Json::array({id})}}.dump());
    }
    Json read() { return Json::parse(WebSocketClient::read()); }
  };

  Page page() { return Page(server_->port(), cookie_); }

  test::TempDir dir_;
  std::filesystem::path root_;
  std::unique_ptr<PageServer> server_;
  std::string host_, cookie_;
  std::atomic<int> quits_{0};
};

TEST_F(PageServerTest, ServesThePagesFilesToItsOwnPageAndRefusesTheRest) {
  const std::string own_origin = "http://" + host_;
  const struct {
    const char* name;
    Request request;
    http::status status;
  } cases[] = {
      {"the_page", {}, http::status::ok},
      {"a_file", {.target = "/app.js"}, http::status::ok},
      {"head", {.method = http::verb::head, .target = "/app.js"}, http::status::ok},
      {"same_origin_fetch", {.target = "/app.js", .origin = own_origin}, http::status::ok},
      {"first_load_with_the_token",
       {.target = "/?token=" + TOKEN, .cookie = "-"},
       http::status::see_other},
      {"no_token", {.cookie = "-"}, http::status::forbidden},
      {"wrong_token", {.cookie = "vantrel-1=" + TOKEN}, http::status::forbidden},
      {"wrong_token_in_query", {.target = "/?token=0", .cookie = "-"}, http::status::forbidden},
      {"a_rebound_host_name",
       {.host = "attacker.example:" + std::to_string(server_->port())},
       http::status::forbidden},
      {"a_foreign_origin",
       {.target = "/app.js", .origin = "http://attacker.example"},
       http::status::forbidden},
      {"outside_the_folder", {.target = "/../secret.txt"}, http::status::not_found},
      {"outside_the_folder_encoded", {.target = "/%2e%2e/secret.txt"}, http::status::not_found},
      {"a_kind_the_page_has_not", {.target = "/index.txt"}, http::status::not_found},
      {"a_post", {.method = http::verb::post}, http::status::method_not_allowed},
      {"the_bridge_without_upgrade",
       {.target = "/bridge", .origin = own_origin},
       http::status::bad_request},
      {"the_bridge_without_origin",
       {.target = "/bridge", .upgrade = true},
       http::status::bad_request},
      {"the_bridge_from_a_foreign_origin",
       {.target = "/bridge", .origin = "http://attacker.example", .upgrade = true},
       http::status::forbidden},
      {"the_bridge_without_token",
       {.target = "/bridge", .cookie = "-", .origin = own_origin, .upgrade = true},
       http::status::forbidden},
      {"the_bridge",
       {.target = "/bridge", .origin = own_origin, .upgrade = true},
       http::status::switching_protocols},
  };
  for (const auto& c : cases) {
    const auto response = get(c.request);
    EXPECT_EQ(response.result(), c.status) << c.name;
    if (c.status != http::status::ok) {
      EXPECT_EQ(response.body().find("not the page's"), std::string::npos) << c.name;
      continue;
    }
    EXPECT_EQ(response[http::field::content_type], c.request.target == "/"
                                                       ? "text/html; charset=utf-8"
                                                       : "text/javascript; charset=utf-8")
        << c.name;
    EXPECT_EQ(response["Content-Security-Policy"], PAGE_POLICY) << c.name;
  }
}

TEST_F(PageServerTest, TheFirstLoadKeepsTheTokenInACookieAndDropsItFromTheAddress) {
  const auto response = get({.target = "/?token=" + TOKEN, .cookie = "-"});
  ASSERT_EQ(response.result(), http::status::see_other);
  EXPECT_EQ(response[http::field::location], "/");
  const std::string cookie(response[http::field::set_cookie]);
  EXPECT_EQ(cookie, cookie_ + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(get({.cookie = cookie.substr(0, cookie.find(';'))}).result(), http::status::ok);
}

TEST_F(PageServerTest, AnAnswerComesAfterThePageHasRunTheNotificationsRaisedBeforeIt) {
  Page p = page();
  p.call(1, "notify_first");
  EXPECT_EQ(p.read(), Json::parse(R"({"notify":[{"name":"onStatusUpdate","args":["before"]}]})"));
  p.send(R"({"done":true})");
  const Json answer = p.read();
  EXPECT_EQ(answer["answer"], 1);
  EXPECT_EQ(answer["result"]["op"], "notify_first");
  EXPECT_EQ(answer["result"]["args"], Json::array({1}));

  server_->notify({"onConnected"}, {});
  server_->notify({"onDisconnected"}, {});
  EXPECT_EQ(p.read(), Json::parse(R"({"notify":[{"name":"onConnected","args":[]}]})"));
  // The next waits until the page says it has run the last: a page that
  // falls behind keeps no growing queue in its socket. (A wrong server
  // would have sent it by now; a slow one passes, never fails, this check.)
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(p.ws.next_layer().available(), 0u);
  p.send(R"({"done":true})");
  EXPECT_EQ(p.read(), Json::parse(R"({"notify":[{"name":"onDisconnected","args":[]}]})"));
}

TEST_F(PageServerTest, WhatIsNotACallIsAnsweredWithAFailureAndThePageGoesOn) {
  Page p = page();
  const std::string large(PageServer::MAX_MESSAGE + 1, ' ');
  const struct {
    const char* name;
    std::string message;
    bool binary = false;
  } cases[] = {
      {"not_json", "{not json"},
      {"not_a_record", "[1,2]"},
      {"no_call_number", R"({"op":"get_state"})"},
      {"a_negative_call_number", R"({"call":-1,"op":"get_state"})"},
      {"no_operation", R"({"call":2})"},
      {"binary", "{}", true},
      {"too_large", large},
  };
  for (const auto& c : cases) {
    p.ws.binary(c.binary);
    p.send(c.message);
    p.ws.text(true);
    const Json answer = p.read();
    EXPECT_TRUE(answer["answer"].is_null()) << c.name;
    EXPECT_EQ(answer["result"]["success"], false) << c.name;
    EXPECT_TRUE(answer["result"]["error"].is_string()) << c.name;
  }
  p.call(7, "get_state");
  EXPECT_EQ(p.read()["answer"], 7);
}

TEST_F(PageServerTest, TheNewestPageTakesOverAndTheOneBeforeIsToldSo) {
  Page first = page();
  first.call(1, "get_state");
  ASSERT_EQ(first.read()["answer"], 1);
  Page second = page();
  EXPECT_EQ(first.closed_with(), PageServer::CLOSE_REPLACED);
  server_->notify({"onConnected"}, {});
  EXPECT_EQ(second.read()["notify"][0]["name"], "onConnected");
}

TEST_F(PageServerTest, APageThatStopsReadingHoldsUpNeitherNotificationsNorTheNextPage) {
  Page stalled = page();
  // Never taken: the page neither reads nor says it has run them.
  auto told = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20000; ++i)
      server_->notify({"onTallyUpdate", Json::array({std::string(64, '1')})}, Delivery::newest);
  });
  ASSERT_EQ(told.wait_for(10s), std::future_status::ready);
  Page next = page();
  next.call(3, "get_state");
  EXPECT_EQ(next.read()["answer"], 3);
}

TEST_F(PageServerTest, QuittingIsHandedToTheProgramAndThePageHearsVantrelHasEnded) {
  Page p = page();
  p.call(1, "quit");
  EXPECT_EQ(p.read()["answer"], 1);
  EXPECT_EQ(quits_, 1);
  auto closed = std::async(std::launch::async, [&] { return p.closed_with(); });
  server_->say_ended(5s);
  EXPECT_EQ(closed.get(), PageServer::CLOSE_ENDED);
}

}  // namespace
}  // namespace vantrel
