/*
 * Builds a private network for mDNS tests: a veth pair whose near namespace runs a D-Bus bus and
 * avahi-daemon, and whose far one runs an announcer process playing the lights. The constructor
 * starts the pair, the bus and the daemon in that order, as each needs the one before; on failure
 * it gathers the logs, tears down and throws. announce starts the announcer, and withdraw then
 * talks to it over a socket pair, one command and one answer line at a time. Configuration, logs
 * and the bus socket share one folder named after the process id.
 */
#include "mdns_network.h"

#include <avahi-client/client.h>
#include <avahi-common/simple-watch.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "veth_network.h"

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

// The lights' end of the link; the browser is at the other, and nothing else is on it.
constexpr const char* LIGHTS_ADDRESS = VethNetwork::FAR_ADDRESS;

// Call it right after the failed call, before anything else can change errno.
std::runtime_error failure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // Flushed here so that a write error is reported; the stream's destructor would swallow it.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// A missing file reads as empty text, which logs() relies on: announcer.log does not exist before
// announce.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Ends a child: `signal` first, SIGKILL if it has not gone within `grace`.
void end_child(pid_t& pid, int signal, std::chrono::milliseconds grace) {
  // A pid of 0 or -1 would make kill signal a whole group of processes. It also lets a child that
  // was already ended be passed again.
  if (pid <= 0) return;
  ::kill(pid, signal);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status;
  // waitpid gives 0 while the child still runs; its pid, or -1 when there is nothing to wait for,
  // ends the loop.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The number may be reused once the child is reaped, so it is forgotten.
  pid = -1;
}

// TXT bytes travel to the announcer as the code points 0-255 of JSON text.
std::string bytes_as_latin1(const std::string& bytes) {
  // The JSON library refuses to dump text that is not valid UTF-8, so raw TXT bytes cannot go in
  // as they are.
  std::string out;
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      // Two-byte UTF-8 for 0x80 to 0xFF: 0xE9 becomes 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// Tries a fresh client at each call: without a daemon to reach, avahi_client_new fails and the
// answer is false.
bool avahi_running() {
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  if (!poll) return false;
  int error = 0;
  AvahiClient* client = avahi_client_new(
      avahi_simple_poll_get(poll), AvahiClientFlags(0),
      [](AvahiClient*, AvahiClientState, void*) {}, nullptr, &error);
  const bool running = client && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING;
  // The client goes before the poll object, whose API it uses.
  if (client) avahi_client_free(client);
  avahi_simple_poll_free(poll);
  return running;
}

const char* const BUS_CONFIG =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@DIR@/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
)";

// Only the veth, IPv4 only, no unicast DNS, nothing published of its own.
const char* const AVAHI_CONFIG = R"([server]
host-name=vantrel-browser
use-ipv4=yes
use-ipv6=no
allow-interfaces=va
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
disable-publishing=yes
[reflector]
enable-reflector=no
)";

std::string private_directory() {
  return "/tmp/vantrel-mdns-" + std::to_string(::getpid());
}

// Set during static initialisation, so the variable is in place before a test opens the system
// bus. The path depends on the process id alone and is known before the folder exists.
const bool private_bus = [] {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", MdnsNetwork::bus_address().c_str(), 1);
  return true;
}();

}  // namespace

std::string MdnsNetwork::bus_address() {
  return "unix:path=" + private_directory() + "/bus";
}

std::string missing_service_hint() {
  return "install avahi-daemon";
}

std::string MdnsNetwork::cannot_run() {
  return why_no_network_namespaces("the mDNS tests");
}

MdnsNetwork::MdnsNetwork() {
  try {
    // One place per process, as the bus address is; a crashed earlier
    // process of the same number may have left it behind.
    std::filesystem::remove_all(private_directory());
    if (::mkdir(private_directory().c_str(), 0700) != 0) throw failure("mkdir");
    // Set once the folder is made: until then logs() returns nothing and teardown() removes
    // nothing.
    dir_ = private_directory();
    // The browser on the near side, the lights on the far.
    veth_ = std::make_shared<VethNetwork>(path("commands.log"));

    std::string bus_config = BUS_CONFIG;
    bus_config.replace(bus_config.find("@DIR@"), 5, dir_);
    write_file(path("bus.conf"), bus_config);
    write_file(path("avahi.conf"), AVAHI_CONFIG);

    // The bus prints its address once it listens.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw failure("pipe");
    const int log = ::open(path("dbus.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    try {
      dbus_ = spawn_in_namespace(veth_->near_ns(), false,
                                 {find_program("dbus-daemon"), "--config-file=" + path("bus.conf"),
                                  "--nofork", "--nopidfile", "--print-address"},
                                 null, ready[1], log);
    } catch (...) {
      for (int fd : {ready[0], ready[1], log, null})
        ::close(fd);
      throw;
    }
    ::close(ready[1]);
    ::close(log);
    ::close(null);
    // The parent's write end is closed by now, so a bus that dies early shows as end of file
    // instead of using up the ten seconds. The printed address is dropped, as bus_address()
    // already gives it.
    try {
      read_line(ready[0], 10000, "the D-Bus bus");
    } catch (...) {
      ::close(ready[0]);
      throw;
    }
    ::close(ready[0]);

    // Started after the bus listens, because the daemon connects to it on starting.
    const int avahi_log = ::open(path("avahi.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int avahi_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    try {
      // A /run of its own, so that its pid file never meets another daemon's.
      avahi_ = spawn_in_namespace(veth_->near_ns(), true,
                                  {find_program("avahi-daemon"), "-f", path("avahi.conf"),
                                   "--no-drop-root", "--no-chroot", "--no-rlimits"},
                                  avahi_in, avahi_log, avahi_log);
    } catch (...) {
      ::close(avahi_log);
      ::close(avahi_in);
      throw;
    }
    ::close(avahi_log);
    ::close(avahi_in);
    wait_for_avahi();
  } catch (const std::exception& e) {
    // The logs are read before teardown() deletes them. Teardown is called by hand since a
    // constructor that throws gets no destructor run.
    const std::string what = e.what() + std::string("\n") + logs();
    teardown();
    throw std::runtime_error(what);
  }
}

MdnsNetwork::~MdnsNetwork() {
  teardown();
}

// Works from any stage of a half-finished constructor, as parts that were not started are skipped.
// The announcer goes first, while the link still carries its goodbye, then the daemon before the
// bus it uses, and the folder last.
void MdnsNetwork::teardown() {
  if (announcer_link_ >= 0) {
    // The end of its input makes the announcer say goodbye and leave.
    ::shutdown(announcer_link_, SHUT_WR);
    int status;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Gives the announcer up to five seconds to leave by itself before end_child kills it.
    while (announcer_ > 0 && ::waitpid(announcer_, &status, WNOHANG) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    end_child(announcer_, SIGKILL, 1s);
    ::close(announcer_link_);
    announcer_link_ = -1;
  }
  end_child(announcer_, SIGKILL, 1s);
  end_child(avahi_, SIGTERM, 3s);
  end_child(dbus_, SIGTERM, 3s);
  veth_.reset();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
  }
}

void MdnsNetwork::in_browser_namespace(const std::function<void()>& fn) {
  veth_->in_near(fn);
}

void MdnsNetwork::announce(const std::vector<AnnouncedLight>& lights) {
  if (announcer_ > 0) throw std::runtime_error("lights are already announced");
  nlohmann::json list = nlohmann::json::array();
  for (const auto& light : lights) {
    nlohmann::json txt = nlohmann::json::array();
    for (const auto& text : light.txt)
      txt.push_back(bytes_as_latin1(text));
    list.push_back(
        {{"name", light.name}, {"port", light.port}, {"addresses", light.addresses}, {"txt", txt}});
  }
  int link[2];
  // One two-way link serves as the announcer's input and output. Its sending side can be shut
  // alone, which is how teardown() signals the end.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0) throw failure("socketpair");
  const int log = ::open(path("announcer.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  try {
    announcer_ = spawn_in_namespace(
        veth_->far_ns(), false, {VANTREL_PYTHON, VANTREL_ANNOUNCER, LIGHTS_ADDRESS, list.dump()},
        link[1], link[1], log);
  } catch (...) {
    for (int fd : {link[0], link[1], log})
      ::close(fd);
    throw;
  }
  ::close(link[1]);
  ::close(log);
  // Stored before the wait below, so teardown() can still end the announcer if no answer comes.
  announcer_link_ = link[0];
  // Registering includes probing for name conflicts: about two seconds.
  const std::string line = read_line(announcer_link_, 30000, "the announcer");
  if (line != "ready") throw std::runtime_error("announcer said \"" + line + "\"\n" + logs());
}

// Returns once the announcer confirms the same index: withdraw(1) sends "withdraw 1" and expects
// "withdrawn 1". Lights must have been announced first, since that opens the link.
void MdnsNetwork::withdraw(std::size_t index) {
  const std::string command = "withdraw " + std::to_string(index) + "\n";
  if (::send(announcer_link_, command.data(), command.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(command.size())) {
    throw failure("send to the announcer");
  }
  const std::string line = read_line(announcer_link_, 10000, "the announcer");
  if (line != "withdrawn " + std::to_string(index)) {
    throw std::runtime_error("announcer said \"" + line + "\"\n" + logs());
  }
}

// Leaves the bus and the network up. end_child clears avahi_, so teardown() does not signal the
// daemon again.
void MdnsNetwork::stop_avahi() {
  end_child(avahi_, SIGTERM, 3s);
}

std::string MdnsNetwork::logs() const {
  if (dir_.empty()) return {};
  std::string out;
  for (const char* name : {"commands.log", "dbus.log", "avahi.log", "announcer.log"}) {
    const std::string text = read_file(path(name));
    if (!text.empty()) out += std::string("--- ") + name + "\n" + text;
  }
  return out;
}

// Reads a byte at a time so that nothing past the line break is taken; no buffer is kept between
// calls, and a later line must stay in the descriptor for the next one.
std::string MdnsNetwork::read_line(int fd, int timeout_ms, const char* what) {
  std::string line;
  // One deadline for the whole line, so bytes that trickle in do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      throw std::runtime_error(std::string("no answer from ") + what + "\n" + logs());
    }
    char ch;
    const ssize_t n = ::read(fd, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file means that the other side has closed its end, so waiting longer is pointless.
    if (n <= 0) throw std::runtime_error(std::string(what) + " has gone\n" + logs());
    if (ch == '\n') return line;
    line.push_back(ch);
  }
}

void MdnsNetwork::wait_for_avahi() {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!avahi_running()) {
    int status;
    // Notices a daemon that ended on starting without waiting out the ten seconds. This call reaps
    // it, so avahi_ is cleared to keep teardown() from signalling a number that may be reused.
    if (::waitpid(avahi_, &status, WNOHANG) == avahi_) {
      avahi_ = -1;
      throw std::runtime_error("avahi-daemon has ended");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("avahi-daemon does not answer");
    }
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace vantrel::test
