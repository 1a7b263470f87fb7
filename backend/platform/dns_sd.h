#pragma once

// What the platforms' mDNS/DNS-SD browsers share behind mdns_browser.h: how a
// record's TXT strings are read, and how a browse's handler is called.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mdns_browser.h"

namespace vantrel {

// A record's TXT strings as DNS-SD reads them, each given as its key and its
// value if it has one: an empty key means nothing, and of a repeated key only
// the first counts.
std::vector<TxtProperty> dns_sd_txt(std::vector<TxtProperty> strings);

// A browse's handler calls, each change on a thread of the browse's own, at
// most MAX_THREADS at once: a handler that waits (a resolve) holds up neither
// the other changes nor the system's thread that reported them. Made with
// std::make_shared; its threads hold a share.
class BrowseHandlers : public std::enable_shared_from_this<BrowseHandlers> {
 public:
  // What the network can make one browse hold at most.
  static constexpr std::size_t MAX_THREADS = 16;
  static constexpr std::size_t MAX_PENDING = 1024;

  using Handler = std::function<void(const std::string& name, ServiceChange change)>;

  explicit BrowseHandlers(Handler handler) : handler_(std::move(handler)) {}

  // Hands the change to a handler thread; nothing once stopped. Past
  // MAX_PENDING waiting changes, the rest are dropped, saying so once.
  void report(std::string name, ServiceChange change);

  // No handler call starts after this. `end_waits` is called next, to end
  // what the calls under way wait for, and then they are waited for. Called
  // from one of the calls, it throws MdnsError and does nothing.
  void stop(const std::function<void()>& end_waits);

 private:
  struct Change {
    std::string name;
    ServiceChange kind;
  };

  void run();

  Handler handler_;
  std::mutex mutex_;  // guards the fields below
  std::condition_variable idle_;
  std::deque<Change> pending_;
  std::size_t threads_ = 0;
  bool stopped_ = false;
  bool warned_ = false;
};

}  // namespace vantrel
