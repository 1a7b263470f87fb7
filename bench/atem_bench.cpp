// The cost of following an ATEM: the CPU share of a linked, idle
// AtemConnection, and the time from the switcher sending a tally change to
// on_tally_update. The fake switcher runs in a child process, so that only
// the connection's own work is counted. Loopback only.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fake_atem.h"
#include "links/atem.h"
#include "rows.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto IDLE_TIME = 10s;
constexpr int CHANGES = 300;

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n')
    line += c;
  return line;
}

void write_line(int fd, const std::string& line) {
  const std::string whole = line + "\n";
  if (::write(fd, whole.data(), whole.size()) != static_cast<ssize_t>(whole.size())) std::exit(2);
}

// The child: a fake switcher that takes a table a line ("1020") and answers
// with the steady-clock time (same clock in both processes) it sent it at.
[[noreturn]] void run_switcher(int in, int out) {
  vantrel::peers::FakeAtem atem({0x01, 0x00, 0x02, 0x00});
  write_line(out, atem.address());
  for (std::string line; !(line = read_line(in)).empty() && line != "quit";) {
    std::vector<std::uint8_t> tally;
    for (const char c : line)
      tally.push_back(static_cast<std::uint8_t>(c - '0'));
    const auto sent = Clock::now();
    atem.set_tally(tally);
    write_line(out, std::to_string(sent.time_since_epoch().count()));
  }
  std::_Exit(0);
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bool rows = vantrel::bench::rows_wanted(argc, argv);
  int to_switcher[2], from_switcher[2];
  if (::pipe(to_switcher) != 0 || ::pipe(from_switcher) != 0) return 2;
  const pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) run_switcher(to_switcher[0], from_switcher[1]);
  const std::string address = read_line(from_switcher[0]);

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<std::string, Clock::time_point>> reports;
  bool linked = false;
  vantrel::AtemConnection connection({
      [&](const std::string& tally) {
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        reports.emplace_back(tally, now);
        changed.notify_all();
      },
      [&] {
        std::lock_guard lock(mutex);
        linked = true;
        changed.notify_all();
      },
      [] {},
      [](const std::string& message) {
        std::fprintf(stderr, "error: %s\n", message.c_str());
        std::exit(1);
      },
  });
  connection.connect(address);
  const auto wait_for = [&](const std::string& tally) {
    std::unique_lock lock(mutex);
    const bool seen = changed.wait_for(lock, 5s, [&] {
      return std::any_of(reports.begin(), reports.end(), [&](auto& r) { return r.first == tally; });
    });
    if (!seen) {
      std::fprintf(stderr, "no report of %s\n", tally.c_str());
      std::exit(1);
    }
    const auto at = std::find_if(reports.begin(), reports.end(), [&](auto& r) {
                      return r.first == tally;
                    })->second;
    reports.clear();
    return at;
  };
  wait_for("1020");
  std::this_thread::sleep_for(1s);  // past the start-up work

  const double cpu_before = cpu_seconds();
  const auto wall_before = Clock::now();
  std::this_thread::sleep_for(IDLE_TIME);
  const double cpu = cpu_seconds() - cpu_before;
  const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
  if (rows) {
    // One measurement over the whole idle time: it has no p99.
    vantrel::bench::print_row("ATEM: idle linked connection, % of one core", 3, 100 * cpu / wall,
                              std::nullopt, std::nullopt);
  } else {
    std::printf(
        "idle linked AtemConnection: %.3f s CPU in %.1f s = %.3f%% of one core"
        " (target under 0.5%%)\n",
        cpu, wall, 100 * cpu / wall);
  }

  // Changes at random moments, so they fall at every point of the poll period,
  // each point as often: the sleeps before them spread over two whole periods.
  std::mt19937 random(7);
  const auto spread = static_cast<unsigned>(2 * vantrel::AtemConnection::POLL_INTERVAL.count());
  std::vector<double> latencies;
  for (int i = 0; i < CHANGES; ++i) {
    std::string tally = "0000";
    tally[i % 4] = '1';
    tally[(i + 1) % 4] = '2';
    tally += std::to_string(i % 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % spread));
    write_line(to_switcher[1], tally);
    const Clock::time_point sent{Clock::duration{std::stoll(read_line(from_switcher[0]))}};
    latencies.push_back(ms(wait_for(tally) - sent));
  }
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) {
    return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))];
  };
  if (rows) {
    // Changes fall at random points of the poll period: the median one waits
    // half a period for the next poll before any work on it starts.
    const double half_poll = ms(vantrel::AtemConnection::POLL_INTERVAL) / 2;
    vantrel::bench::print_row("ATEM: tally change to report, ms (floor: half the poll)", 1, at(0.5),
                              at(0.99), half_poll);
  } else {
    std::printf(
        "TlIn sent -> on_tally_update over %d changes: median %.1f ms, p99 %.1f ms,"
        " min %.1f ms, max %.1f ms (target median under 60 ms; floor: the %lld ms poll)\n",
        CHANGES, at(0.5), at(0.99), latencies.front(), latencies.back(),
        static_cast<long long>(vantrel::AtemConnection::POLL_INTERVAL.count()));
  }

  connection.disconnect();
  write_line(to_switcher[1], "quit");
  ::waitpid(child, nullptr, 0);
  return 0;
}
