#include "platform/http_client.h"

#include <curl/curl.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

namespace vantrel {
namespace {

// A light's reply body is never used; past this much it is not even read.
constexpr std::size_t MAX_REPLY_BODY = 64 * 1024;

struct Reply {
  std::size_t body_bytes = 0;
  bool cut = false;
};

std::size_t discard(char*, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  reply->body_bytes += size * count;
  if (reply->body_bytes > MAX_REPLY_BODY) {
    reply->cut = true;
    return 0;  // makes libcurl stop reading
  }
  return size * count;
}

// Handles kept between requests, each set afresh for the next, whichever
// thread sends it: making a handle costs more than a light's whole request on
// a local network. Only handles are kept; each request still has a connection
// of its own. Not one per thread: mingw-w64 frees a thread_local's storage
// before its destructor runs, so a thread that had sent could crash as it ended.
class IdleHandles {
 public:
  // A handle of the pool, or a new one; null when none can be made.
  CURL* take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void give_back(CURL* h) {
    curl_easy_reset(h);
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < MAX_IDLE) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

 private:
  // More than this many at once are made for the burst and let go after it.
  static constexpr std::size_t MAX_IDLE = 64;
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

// Never destroyed: detached threads may still send as the program ends.
IdleHandles& idle_handles() {
  static auto* handles = new IdleHandles;
  return *handles;
}

void give_back(CURL* h) {
  idle_handles().give_back(h);
}

// The few words for a failure that the light's row shows.
std::string reason_of(CURLcode rc, long os_error) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return "timed out";
    case CURLE_COULDNT_CONNECT:
#ifdef _WIN32
      if (os_error == WSAECONNREFUSED) return "refused";
      if (os_error == WSAEHOSTUNREACH || os_error == WSAENETUNREACH) return "unreachable";
#else
      if (os_error == ECONNREFUSED) return "refused";
      if (os_error == EHOSTUNREACH || os_error == ENETUNREACH) return "unreachable";
#endif
      return "cannot connect";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "unknown host";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "invalid address";
    case CURLE_GOT_NOTHING:
      return "no reply";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return "connection broken";
    case CURLE_WEIRD_SERVER_REPLY:
      return "not an HTTP reply";
    default:
      return "failed";
  }
}

}  // namespace

void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void http_post(const std::string& url, std::string_view content_type, std::string_view body,
               std::chrono::milliseconds timeout) {
  http_global_init();
  // Back to defaults and to the pool when done, whatever happens, so the
  // handle points at nothing of this call's once it returns.
  const std::unique_ptr<CURL, decltype(&give_back)> handle(idle_handles().take(), &give_back);
  if (!handle) throw HttpError("cannot create an HTTP request");
  CURL* h = handle.get();
  const std::string content_type_header = "Content-Type: " + std::string(content_type);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                      &curl_slist_free_all);
  for (const char* line : {content_type_header.c_str(), "Expect:"}) {
    curl_slist* grown = curl_slist_append(headers.get(), line);
    if (!grown) throw HttpError("out of memory");
    headers.release();
    headers.reset(grown);
  }
  char error[CURL_ERROR_SIZE] = {};
  Reply reply;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");  // lights are on the local network
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // required for use from many threads
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  // A name is looked up at every request, as it was with a handle per
  // request: a light that moved to a new address is found at once.
  curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // One bound for connect and reply together: on a light's local network the
  // connect takes next to nothing, and libcurl checks a separate reply bound
  // only about once a second.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && reply.cut)) {
    long os_error = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_error);
    throw HttpError(error[0] ? error : curl_easy_strerror(rc), reason_of(rc, os_error));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400 && status <= 599) {
    throw HttpError("HTTP status " + std::to_string(status), "HTTP " + std::to_string(status));
  }
}

}  // namespace vantrel
