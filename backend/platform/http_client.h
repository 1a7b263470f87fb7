#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantrel {

// A failed HTTP request: no valid URL, no connection, no reply in time, a
// broken link, or a reply status from 400 to 599. what() says which.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sets up the HTTP library for the process; safe to call more than once.
// Call it at start-up, before threads send requests.
void http_global_init();

// POSTs `body` to `url` (http only, no proxy, no redirects followed, nothing
// kept for the next request) and waits for the reply status; the reply body
// is discarded. `timeout` bounds the connect and the reply together. Safe to call from many threads
// at once. Throws HttpError.
void http_post(const std::string& url, std::string_view content_type, std::string_view body,
               std::chrono::milliseconds timeout);

}  // namespace vantrel
