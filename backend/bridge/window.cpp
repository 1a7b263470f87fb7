/*
 * Turns notifications into text for the page, as a script call or a JSON record, and guards the
 * pointer to the window they go to. After close(), notify() drops what it is given and returns
 * false until another open().
 */
#include "bridge/window.h"

namespace vantrel {

std::string js_string_body(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += hex[(c >> 4) & 0xF];
          out += hex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string script_of(const Notification& n) {
  std::string script = "window." + n.name + "(";
  bool first = true;
  for (const Json& arg : n.args) {
    if (!first) script += ", ";
    first = false;
    if (arg.is_string()) {
      script += "'" + js_string_body(arg.get_ref<const std::string&>()) + "'";
    } else {
      // Bytes that are not UTF-8 become U+FFFD here, where the default handler would throw.
      script += arg.dump(-1, ' ', true, nlohmann::detail::error_handler_t::replace);
    }
  }
  return script + ")";
}

std::string record_of(const Notification& n) {
  return Json{{"name", n.name}, {"args", n.args}}.dump(-1, ' ', true,
                                                       nlohmann::detail::error_handler_t::replace);
}

void WindowRef::open(Window* window) {
  std::lock_guard lock(lock_);
  window_ = window;
}

void WindowRef::close() {
  std::lock_guard lock(lock_);
  window_ = nullptr;
}

bool WindowRef::notify(const Notification& n, Delivery delivery) {
  std::lock_guard lock(lock_);
  if (!window_) return false;
  // The lock is held through the call, so close() waits for it to end, and the window must not
  // call back into this WindowRef meanwhile.
  window_->notify(n, delivery);
  return true;
}

Window* WindowRef::window() {
  std::lock_guard lock(lock_);
  return window_;
}

}  // namespace vantrel
