#include "links/link_lifecycle.h"

#include <stdexcept>

namespace vantrel {
namespace {

void quietly(const std::function<void()>& f) noexcept {
  try {
    f();
  } catch (...) {
    // Nothing is left to report to; the thread must not take the program down.
  }
}

}  // namespace

bool LinkLifecycle::released() const {
  std::lock_guard lock(lock_);
  return released_;
}

void LinkLifecycle::report_end(const std::function<void()>& report) {
  if (take_down()) quietly(report);
}

void LinkLifecycle::report_unless_released(const std::function<void()>& report) const {
  if (!released()) quietly(report);
}

void LinkLifecycle::guard(const std::function<void()>& body,
                          const std::function<void(const std::exception&)>& failed) noexcept {
  quietly([&] {
    try {
      body();
    } catch (const std::exception& e) {
      failed(e);
    } catch (...) {
      failed(std::runtime_error("unknown failure"));
    }
  });
}

}  // namespace vantrel
