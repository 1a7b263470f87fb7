// Cut to light with the crew's tally pages on: the relay of
// vantrel_relay_page_bench (a fake vMix writing a "TALLY OK" line to the last
// of 8 lights receiving its command, the browser shell's page server as the
// bridge's window, no operator page) with the crew pages' server running, 50
// phones' sockets to /live connected, against the same server with none, in
// alternate blocks of cuts; and the time from the vMix line to the 50th page
// having the new state.
//
// The phones are this process's: one thread reads all 50 sockets, each from a
// loopback address of its own as phones on a network come (the server takes
// only a few sockets from one address), and reads each state record as the
// page does, whole, for its tally. Their reading shares the machine with the
// relay, where real phones would not.
//
// With --peers it is instead the fake vMix and lights of bench/crew_latency.mjs
// (see serve_peers). Everything runs on loopback.

// Asio with GCC 12 in C++20 uses std::exchange without including <utility>.
#include <utility>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/app.h"
#include "bridge/script_queue.h"
#include "fake_light.h"
#include "fake_vmix.h"
#include "light_timing.h"
#include "page_relay.h"
#include "platform/http_client.h"
#include "platform/startup.h"
#include "rows.h"
#include "stdout_capture.h"
#include "web/page_server.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using vantrel::Json;
using vantrel::bench::Figures;
using vantrel::bench::figures;
using vantrel::bench::last_arrival;
using namespace std::chrono_literals;

constexpr int ROUNDS = 200;  // cuts each way
constexpr int BLOCK = 10;    // cuts in a row with the pages, then as many without
constexpr int LIGHTS = 8;
constexpr int PAGES = 50;
// As the relay with the operator's page is timed, so the two compare.
constexpr auto CUT_GAP = vantrel::ScriptQueue::TALLY_GAP + 50ms;
// From the pages' coming or going to the next cut: their notices to the
// bridge's window have gone.
constexpr auto SETTLE = 50ms;
// An eight-input switcher whose input 1, where every light is, goes to
// program, preview and off in turn: every light and every page's record
// change at every cut.
const char* const TALLIES[] = {"12000000", "21000000", "00120000"};

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The crew pages the bridge's outputs report connected.
std::size_t crew_pages(vantrel::Api& api) {
  return api.get_outputs()["crew_pages"].value("pages", std::size_t{0});
}

void wait_for_crew_pages(vantrel::Api& api, std::size_t count) {
  const auto until = Clock::now() + 10s;
  while (crew_pages(api) != count) {
    if (Clock::now() > until)
      throw std::runtime_error("the crew server did not count " + std::to_string(count) +
                               " pages within 10 s");
    std::this_thread::sleep_for(10ms);
  }
}

// The phones' pages: `count` sockets to /live, read on a thread of their own.
class CrewPages {
 public:
  CrewPages(std::uint16_t port, int count) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < count; ++i) {
      auto& page = *pages_.emplace_back(std::make_unique<Page>(io_));
      auto& socket = page.ws.next_layer();
      socket.open(tcp::v4());
      socket.bind({net::ip::make_address("127.0.2." + std::to_string(i + 1)), 0});
      socket.connect({net::ip::make_address("127.0.0.1"), port});
      // Bounds the closing handshake too, so a server that never answers
      // it fails the run rather than hangs it.
      page.ws.set_option(
          websocket::stream_base::timeout{10s, websocket::stream_base::none(), false});
      page.ws.set_option(websocket::stream_base::decorator([host](websocket::request_type& r) {
        r.set(beast::http::field::origin, "http://" + host);
      }));
      page.ws.handshake(host, "/live");
      // The state comes at once, and the server offers every later one to a
      // page from then on.
      beast::flat_buffer first;
      page.ws.read(first);
    }
    for (auto& page : pages_)
      read(*page);
    runner_ = std::thread([this] { io_.run(); });
  }

  // Closes every socket, as a phone's page closing does.
  ~CrewPages() {
    net::post(io_, [this] {
      for (auto& page : pages_)
        page->ws.async_close(websocket::close_code::going_away, [](beast::error_code) {});
    });
    runner_.join();
  }

  // The next state to wait for: set before the cut that makes it.
  void expect(const std::string& tally) {
    std::lock_guard lock(lock_);
    expected_ = tally;
    ++round_;
    reached_ = 0;
    last_ = {};
  }

  // When the last page had the expected tally.
  Clock::time_point wait_for_all() {
    std::unique_lock lock(lock_);
    if (!changed_.wait_for(lock, 10s, [this] { return reached_ == pages_.size(); }))
      throw std::runtime_error("the crew pages did not all have tally " + expected_ +
                               " within 10 s");
    return last_;
  }

 private:
  struct Page {
    explicit Page(net::io_context& io) : ws(io) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer in;
    std::uint64_t round_seen = 0;  // guarded by CrewPages::lock_
  };

  void read(Page& page) {
    page.ws.async_read(page.in, [this, &page](beast::error_code ec, std::size_t) {
      if (ec) return;  // closed
      const auto at = Clock::now();
      // A phone reads the whole record; the tally is what it draws.
      const Json state = Json::parse(beast::buffers_to_string(page.in.data()), nullptr, false);
      page.in.consume(page.in.size());
      if (const auto tally = state.is_object() ? state.find("tally") : state.end();
          tally != state.end() && tally->is_string())
        note(page, tally->get_ref<const std::string&>(), at);
      read(page);
    });
  }

  // The server sends the state again every few seconds: only the first
  // record of the expected tally counts.
  void note(Page& page, const std::string& tally, Clock::time_point at) {
    {
      std::lock_guard lock(lock_);
      if (page.round_seen == round_ || tally != expected_) return;
      page.round_seen = round_;
      last_ = std::max(last_, at);
      if (++reached_ < pages_.size()) return;
    }
    changed_.notify_all();
  }

  net::io_context io_;
  std::vector<std::unique_ptr<Page>> pages_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string expected_;
  std::uint64_t round_ = 0;
  std::size_t reached_ = 0;
  Clock::time_point last_{};
  std::thread runner_;
};

struct Result {
  Figures with_pages, without, to_pages;
};

Result run() {
  vantrel::bench::PageRelay relay(LIGHTS);
  auto& lights = relay.lights;
  auto& vmix = relay.vmix;
  auto& api = relay.api;
  const Json started = api->set_crew_pages({{"enabled", true}, {"bind_address", "127.0.0.1"}});
  if (!started.value("success", false))
    throw std::runtime_error("crew pages: " + started.value("error", std::string()));
  const auto crew_port = api->get_outputs()["crew_pages"].value("port", std::uint16_t{0});

  std::vector<double> with_pages, without, to_pages;
  std::unique_ptr<CrewPages> pages;
  std::size_t received = 0;
  auto next_cut = Clock::now();
  for (int round = 0; round < 2 * ROUNDS; ++round) {
    const bool open = round / BLOCK % 2 == 0;
    if (open != (pages != nullptr)) {
      if (open) {
        pages = std::make_unique<CrewPages>(crew_port, PAGES);
      } else {
        pages.reset();
      }
      wait_for_crew_pages(*api, open ? PAGES : 0);
      next_cut = std::max(next_cut, Clock::now() + SETTLE);
    }
    std::this_thread::sleep_until(next_cut);
    const std::string tally = TALLIES[round % 3];
    if (open) pages->expect(tally);
    const auto start = Clock::now();
    next_cut = start + CUT_GAP;
    vmix.set_tally(tally);
    const auto end = last_arrival(lights, ++received);
    (open ? with_pages : without).push_back(ms_between(start, end));
    if (open) to_pages.push_back(ms_between(start, pages->wait_for_all()));
  }
  pages.reset();
  api->set_crew_pages({{"enabled", false}});
  return {figures(with_pages), figures(without), figures(to_pages)};
}

// The fake vMix and lights of bench/crew_latency.mjs, which needs each cut's
// lights on the wall clock its page stamps with. Prints their addresses as
// one JSON line ({"vmix": ..., "lights": [...]}, as vantrel_page_peers does),
// then takes one command a line on standard input:
//   tally <string>  the vMix shows this tally; answers with the wall-clock
//                   time, in microseconds since 1970, just before its line
//                   went to the link
//   lights          once every light has had a request since the last
//                   tally, the wall-clock time in microseconds at which the
//                   last of those first requests came; "none" when one has
//                   not within 10 s
int serve_peers() {
  vantrel::peers::FakeVmix vmix;
  std::vector<std::unique_ptr<vantrel::peers::FakeLight>> lights;
  Json addresses = {{"vmix", vmix.address()}, {"lights", Json::array()}};
  for (int i = 0; i < LIGHTS; ++i) {
    lights.push_back(std::make_unique<vantrel::peers::FakeLight>());
    addresses["lights"].push_back(lights.back()->address());
  }
  std::cout << addresses.dump() << std::endl;

  const auto wall_us = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  };
  std::vector<std::size_t> marks(lights.size(), 0);  // each light's requests before the tally
  for (std::string line; std::getline(std::cin, line);) {
    if (line.starts_with("tally ")) {
      for (std::size_t i = 0; i < lights.size(); ++i)
        marks[i] = lights[i]->requests().size();
      const auto at = std::chrono::system_clock::now();
      vmix.set_tally(line.substr(6));
      std::cout << wall_us(at) << std::endl;
    } else if (line == "lights") {
      // The light commanded last first, as last_arrival does: asleep until
      // the cut is through.
      Clock::time_point last{};
      bool all = true;
      for (std::size_t i = lights.size(); i-- > 0 && all;) {
        all = lights[i]->wait_for_requests(marks[i] + 1);
        if (all) last = std::max(last, lights[i]->requests()[marks[i]].at);
      }
      const auto wall =
          std::chrono::system_clock::now() -
          std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - last);
      std::cout << (all ? std::to_string(wall_us(wall)) : "none") << std::endl;
    } else {
      std::cout << "unknown command: " << line << std::endl;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--peers") return serve_peers();
  const bool rows = vantrel::bench::rows_wanted(argc, argv);
  vantrel::http_global_init();
  Result r{};
  {
    // The relay's diagnostic lines go nowhere (their writes still count).
    const vantrel::test::StdoutRedirect quiet;
    r = run();
  }
  if (rows) {
    vantrel::bench::print_row("relay: cut to last light, 8 lights, " + std::to_string(PAGES) +
                                  " crew pages open (floor: none), ms",
                              3, r.with_pages.median_ms, r.with_pages.p99_ms, r.without.median_ms);
    vantrel::bench::print_row(
        "crew pages: vMix line to the " + std::to_string(PAGES) + "th page's state, ms", 3,
        r.to_pages.median_ms, r.to_pages.p99_ms, std::nullopt);
    return 0;
  }
  const auto gap_ms = std::chrono::duration_cast<std::chrono::milliseconds>(CUT_GAP).count();
  std::printf(
      "cut to last of %d lights, crew pages on, %d pages open or none, %d cuts each way in "
      "blocks of %d, %lld ms apart, loopback; times in ms\n",
      LIGHTS, PAGES, ROUNDS, BLOCK, static_cast<long long>(gap_ms));
  std::printf("%-38s  %8s  %8s\n", "", "median", "p99");
  std::printf("%-38s  %8.3f  %8.3f\n", (std::to_string(PAGES) + " pages open").c_str(),
              r.with_pages.median_ms, r.with_pages.p99_ms);
  std::printf("%-38s  %8.3f  %8.3f\n", "no page (floor)", r.without.median_ms, r.without.p99_ms);
  std::printf("%-38s  %8.2f\n", "ratio", r.with_pages.median_ms / r.without.median_ms);
  std::printf("%-38s  %8.3f  %8.3f\n",
              ("vMix line to the " + std::to_string(PAGES) + "th page's state").c_str(),
              r.to_pages.median_ms, r.to_pages.p99_ms);
}
