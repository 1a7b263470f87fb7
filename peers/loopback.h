#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/socket_sys.h"

namespace vantrel::peers {

// This process's id: it spreads parallel test processes over the loopback
// addresses, and keeps apart the names of their files.
int process_id();

// Binds `fd` to a free loopback address 127.0.0.N (N >= 2) at `port` and
// returns the address. Each process starts its search elsewhere, so parallel
// test processes can all use one fixed port without clashing. Throws if none is free.
std::string bind_free_loopback(sys::socket_t fd, std::uint16_t port);

// Binds `fd` to `host` at `port`: with `host` empty, as bind_free_loopback;
// otherwise `host` must be a numeric IPv4 address in 127.0.0.0/8, since the
// fakes are for this machine alone, unless the calling thread is in a network
// namespace of its own (which only a test makes, and which reaches no other
// network). Returns the address; throws with the reason when it cannot bind.
std::string bind_loopback(sys::socket_t fd, const std::string& host, std::uint16_t port);

// Whether the calling thread is in another network namespace than the one the process started in.
bool in_network_namespace_of_its_own();

// Whether `host` is a numeric IPv4 address in 127.0.0.0/8.
bool is_loopback_address(const std::string& host);

// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) kept from child processes;
// throws if none is made.
sys::socket_t make_socket(int type);
// A TCP socket for a fake's listener, which may take over an address whose
// old links still linger.
sys::socket_t make_server_socket();

// The system's own texts for a refused connect and for a link the peer
// reset, which the connections quote.
std::string refused_text();
std::string reset_text();

// Why a reader here may take a peer's reset for a clean end, where it may:
// Wine's server peeks at a socket that turns readable, and a reset it meets
// there is gone from the socket by the time the reader's recv() comes.
std::optional<std::string> reset_may_read_as_end();

// A loopback address:port where nothing listens, so a connect is refused at once.
class RefusingAddress {
 public:
  explicit RefusingAddress(std::uint16_t port);
  ~RefusingAddress();
  const std::string& address() const { return address_; }

 private:
  sys::socket_t fd_;
  std::string address_;
};

// A loopback address:port whose accept queue is full, so the kernel drops
// every further SYN and a connect waits until its own time-out. Linux's way,
// which Wine keeps; Windows itself refuses the SYN instead.
class SilentAddress {
 public:
  explicit SilentAddress(std::uint16_t port);
  ~SilentAddress();
  const std::string& address() const { return address_; }

 private:
  sys::socket_t listener_;
  sys::socket_t fillers_[2];
  std::string address_;
};

}  // namespace vantrel::peers
