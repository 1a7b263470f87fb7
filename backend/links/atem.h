#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "links/link_lifecycle.h"
#include "links/switcher.h"

namespace vantrel {

class AtemClient;

// Whether this build has an ATEM client at all.
extern const bool ATEM_AVAILABLE;

// Link to an ATEM switcher: a worker thread has the ATEM client open a
// session, then reads its tally-by-index table every POLL_INTERVAL and
// reports the tally string whenever it changes. One object serves one link.
//
// connect() returns at once: on_connected, on_tally_update and failures come
// from the worker thread; the on_disconnected of disconnect() comes on the
// thread that calls it. Without an ATEM client in the build, connect() reports
// the failure on the calling thread. The link keeps LinkLifecycle's rules;
// unlike the others, its worker never reports an end (a silent switcher is
// kept, and a failing callback ends only the polling, reported as on_error,
// the link staying up until disconnect()), and the connection owns the client,
// which a release lets go of, telling the switcher.
class AtemConnection {
 public:
  static constexpr std::chrono::seconds CONNECT_TIMEOUT{5};
  static constexpr std::chrono::milliseconds LINK_WAIT{5000};
  static constexpr std::chrono::milliseconds POLL_INTERVAL{50};

  explicit AtemConnection(SwitcherCallbacks callbacks);
  // A discarded connection never reports again, and its client is let go.
  ~AtemConnection();
  AtemConnection(const AtemConnection&) = delete;
  AtemConnection& operator=(const AtemConnection&) = delete;

  void connect(const std::string& ip);
  // Ends a live link and reports it. With no live link it reports nothing,
  // but abandons an attempt still under way so that it never reports either.
  void disconnect();
  // Releases the client without any report; an attempt under way is abandoned.
  void cleanup();

  bool connected() const { return shared_->link.up(); }

 private:
  // What the worker shares, so the object may go while the worker ends.
  struct Shared {
    SwitcherCallbacks callbacks;
    LinkLifecycle link;  // its lock guards the fields below
    std::shared_ptr<AtemClient> atem_switcher;
    std::string last_tally;
  };

  static void _connect_thread(std::shared_ptr<Shared> shared, std::string ip);
  static std::string _build_tally_string(const AtemClient* client);
  // Lets the client go and stops all reports; returns whether the link was up.
  static bool release(Shared& shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace vantrel
