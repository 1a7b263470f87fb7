#pragma once

#include <cstdint>
#include <string>

namespace vantrel::test {

// Binds `fd` to a free loopback address 127.0.0.N (N >= 2) at `port` and
// returns the address. Each process starts its search elsewhere, so parallel
// test processes can all use one fixed port without clashing. Throws if none is free.
std::string bind_free_loopback(int fd, std::uint16_t port);

// Binds `fd` to `host` at `port`: with `host` empty, as bind_free_loopback;
// otherwise `host` must be a numeric IPv4 address in 127.0.0.0/8, since the
// fakes are for this machine alone. Returns the address; throws with the
// reason when it cannot bind.
std::string bind_loopback(int fd, const std::string& host, std::uint16_t port);

// Whether `host` is a numeric IPv4 address in 127.0.0.0/8.
bool is_loopback_address(const std::string& host);

// A loopback address:port where nothing listens, so a connect is refused at once.
class RefusingAddress {
 public:
  explicit RefusingAddress(std::uint16_t port);
  ~RefusingAddress();
  const std::string& address() const { return address_; }

 private:
  int fd_;
  std::string address_;
};

// A loopback address:port whose accept queue is full, so the kernel drops
// every further SYN and a connect waits until its own time-out.
class SilentAddress {
 public:
  explicit SilentAddress(std::uint16_t port);
  ~SilentAddress();
  const std::string& address() const { return address_; }

 private:
  int listener_;
  int fillers_[2];
  std::string address_;
};

}  // namespace vantrel::test
