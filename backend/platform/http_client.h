#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantrel {

// A failed HTTP request: no valid URL, no connection, no reply in time, a
// broken link, or a reply status from 400 to 599. what() is the HTTP layer's
// own text; reason() says which in a few words an operator reads beside the
// light ("timed out", "refused", "HTTP 500").
class HttpError : public std::runtime_error {
 public:
  explicit HttpError(const std::string& what, std::string reason = "failed")
      : std::runtime_error(what), reason_(std::move(reason)) {}
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// Sets up the HTTP library for the process; safe to call more than once.
// Call it at start-up, before threads send requests.
void http_global_init();

// POSTs `body` to `url` (http only, no proxy, no redirects followed, nothing
// kept for the next request) and waits for the reply status; the reply body
// is discarded. `timeout` bounds the connect and the reply together. Safe to
// call from many threads at once. Throws HttpError.
void http_post(const std::string& url, std::string_view content_type, std::string_view body,
               std::chrono::milliseconds timeout);

}  // namespace vantrel
