#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "window.h"

namespace vantrel {

// The scripts waiting for the page, delivered one at a time, so a page that
// falls behind holds back at most one tally and one status per key, never an
// ever longer queue. Any thread may push; one deliverer at a time takes.
class ScriptQueue {
 public:
  struct Script {
    std::string text;
    Delivery delivery;
  };

  // Adds `script`. True when no delivery is under way: the caller must then
  // start one, which takes scripts with next() until it returns none.
  bool push(std::string script, Delivery delivery);
  // The next script, taken off the queue; none when it is empty, which ends
  // the delivery under way. The statuses waiting, once nothing else does,
  // come as one script, so the page runs them in one go.
  std::optional<Script> next();

 private:
  std::mutex lock_;  // guards the fields below
  std::deque<Script> waiting_;
  std::vector<Script> statuses_;  // in the order of their keys' first push
  bool delivering_ = false;
};

}  // namespace vantrel
