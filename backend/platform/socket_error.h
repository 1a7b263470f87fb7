#pragma once

#include <stdexcept>
#include <string>

namespace vantrel {

// A failed socket operation; what() is the platform's own text, kind() the
// failures that callers word their own messages for.
class SocketError : public std::runtime_error {
 public:
  enum class Kind { other, timed_out, refused, in_use };
  explicit SocketError(const std::string& what, Kind kind = Kind::other)
      : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace vantrel
