/*
 * Resolves the receiver once, on construction, and then passes that stored address to each sendto
 * call on an unconnected socket.
 */
#include "platform/udp_sender.h"

#include "platform/ipv4_address.h"
#include "platform/socket_sys.h"

namespace vantrel {

struct UdpSender::Native {
  sys::socket_t fd = sys::invalid;
  sockaddr_in to{};
};

UdpSender::UdpSender(const std::string& host, std::uint16_t port)
    : native_(std::make_unique<Native>()) {
  // Comes before the socket is opened, so a host that cannot be resolved leaves nothing to close.
  native_->to = resolve_ipv4(host, port);
  native_->fd = sys::new_socket(SOCK_DGRAM);
  if (native_->fd == sys::invalid) throw SocketError(sys::error_text(sys::last_error()));
}

UdpSender::~UdpSender() {
  if (native_->fd != sys::invalid) sys::close_socket(native_->fd);
}

void UdpSender::send(std::string_view datagram) {
  // Not connected: a receiver's "port unreachable" would otherwise fail the
  // next send, and drop the datagram it carried.
  for (;;) {
    const auto n =
        ::sendto(native_->fd, datagram.data(), static_cast<int>(datagram.size()), sys::send_flags,
                 reinterpret_cast<const sockaddr*>(&native_->to), sizeof native_->to);
    if (n >= 0) return;
    // An interrupted call is repeated with the same datagram; other errors go to the caller.
    if (!sys::interrupted(sys::last_error())) {
      throw SocketError(sys::error_text(sys::last_error()));
    }
  }
}

}  // namespace vantrel
