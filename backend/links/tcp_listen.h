#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string_view>

#include "links/link_lifecycle.h"

namespace vantrel {

class TcpSocket;

// What the switcher sent that ends its TCP link (a line without end past
// its bound, say); what() says why.
class ListenerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a link words the line it writes for a failure that ends it.
struct ListenerLines {
  std::string_view socket_error;  // before the socket's own text
  std::string_view other_error;   // before a ListenerError's, or a callback's
};

// The listener of a TCP link (vMix, TriCaster), run on its worker: reads
// `socket` while `link` is up, up to `receive_size` bytes at a time, and
// hands each chunk to `feed`. The switcher's close ends the link as lost
// (`on_disconnected`); so does any failure, written out first with its
// line. An end that disconnect() or cleanup() took first is not reported,
// and nothing it throws leaves.
void listen_while_up(LinkLifecycle& link, TcpSocket& socket, std::size_t receive_size,
                     const ListenerLines& lines, const std::function<void()>& on_disconnected,
                     const std::function<void(std::string_view chunk)>& feed);

}  // namespace vantrel
