// Cut to light with a browser page open: the relay of vantrel_relay_bench (a
// fake vMix writing a "TALLY OK" line to the last of 8 lights receiving its
// command) with the bridge's window the browser shell's page server, a page
// connected over its WebSocket, against the same server with no page, in
// alternate blocks of cuts. The page is this process's: it answers each
// notify frame with "done" at once, as the real page does once its handlers
// have run, and notes when each tally came, which gives the time from the
// vMix line to the page's tally frame.
//
// Cuts go further apart than the tally gap, so each cut's tally leaves for
// the page at once rather than after the cut has been timed.
// Everything runs on loopback.

// Asio with GCC 12 in C++20 uses std::exchange without including <utility>.
#include <utility>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/script_queue.h"
#include "light_timing.h"
#include "page_relay.h"
#include "platform/http_client.h"
#include "rows.h"
#include "stdout_capture.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using vantrel::Json;
using vantrel::bench::Figures;
using vantrel::bench::figures;
using vantrel::bench::last_arrival;

constexpr int ROUNDS = 200;  // cuts each way
constexpr int BLOCK = 10;    // cuts in a row with the page, then as many without
constexpr int LIGHTS = 8;
constexpr auto CUT_GAP = vantrel::ScriptQueue::TALLY_GAP + std::chrono::milliseconds(50);
// From a page's coming or going to the next cut: the server has taken it in.
constexpr auto SETTLE = std::chrono::milliseconds(50);
const char* const TALLIES[] = {"1", "2", "0"};  // every light changes at every cut

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The page's side of the bridge's WebSocket, on a thread of its own.
class PageClient {
 public:
  PageClient(std::uint16_t port, const std::string& cookie) {
    ws_.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
    const std::string host = "127.0.0.1:" + std::to_string(port);
    ws_.set_option(websocket::stream_base::decorator([cookie, host](websocket::request_type& r) {
      r.set(http::field::cookie, cookie);
      r.set(http::field::origin, "http://" + host);
    }));
    ws_.handshake(host, "/bridge");
    ws_.text(true);
    // The server reads a page's calls only once it has made that page the
    // live one: an answer says the notifications now come here.
    ws_.write(net::buffer(std::string(R"({"call":1,"op":"get_status","args":[]})")));
    for (;;) {
      beast::flat_buffer buffer;
      ws_.read(buffer);
      const Json m = Json::parse(beast::buffers_to_string(buffer.data()));
      if (m.contains("answer")) break;
      if (m.contains("notify")) {
        note(m["notify"], Clock::now());
        ws_.write(net::buffer(DONE));
      }
    }
    read();
    runner_ = std::thread([this] { io_.run(); });
  }

  // Closes the socket as a page whose tab closes does.
  ~PageClient() {
    net::post(io_, [this] {
      closing_ = true;
      if (!writing_) close();
    });
    runner_.join();
  }

  // When the notify frame with tally `tally` came, the first after `after`.
  Clock::time_point wait_for_tally(const std::string& tally, Clock::time_point after) {
    std::unique_lock lock(lock_);
    Clock::time_point at{};
    const bool came = changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      const auto it = std::find_if(tallies_.begin(), tallies_.end(), [&](const auto& t) {
        return t.second >= after && t.first == tally;
      });
      if (it == tallies_.end()) return false;
      at = it->second;
      return true;
    });
    if (!came) throw std::runtime_error("no tally frame " + tally + " within 10 s");
    return at;
  }

 private:
  static inline const std::string DONE = R"({"done":true})";

  void read() {
    ws_.async_read(in_, [this](beast::error_code ec, std::size_t) {
      if (ec) return;  // closed
      const auto at = Clock::now();
      const Json m = Json::parse(beast::buffers_to_string(in_.data()), nullptr, false);
      in_.consume(in_.size());
      if (!m.is_object() || !m.contains("notify")) return read();
      note(m["notify"], at);
      writing_ = true;
      ws_.async_write(net::buffer(DONE), [this](beast::error_code ec, std::size_t) {
        writing_ = false;
        if (ec) return;
        if (closing_) return close();
        read();
      });
    });
  }

  void close() {
    ws_.async_close(websocket::close_code::normal, [](beast::error_code) {});
  }

  void note(const Json& list, Clock::time_point at) {
    {
      std::lock_guard lock(lock_);
      for (const Json& n : list) {
        const auto args = n.find("args");
        if (n.value("name", "") == "onTallyUpdate" && args != n.end() && args->is_array() &&
            !args->empty() && args->front().is_string())
          tallies_.emplace_back(args->front().get<std::string>(), at);
      }
    }
    changed_.notify_all();
  }

  net::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  beast::flat_buffer in_;
  bool writing_ = false, closing_ = false;  // on the client's thread
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Clock::time_point>> tallies_;
  std::thread runner_;
};

struct Result {
  Figures with_page, without, to_frame;
};

Result run() {
  vantrel::bench::PageRelay relay(LIGHTS);
  auto& lights = relay.lights;
  auto& vmix = relay.vmix;

  std::vector<double> with_page, without, to_frame;
  std::unique_ptr<PageClient> page;
  std::size_t received = 0;
  auto next_cut = Clock::now();
  for (int round = 0; round < 2 * ROUNDS; ++round) {
    const bool open = round / BLOCK % 2 == 0;
    if (open != (page != nullptr)) {
      if (open) {
        page = std::make_unique<PageClient>(relay.server.port(), relay.cookie());
      } else {
        page.reset();
      }
      next_cut = std::max(next_cut, Clock::now() + SETTLE);
    }
    std::this_thread::sleep_until(next_cut);
    const std::string tally = TALLIES[round % 3];
    const auto start = Clock::now();
    next_cut = start + CUT_GAP;
    vmix.set_tally(tally);
    const auto end = last_arrival(lights, ++received);
    (open ? with_page : without).push_back(ms_between(start, end));
    if (open) to_frame.push_back(ms_between(start, page->wait_for_tally(tally, start)));
  }
  page.reset();
  return {figures(with_page), figures(without), figures(to_frame)};
}

}  // namespace

int main(int argc, char** argv) {
  const bool rows = vantrel::bench::rows_wanted(argc, argv);
  vantrel::http_global_init();
  Result r{};
  {
    // The relay's diagnostic lines go nowhere (their writes still count).
    const vantrel::test::StdoutRedirect quiet;
    r = run();
  }
  if (rows) {
    vantrel::bench::print_row(
        "relay: cut to last light, 8 lights, browser page open (floor: none), ms", 3,
        r.with_page.median_ms, r.with_page.p99_ms, r.without.median_ms);
    vantrel::bench::print_row("relay: vMix line to the browser page's tally frame, ms", 3,
                              r.to_frame.median_ms, r.to_frame.p99_ms, std::nullopt);
    return 0;
  }
  const auto gap_ms = std::chrono::duration_cast<std::chrono::milliseconds>(CUT_GAP).count();
  std::printf(
      "cut to last of %d lights, the page server as the window, %d cuts each way in blocks of "
      "%d, %lld ms apart, loopback; times in ms\n",
      LIGHTS, ROUNDS, BLOCK, static_cast<long long>(gap_ms));
  std::printf("%-38s  %8s  %8s\n", "", "median", "p99");
  std::printf("%-38s  %8.3f  %8.3f\n", "page open", r.with_page.median_ms, r.with_page.p99_ms);
  std::printf("%-38s  %8.3f  %8.3f\n", "no page (floor)", r.without.median_ms, r.without.p99_ms);
  std::printf("%-38s  %8.2f\n", "ratio", r.with_page.median_ms / r.without.median_ms);
  std::printf("%-38s  %8.3f  %8.3f\n", "vMix line to the page's tally frame", r.to_frame.median_ms,
              r.to_frame.p99_ms);
}
