#include "veth_network.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vantrel::test {
namespace {

constexpr const char* NEAR_MAC = "02:00:00:00:02:01";
constexpr const char* FAR_MAC = "02:00:00:00:02:02";

std::runtime_error failure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// A new network namespace, held by the returned descriptor; the calling thread stays where it was.
int new_network_namespace() {
  const int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (self < 0) throw failure("open own network namespace");
  if (::unshare(CLONE_NEWNET) != 0) {
    ::close(self);
    throw failure("unshare(CLONE_NEWNET)");
  }
  const int made = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const bool back = ::setns(self, CLONE_NEWNET) == 0;
  ::close(self);
  if (!back) std::abort();  // the thread must never stay in a test's namespace
  if (made < 0) throw failure("open new network namespace");
  return made;
}

}  // namespace

std::string why_no_network_namespaces(const std::string& who) {
  std::string why;
  // A thread of its own tries, so the namespace goes when the thread does.
  std::thread([&why, &who] {
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("cannot create a network namespace (") + std::strerror(errno) + "); " +
            who + " need root or CAP_SYS_ADMIN";
    }
  }).join();
  return why;
}

std::string find_program(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream list(dirs);
  for (std::string dir; std::getline(list, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error(name + " not found (scripts/deps.sh installs it)");
}

pid_t spawn_in_namespace(int netns, bool private_run, const std::vector<std::string>& argv, int in,
                         int out, int err) {
  // Everything the child needs is made before the fork: after it, only system calls.
  std::vector<char*> args;
  for (const auto& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw failure("fork");
  if (pid == 0) {
    // The test's helpers never outlive it, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(125);
    if (::setns(netns, CLONE_NEWNET) != 0) ::_exit(126);
    if (private_run && (::unshare(CLONE_NEWNS) != 0 ||
                        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)) {
      ::_exit(124);
    }
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(123);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

VethNetwork::VethNetwork(std::string log) : log_(std::move(log)) {
  try {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) throw failure("open own network namespace");
    near_ = new_network_namespace();
    far_ = new_network_namespace();
    const std::string ip = find_program("ip");
    run(near_, {ip, "link", "add", "va", "address", NEAR_MAC, "type", "veth", "peer", "name", "vb",
                "address", FAR_MAC, "netns",
                "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(far_)});
    run(near_, {ip, "link", "set", "lo", "up"});
    run(near_, {ip, "address", "add", std::string(NEAR_ADDRESS) + "/24", "dev", "va"});
    run(near_, {ip, "link", "set", "va", "up"});
    run(near_, {ip, "neighbour", "replace", FAR_ADDRESS, "lladdr", FAR_MAC, "dev", "va", "nud",
                "permanent"});
    run(far_, {ip, "address", "add", std::string(FAR_ADDRESS) + "/24", "dev", "vb"});
    run(far_, {ip, "link", "set", "vb", "up"});
    run(far_, {ip, "neighbour", "replace", NEAR_ADDRESS, "lladdr", NEAR_MAC, "dev", "vb", "nud",
               "permanent"});
  } catch (...) {
    close_all();
    throw;
  }
}

VethNetwork::~VethNetwork() {
  close_all();
}

void VethNetwork::close_all() {
  for (int* fd : {&home_, &near_, &far_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void VethNetwork::set_far_link(bool up) {
  run(far_, {find_program("ip"), "link", "set", "vb", up ? "up" : "down"});
}

void VethNetwork::in_namespace(int netns, const std::function<void()>& fn) const {
  if (::setns(netns, CLONE_NEWNET) != 0) throw failure("setns");
  struct Back {
    int home;
    ~Back() {
      if (::setns(home, CLONE_NEWNET) != 0) std::abort();
    }
  } back{home_};
  fn();
}

void VethNetwork::run(int netns, const std::vector<std::string>& argv) {
  const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = -1;
  try {
    pid = spawn_in_namespace(netns, false, argv, null, log, log);
  } catch (...) {
    ::close(log);
    ::close(null);
    throw;
  }
  ::close(log);
  ::close(null);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    for (const auto& arg : argv)
      command += " " + arg;
    throw std::runtime_error("failed:" + command);
  }
}

}  // namespace vantrel::test
