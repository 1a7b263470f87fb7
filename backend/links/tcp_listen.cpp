#include "links/tcp_listen.h"

#include <string>
#include <vector>

#include "platform/diag.h"
#include "platform/tcp_socket.h"

namespace vantrel {

void listen_while_up(LinkLifecycle& link, TcpSocket& socket, std::size_t receive_size,
                     const ListenerLines& lines, const std::function<void()>& on_disconnected,
                     const std::function<void(std::string_view chunk)>& feed) {
  const auto body = [&] {
    std::vector<char> buffer(receive_size);
    while (link.up()) {
      const std::size_t n = socket.receive(buffer.data(), buffer.size());
      if (n == 0) {
        link.report_end(on_disconnected);
        return;
      }
      feed(std::string_view(buffer.data(), n));
    }
  };
  LinkLifecycle::guard(body, [&](const std::exception& e) {
    const bool socket_error = dynamic_cast<const SocketError*>(&e) != nullptr;
    link.report_end([&] {
      diag(std::string(socket_error ? lines.socket_error : lines.other_error) + e.what());
      on_disconnected();
    });
  });
}

}  // namespace vantrel
