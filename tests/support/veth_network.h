#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vantrel::test {

// Why this machine cannot make network namespaces (not root, say), or empty;
// `who` names the tests that need them.
std::string why_no_network_namespaces(const std::string& who);

// A program on the search path or in the system's directories; throws when there is none.
std::string find_program(const std::string& name);

// Starts `argv` as a child in network namespace `netns` (a descriptor), with
// its own /run when `private_run`, and `in`, `out` and `err` as its standard
// files. The child gets SIGKILL when the test process ends. Throws.
pid_t spawn_in_namespace(int netns, bool private_run, const std::vector<std::string>& argv, int in,
                         int out, int err);

// Two network namespaces made for one test, joined by a veth pair: "near"
// (the test's side, 192.0.2.1 on "va", its own loopback up) and "far" (the
// peers' side, 192.0.2.2 on "vb"). Each knows the other's hardware address
// for good, so a link that goes down drops packets without a word (no
// address resolution fails, nothing says "unreachable"). Nothing in them
// reaches any other network; they go with the object, or with the process.
class VethNetwork {
 public:
  static constexpr const char* NEAR_ADDRESS = "192.0.2.1";
  static constexpr const char* FAR_ADDRESS = "192.0.2.2";

  // Builds both namespaces and the link; the `ip` commands' output goes to
  // `log` (a file, appended). Throws std::runtime_error.
  explicit VethNetwork(std::string log);
  ~VethNetwork();
  VethNetwork(const VethNetwork&) = delete;
  VethNetwork& operator=(const VethNetwork&) = delete;

  int near_ns() const { return near_; }
  int far_ns() const { return far_; }

  // Runs `fn` with the calling thread inside that namespace; threads it
  // starts stay there, and so do sockets it makes.
  void in_near(const std::function<void()>& fn) const { in_namespace(near_, fn); }
  void in_far(const std::function<void()>& fn) const { in_namespace(far_, fn); }

  // Takes the far end of the link down or up: packets stop, or flow again.
  void set_far_link(bool up);

  // Runs a command in `netns` and waits for it; throws if it fails.
  void run(int netns, const std::vector<std::string>& argv);

 private:
  void in_namespace(int netns, const std::function<void()>& fn) const;
  void close_all();

  std::string log_;
  int home_ = -1;
  int near_ = -1;
  int far_ = -1;
};

}  // namespace vantrel::test
