#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/socket_error.h"

namespace vantrel {

// An IPv4 UDP socket that sends datagrams to one address and hears nothing
// back: a receiver that is missing or never reads costs its datagrams, never
// a wait. Used by one thread at a time.
class UdpSender {
 public:
  // Resolves `host` (blocking while the name service answers) and opens the
  // socket; throws SocketError.
  UdpSender(const std::string& host, std::uint16_t port);
  ~UdpSender();
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  // Sends one datagram; throws SocketError with the system's text.
  void send(std::string_view datagram);

 private:
  struct Native;
  std::unique_ptr<Native> native_;
};

}  // namespace vantrel
