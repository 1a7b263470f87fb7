// The rehearsal simulator as a user runs it: a process fed typed commands,
// with the application's own switcher connections and light commands as its
// clients.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_obs.h"
#include "fake_vmix.h"
#include "lights/tally.h"
#include "links/atem.h"
#include "links/obs.h"
#include "links/tricaster.h"
#include "links/vmix.h"
#include "switcher_events.h"

extern char** environ;

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using test::SwitcherEvents;

// vantrel-sim as a child process: its standard input is ours to type into,
// its standard output and error are read together.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    args.insert(args.begin(), VANTREL_SIM);
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    const int failed = ::posix_spawn(&pid_, VANTREL_SIM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (failed != 0) throw std::runtime_error("cannot start " + std::string(VANTREL_SIM));
  }

  ~SimProcess() {
    close_input();
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stdout_);
  }

  void type(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  void close_input() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // Waits until the output, from where the last expect() matched on, holds
  // `text`; then the next expect() starts after it.
  bool expect(const std::string& text, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto at = output_.find(text, mark_); at != std::string::npos) {
        mark_ = at + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !read_some(left)) return false;
    }
  }

  // The whole output once the process has ended, and its exit status.
  int wait_for_exit(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (read_some(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()))) {
    }
    int status = 0;
    for (;;) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& output() const { return output_; }

  // The addresses it printed on start: "vMix", "TriCaster", "ATEM", "OBS", "L1", ...
  std::map<std::string, std::string> addresses() {
    EXPECT_TRUE(expect("Type \"help\""));
    std::map<std::string, std::string> found;
    std::istringstream lines(output_);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string first, second;
      words >> first >> second;
      if (first == "vMix" || first == "TriCaster" || first == "ATEM" || first == "OBS")
        found[first] = second;
      if (first == "lights") {
        for (std::string label = second, address; words >> address; words >> label)
          found[label] = address;
      }
    }
    return found;
  }

 private:
  // False at the end of output or when `timeout` passes with nothing read.
  bool read_some(std::chrono::milliseconds timeout) {
    pollfd p{stdout_, POLLIN, 0};
    if (timeout < 0ms || ::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  bool exited_ = false;
  std::string output_;
  std::size_t mark_ = 0;
};

// Sends `bytes` to "127.0.0.N:port" and returns all it answers until it closes.
std::string raw_exchange(const std::string& address, const std::string& bytes) {
  const auto colon = address.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &a.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

const std::vector<std::string> ALL_AUTO = {"--vmix",   "auto", "--tricaster",  "auto",
                                           "--atem",   "auto", "--obs",        "auto",
                                           "--lights", "2",    "--light-port", "0"};

// One connection of each kind, as the bridge would hold it, with what it reports.
struct Client {
  std::string kind;
  SwitcherEvents events;
  std::function<void()> disconnect;
};

// The last list of input names an OBS link handed on. The callback shares
// the record, as a worker may still be reporting when the test ends.
class NamesSeen {
 public:
  SwitcherCallbacks add_to(SwitcherCallbacks callbacks) {
    callbacks.on_input_names = [s = state_](const std::vector<std::string>& names) {
      std::lock_guard lock(s->mutex);
      s->names = names;
    };
    return callbacks;
  }
  std::vector<std::string> last() const {
    std::lock_guard lock(state_->mutex);
    return state_->names;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> names;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(VantrelSim, EverySwitcherFollowsTheTypedCommandsAndTheTimer) {
  SimProcess sim(ALL_AUTO);
  auto addresses = sim.addresses();

  std::vector<std::unique_ptr<Client>> clients;
  NamesSeen obs_names;
  for (const std::string kind : {"vMix", "TriCaster", "ATEM", "OBS"}) {
#ifndef VANTREL_ATEM_CLIENT
    if (kind == "ATEM") continue;
#endif
    auto client = std::make_unique<Client>();
    client->kind = kind;
    const std::string& address = addresses[kind];
    ASSERT_FALSE(address.empty()) << sim.output();
    if (kind == "vMix") {
      auto c = std::make_shared<VmixConnection>(client->events.callbacks());
      c->connect(address);
      client->disconnect = [c] { c->disconnect(); };
    } else if (kind == "TriCaster") {
      auto c = std::make_shared<TricasterConnection>(client->events.callbacks());
      c->connect(address);
      client->disconnect = [c] { c->disconnect(); };
    } else if (kind == "ATEM") {
      auto c = std::make_shared<AtemConnection>(client->events.callbacks());
      c->connect(address);
      client->disconnect = [c] { c->disconnect(); };
    } else {
      auto c = std::make_shared<ObsConnection>(obs_names.add_to(client->events.callbacks()));
      c->connect(address);
      client->disconnect = [c] { c->disconnect(); };
    }
    clients.push_back(std::move(client));
  }

  // The tally each kind reports after each command; the TriCaster's always
  // has eight places. Program wins where both rows hold one input.
  const auto want = [](const Client& client, std::string tally) {
    if (client.kind == "TriCaster") tally.resize(8, '0');
    return tally;
  };
  // OBS changes its program scene, then its preview scene, as its studio
  // mode does: its link may report the state between the two as well.
  struct Step {
    std::string command, tally, obs_between;
  };
  const std::vector<Step> steps = {
      {"", "1200", ""},              // as it starts
      {"cut", "0120", "0100"},       // preview to program, the next to preview
      {"program 4", "0021", ""},     // program alone
      {"preview 4", "0001", ""},     // both on one input
      {"cut", "2001", ""},           // the next after input 4 is input 1
      {"auto 0.2", "1200", "1000"},  // on the timer, with nothing more typed
      {"(timer)", "0120", "0100"},
  };
  const std::size_t typed = steps.size() - 2;
  for (std::size_t i = 0; i < typed; ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("after \"" + step.command + "\"");
    if (!step.command.empty()) sim.type(step.command);
    for (auto& client : clients) {
      SCOPED_TRACE(client->kind);
      EXPECT_TRUE(client->events.wait_for_tally(want(*client, step.tally)))
          << testing::PrintToString(client->events.tallies());
    }
  }
  EXPECT_EQ(obs_names.last(),
            (std::vector<std::string>{"Camera 1", "Camera 2", "Camera 3", "Camera 4"}));

  // Every client saw each state once and in order, OBS perhaps with the
  // state between program and preview; a third timed cut may be on its way.
  sim.type(steps[typed].command);
  for (auto& client : clients) {
    SCOPED_TRACE(client->kind);
    const bool obs = client->kind == "OBS";
    std::size_t most = steps.size();
    for (const auto& step : steps)
      most += obs && !step.obs_between.empty();
    // Timed cuts go on, so this many come even where the between states do not.
    ASSERT_TRUE(client->events.wait_for("tally", most));
    const std::vector<std::string> seen = client->events.tallies();
    std::size_t at = 0;
    for (const auto& step : steps) {
      SCOPED_TRACE("after \"" + step.command + "\", report " + std::to_string(at + 1));
      if (obs && !step.obs_between.empty() && seen[at] == step.obs_between) ++at;
      EXPECT_EQ(seen[at++], want(*client, step.tally)) << testing::PrintToString(seen);
    }
  }
  sim.type("auto off");
  EXPECT_TRUE(sim.expect("auto off"));

  for (auto& client : clients)
    client->disconnect();
  sim.type("quit");
  EXPECT_EQ(sim.wait_for_exit(), 0) << sim.output();
}

TEST(VantrelSim, LightsShowTheirStateAndNameAsCommandsArrive) {
  SimProcess sim(ALL_AUTO);
  auto addresses = sim.addresses();
  ASSERT_FALSE(addresses["L2"].empty()) << sim.output();
  EXPECT_TRUE(sim.expect("lights: L1 off | L2 off"));

  TallyLightController::send_http_post(addresses["L1"], "red");
  EXPECT_TRUE(sim.expect("lights: L1 red | L2 off")) << sim.output();
  TallyLightController::send_http_post(addresses["L2"], "green");
  EXPECT_TRUE(sim.expect("lights: L1 red | L2 green")) << sim.output();

  // A name is shown as given, except that nothing in it can steer the terminal.
  struct Rename {
    std::string id, shown;
  };
  const std::vector<Rename> renames = {
      {"Cam \"2\" \u00e9", "Cam \"2\" \u00e9"},
      {"evil\x1b[2J\x07", "evil\\x1B[2J\\x07"},
      {"c1\u009b31m", "c1\\u009B31m"},
  };
  for (const auto& r : renames) {
    SCOPED_TRACE(r.shown);
    EXPECT_NO_THROW(TallyLightController::send_rename_command(addresses["L2"], r.id));
    EXPECT_TRUE(sim.expect("L2 renamed to \"" + r.shown + "\"")) << sim.output();
    EXPECT_TRUE(sim.expect("lights: L1 red | L2 " + r.shown + " green")) << sim.output();
  }

  // Requests no light sends are refused, and the light goes on working.
  const std::string head = "POST /api/ndi_tally_cmd HTTP/1.1\r\nHost: x\r\n";
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {head + "Content-Length: ten\r\n\r\nstate=red", "HTTP/1.1 400"},
      {head + "Content-Length: 99999999999999999999999\r\n\r\n", "HTTP/1.1 400"},
      {head + "Content-Length: 1000000000\r\n\r\n", "HTTP/1.1 413"},
      {head + "X-Long: " + std::string(20000, 'a'), "HTTP/1.1 431"},
  };
  for (const auto& [request, answer] : hostile) {
    EXPECT_TRUE(raw_exchange(addresses["L1"], request).starts_with(answer)) << answer;
  }
  TallyLightController::send_http_post(addresses["L1"], "off");
  EXPECT_TRUE(sim.expect("lights: L1 off | L2 ")) << sim.output();

  sim.close_input();  // the end of input ends it too
  EXPECT_EQ(sim.wait_for_exit(), 0) << sim.output();
  EXPECT_EQ(sim.output().find('\x1b'), std::string::npos) << "no escapes when not on a terminal";
}

TEST(VantrelSim, RefusesAnyAddressOffLoopbackAndOtherBadOptions) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--vmix", "10.0.0.1"}, "not a numeric loopback address"},
      {{"--atem=192.168.1.20"}, "not a numeric loopback address"},
      {{"--tricaster", "localhost"}, "not a numeric loopback address"},  // never looked up
      {{"--obs", "::1"}, "not a numeric loopback address"},
      {{"--obs-password="}, "give a password, or leave the option out"},
      {{"--light-host", "0.0.0.0"}, "not a numeric loopback address"},
      {{"--light", "8.8.8.8:80"}, "not a numeric loopback address"},
      {{"--light", "127.0.0.1"}, "give ADDR:PORT"},
      {{"--inputs", "9"}, "give 2 to 8 inputs"},
      {{"--lights", "0"}, "give 1 to 64 lights"},
      {{"--light-port", "65535", "--lights", "2"}, "past 65535"},
      {{"--interval", "0"}, "give seconds"},
      {{"--light", "127.0.0.1:18001", "--lights", "2"}, "either --light or --lights"},
      {{"--vmix"}, "needs a value"},
      {{"--frobnicate"}, "unknown option"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    SimProcess sim(args);
    EXPECT_EQ(sim.wait_for_exit(), 2);
    EXPECT_NE(sim.output().find(message), std::string::npos) << sim.output();
    EXPECT_NE(sim.output().find("Usage:"), std::string::npos);
  }
}

TEST(VantrelSim, SaysWhichAddressIsTakenAndEnds) {
  // Each holds its address at the switcher's fixed port.
  peers::FakeVmix vmix;
  peers::FakeObs obs(peers::FakeObs::Options{.port = peers::FakeObs::PORT});
  struct Taken {
    std::string option, host, port;
  };
  for (const auto& [option, host, port] :
       {Taken{"--vmix", vmix.address(), "8099"}, Taken{"--obs", obs.host(), "4455"}}) {
    SCOPED_TRACE(option);
    std::vector<std::string> args = {"--vmix", "off", "--tricaster", "off", "--atem",       "off",
                                     "--obs",  "off", "--lights",    "1",   "--light-port", "0"};
    args.insert(args.end(), {option, host});  // the last one given counts
    SimProcess sim(args);
    EXPECT_EQ(sim.wait_for_exit(), 1);
    EXPECT_NE(sim.output().find("cannot use " + host + " port " + port), std::string::npos)
        << sim.output();
  }
}

TEST(VantrelSim, ObsAsksForThePasswordGivenAndNeverShowsIt) {
  const std::string PASSWORD = "rehearse-Pa55";
  std::vector<std::string> args = ALL_AUTO;
  args.insert(args.end(), {"--obs-password", PASSWORD});
  SimProcess sim(args);
  auto addresses = sim.addresses();
  ASSERT_FALSE(addresses["OBS"].empty()) << sim.output();
  EXPECT_NE(sim.output().find("with the password you gave"), std::string::npos) << sim.output();

  struct Attempt {
    std::string password, tally, error;
  };
  const std::vector<Attempt> attempts = {
      {PASSWORD, "1200", ""},
      {"rehearse-pa55", "", "Wrong OBS password"},
      {"", "", "OBS asks for a password"},
  };
  for (const auto& a : attempts) {
    SCOPED_TRACE("password \"" + a.password + "\"");
    SwitcherEvents events;
    auto options = std::make_shared<LinkOptions>();
    options->password.set(a.password);
    ObsConnection link(events.callbacks(), options);
    link.connect(addresses["OBS"]);
    if (!a.tally.empty()) {
      EXPECT_TRUE(events.wait_for_tally(a.tally)) << testing::PrintToString(events.tallies());
      link.disconnect();
    } else {
      ASSERT_TRUE(events.wait_for("error"));
      const std::string error = events.events().back().text;
      EXPECT_NE(error.find(a.error), std::string::npos) << error;
      EXPECT_EQ(events.count("connected"), 0u);
    }
  }

  sim.type("status");
  EXPECT_TRUE(sim.expect("with the password you gave")) << sim.output();
  sim.type("quit");
  EXPECT_EQ(sim.wait_for_exit(), 0) << sim.output();
  EXPECT_EQ(sim.output().find(PASSWORD), std::string::npos) << sim.output();

  // Nor when another option is refused.
  SimProcess refused({"--obs-password", PASSWORD, "--inputs", "9"});
  EXPECT_EQ(refused.wait_for_exit(), 2);
  EXPECT_EQ(refused.output().find(PASSWORD), std::string::npos) << refused.output();
}

}  // namespace
}  // namespace vantrel
