// Switcher to outputs: the time from a fake vMix writing a tally line to a TSL
// v5.0 packet reaching a display over UDP and over TCP, and to its "TALLY OK"
// line reaching a vMix
// tally client that follows Vantrel, through the whole relay; and the relay
// to the last of 8 lights with both outputs at work (the TSL output on, the
// client subscribed), against the same with neither, in alternate rounds.
// Each round's switch settles before its cut, so what is timed is the
// outputs' cost to the relay and not the switch's. Everything runs on
// loopback.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/app.h"
#include "fake_light.h"
#include "fake_tcp_server.h"
#include "fake_vmix.h"
#include "light_timing.h"
#include "outputs/tsl.h"
#include "outputs/vmix_tally_server.h"
#include "platform/tcp_socket.h"
#include "rows.h"
#include "stdout_capture.h"
#include "udp_receiver.h"

namespace {

using Clock = std::chrono::steady_clock;
using vantrel::Json;
using vantrel::bench::Figures;
using vantrel::bench::figures;
using vantrel::bench::last_arrival;

constexpr int ROUNDS = 300;
constexpr int LIGHTS = 8;
const char* const TALLIES[] = {"1", "2", "0"};  // every light changes at every cut

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A vMix tally client: notes each line and when it came.
class TallyClient {
 public:
  explicit TallyClient(std::uint16_t port) : socket_(std::make_shared<vantrel::TcpSocket>()) {
    socket_->connect("127.0.0.1", port, std::chrono::seconds(5));
    reader_ = std::thread([this] { read(); });
  }
  ~TallyClient() {
    socket_->close();
    reader_.join();
  }
  // Subscribes or unsubscribes, and waits for the answer.
  void subscribe(bool on) {
    const auto start = Clock::now();
    socket_->send_all(on ? "SUBSCRIBE TALLY\r\n" : "UNSUBSCRIBE TALLY\r\n");
    wait_for(on ? "SUBSCRIBE OK TALLY Subscribed" : "UNSUBSCRIBE OK TALLY Unsubscribed", start);
  }
  // Waits for the line `line` to come after `after`; when it came.
  Clock::time_point wait_for(const std::string& line, Clock::time_point after) {
    std::unique_lock lock(mutex_);
    Clock::time_point at = Clock::now();
    changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      const auto it = std::find_if(lines_.begin(), lines_.end(), [&](const auto& l) {
        return l.second >= after && l.first == line;
      });
      if (it == lines_.end()) return false;
      at = it->second;
      return true;
    });
    return at;
  }

 private:
  void read() {
    std::string pending;
    char buffer[4096];
    try {
      for (;;) {
        const std::size_t n = socket_->receive(buffer, sizeof buffer);
        if (n == 0) return;
        const auto at = Clock::now();
        pending.append(buffer, n);
        for (std::size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
          {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(pending.substr(0, end), at);
          }
          changed_.notify_all();
          pending.erase(0, end + 2);
        }
      }
    } catch (const vantrel::SocketError&) {
    }
  }

  std::shared_ptr<vantrel::TcpSocket> socket_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Clock::time_point>> lines_;
  std::thread reader_;
};

// A TSL display over TCP: notes when each stretch of the stream arrived.
class TcpDisplay {
 public:
  TcpDisplay()
      : server_(0, {}, [this](auto&, std::string_view chunk) {
          std::lock_guard lock(mutex_);
          stream_.append(chunk);
          arrivals_.emplace_back(stream_.size(), Clock::now());
          changed_.notify_all();
        }) {}
  std::uint16_t port() const { return server_.port(); }
  const std::string& host() const { return server_.address(); }

  // Where the stream has got to.
  std::size_t mark() const {
    std::lock_guard lock(mutex_);
    return stream_.size();
  }
  // When `bytes` had arrived whole after `from`.
  Clock::time_point wait_for(const std::string& bytes, std::size_t from) {
    std::unique_lock lock(mutex_);
    Clock::time_point at = Clock::now();
    changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      const auto found = stream_.find(bytes, from);
      if (found == std::string::npos) return false;
      const auto whole = std::find_if(arrivals_.begin(), arrivals_.end(), [&](const auto& a) {
        return a.first >= found + bytes.size();
      });
      at = whole->second;
      return true;
    });
    return at;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string stream_;
  std::vector<std::pair<std::size_t, Clock::time_point>> arrivals_;
  vantrel::peers::FakeTcpServer server_;  // last: its threads use the members above
};

struct Result {
  Figures tsl, tsl_tcp, vmix_client, relay_on, relay_off;
};

Result run() {
  std::vector<std::unique_ptr<vantrel::peers::FakeLight>> lights;
  Json entries = Json::array();
  for (int i = 0; i < LIGHTS; ++i) {
    lights.push_back(std::make_unique<vantrel::peers::FakeLight>());
    entries.push_back({{"ip", lights.back()->address()}, {"input_num", "1"}});
  }
  vantrel::peers::FakeVmix vmix;
  vantrel::peers::UdpReceiver display;
  TcpDisplay tcp_display;
  auto api = std::make_shared<vantrel::Api>(std::make_shared<vantrel::WindowRef>());
  api->set_tally_lights(entries);
  const Json tsl_on = {{"destinations",
                        {{{"host", "127.0.0.1"},
                          {"port", display.port()},
                          {"version", "5.0"},
                          {"transport", "udp"}}}}};
  std::uint16_t server_port = 18199;
  while (api->set_vmix_tally_server({{"enabled", true},
                                     {"port", server_port},
                                     {"bind_address", "127.0.0.1"}})["success"] != true)
    ++server_port;
  TallyClient client(server_port);
  api->connect("vMix", vmix.address());
  vmix.wait_for_subscriptions();

  std::vector<double> tsl, tsl_tcp, vmix_client, relay_on, relay_off;
  std::size_t commands = 0;
  // When the datagram of `tally` that came after `start` arrived.
  const auto datagram_of = [&](const std::string& tally, Clock::time_point start) {
    const std::string packet = vantrel::tsl_v5_packets(tally, {}).at(0);
    const auto match = [&](const vantrel::peers::UdpReceiver::Datagram& d) {
      return d.at >= start && d.bytes == packet;
    };
    display.wait_for([&](const auto& got) { return std::any_of(got.begin(), got.end(), match); });
    const auto got = display.datagrams();
    const auto it = std::find_if(got.begin(), got.end(), match);
    return it == got.end() ? Clock::now() : it->at;
  };
  for (int round = 0; round < ROUNDS; ++round) {
    const bool outputs = round % 2 == 0;
    api->set_tsl_output(outputs ? tsl_on : Json::object());
    client.subscribe(outputs);
    // The TSL output sends the newest tally at once when turned on.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = Clock::now();
    vmix.set_tally(TALLIES[round % 3]);
    const auto lit = last_arrival(lights, ++commands);
    (outputs ? relay_on : relay_off).push_back(ms_between(start, lit));
    if (outputs) {
      const auto line = client.wait_for(
          "TALLY OK " + vantrel::VmixTallyServer::codes_of(TALLIES[round % 3]), start);
      tsl.push_back(ms_between(start, datagram_of(TALLIES[round % 3], start)));
      vmix_client.push_back(ms_between(start, line));
    }
  }

  // TSL over TCP on one link kept throughout, cuts as far apart as above:
  // each packet follows the last while a display may not yet have
  // acknowledged it.
  api->set_vmix_tally_server({{"enabled", false}});
  api->set_tsl_output({{"destinations",
                        {{{"host", tcp_display.host()},
                          {"port", tcp_display.port()},
                          {"version", "5.0"},
                          {"transport", "tcp"}}}}});
  for (int round = 0; round < ROUNDS / 2; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string tally = TALLIES[round % 3];
    const std::size_t from = tcp_display.mark();
    const auto start = Clock::now();
    vmix.set_tally(tally);
    const std::string frame = vantrel::tsl_v5_tcp_frame(vantrel::tsl_v5_packets(tally, {}).at(0));
    tsl_tcp.push_back(ms_between(start, tcp_display.wait_for(frame, from)));
    last_arrival(lights, ++commands);
  }
  api->disconnect();
  return {figures(tsl), figures(tsl_tcp), figures(vmix_client), figures(relay_on),
          figures(relay_off)};
}

}  // namespace

int main(int argc, char** argv) {
  const bool rows = vantrel::bench::rows_wanted(argc, argv);
  Result r;
  {
    const vantrel::test::StdoutRedirect quiet;
    r = run();
  }
  if (rows) {
    vantrel::bench::print_row("outputs: vMix line to TSL datagram, ms", 3, r.tsl.median_ms,
                              r.tsl.p99_ms, std::nullopt);
    vantrel::bench::print_row("outputs: vMix line to TSL packet over TCP, ms", 3,
                              r.tsl_tcp.median_ms, r.tsl_tcp.p99_ms, std::nullopt);
    vantrel::bench::print_row("outputs: vMix line to vMix tally client's line, ms", 3,
                              r.vmix_client.median_ms, r.vmix_client.p99_ms, std::nullopt);
    vantrel::bench::print_row("outputs: relay to 8 lights, outputs on (floor: off), ms", 3,
                              r.relay_on.median_ms, r.relay_on.p99_ms, r.relay_off.median_ms);
    return 0;
  }
  std::printf("%d cuts, loopback; times in ms (median, p99)\n", ROUNDS);
  std::printf("vMix line to TSL datagram:              %8.3f %8.3f\n", r.tsl.median_ms,
              r.tsl.p99_ms);
  std::printf("vMix line to TSL packet over TCP:       %8.3f %8.3f\n", r.tsl_tcp.median_ms,
              r.tsl_tcp.p99_ms);
  std::printf("vMix line to vMix tally client's line:  %8.3f %8.3f\n", r.vmix_client.median_ms,
              r.vmix_client.p99_ms);
  std::printf("relay to %d lights, outputs on:          %8.3f %8.3f\n", LIGHTS,
              r.relay_on.median_ms, r.relay_on.p99_ms);
  std::printf("relay to %d lights, outputs off:         %8.3f %8.3f\n", LIGHTS,
              r.relay_off.median_ms, r.relay_off.p99_ms);
}
