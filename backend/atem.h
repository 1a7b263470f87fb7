#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "switcher.h"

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
// the failure on the calling thread.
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

  bool connected() const { return shared_->connected; }

 private:
  // What the worker shares, so the object may go while the worker ends.
  struct Shared {
    SwitcherCallbacks callbacks;
    std::atomic<bool> connected{false};
    std::mutex lock;  // guards the fields below
    std::shared_ptr<AtemClient> atem_switcher;
    std::string last_tally;
    bool released = false;  // cleanup() has run: nothing more is reported
  };

  static void _connect_thread(std::shared_ptr<Shared> shared, std::string ip);
  static std::string _build_tally_string(const AtemClient* client);
  // Lets the client go and stops all reports; returns whether the link was up.
  static bool release(Shared& shared);
  static bool released(Shared& shared);

  std::shared_ptr<Shared> shared_;
  std::thread::id atem_thread;  // the detached worker, for diagnosis only
};

}  // namespace vantrel
