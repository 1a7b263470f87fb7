#include "bridge/window.h"

namespace vantrel {

void WindowRef::open(Window* window) {
  std::lock_guard lock(lock_);
  window_ = window;
}

void WindowRef::close() {
  std::lock_guard lock(lock_);
  window_ = nullptr;
}

bool WindowRef::evaluate_js(const std::string& js, Delivery delivery) {
  std::lock_guard lock(lock_);
  if (!window_) return false;
  window_->evaluate_js(js, delivery);
  return true;
}

Window* WindowRef::window() {
  std::lock_guard lock(lock_);
  return window_;
}

}  // namespace vantrel
