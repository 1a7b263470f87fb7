/*
 * A small HTTP server that stands in for a tally light: it gathers a client's chunks until one
 * request is whole, records it, answers and closes the link. Requests that are too large or have
 * an unreadable length are refused without being recorded. Tests read the recorded requests, wait
 * for them or hook in a handler, and mutex_ guards the record and the handler.
 */
#include "fake_light.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <thread>

namespace vantrel::peers {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The value of header `name` (lower case) in `head`, or empty.
std::string header(const std::string& head, const std::string& name) {
  // Starting at the first line end skips the request line. The last header has no line end after
  // it, so end is npos, and substr cuts the huge count down to what is left.
  for (std::size_t start = head.find("\r\n"); start != std::string::npos;) {
    const std::size_t end = head.find("\r\n", start + 2);
    const std::string line = head.substr(start + 2, end - start - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && lower(line.substr(0, colon)) == name) {
      const std::size_t value = line.find_first_not_of(' ', colon + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
    start = end;
  }
  return "";
}

// A Content-Length value: digits only, none too many to read.
std::optional<std::size_t> content_length(const std::string& text) {
  // A missing header also arrives here as empty text and means no body.
  if (text.empty()) return 0;
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text left over, as in "12x", is an error just like a number too large for size_t.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Answers `status` and ends the link: for requests we will not take.
void refuse(FakeTcpServer::Client& client, int status) {
  client.inbox.clear();
  client.send("HTTP/1.1 " + std::to_string(status) +
              " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  client.close();
}

}  // namespace

FakeLight::FakeLight(std::uint16_t port, const std::string& host)
    : server_(
          port, {}, [this](FakeTcpServer::Client& c, std::string_view chunk) { on_data(c, chunk); },
          host) {}

std::string FakeLight::address() const {
  return server_.address() + ":" + std::to_string(server_.port());
}

void FakeLight::on_data(FakeTcpServer::Client& client, std::string_view chunk) {
  client.inbox.append(chunk);
  const std::size_t head_end = client.inbox.find("\r\n\r\n");
  if (head_end == std::string::npos || head_end > MAX_HEAD) {
    // Without the end of the head, up to MAX_HEAD bytes may wait for more. If the end lies beyond
    // that limit, the inbox is necessarily larger too, so the request is refused.
    if (client.inbox.size() > MAX_HEAD) refuse(client, 431);
    return;
  }
  const std::string head = client.inbox.substr(0, head_end);
  const auto length = content_length(header(head, "content-length"));
  if (!length) return refuse(client, 400);
  // Checked before the body is awaited, so the head alone is enough to refuse, and the sum below
  // stays small.
  if (*length > MAX_BODY) return refuse(client, 413);
  if (client.inbox.size() < head_end + 4 + *length) return;

  Request r;
  const std::size_t space = head.find(' ');
  r.method = head.substr(0, space);
  // The path lies between the first two spaces: in "POST /api/x HTTP/1.1" they are at 4 and 11,
  // which gives 11 - 4 - 1 = 6 characters. Without a second space it runs to the end of the head.
  r.path = space == std::string::npos
               ? ""
               : head.substr(space + 1, head.find(' ', space + 1) - space - 1);
  r.content_type = header(head, "content-type");
  r.body = client.inbox.substr(head_end + 4, *length);
  r.at = std::chrono::steady_clock::now();
  // Anything after the body is dropped too, as each link serves one request.
  client.inbox.clear();
  RequestHandler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(r);
    if (history_limit_ > 0 && requests_.size() > history_limit_) {
      requests_.erase(
          requests_.begin(),
          requests_.begin() + static_cast<std::ptrdiff_t>(requests_.size() - history_limit_));
    }
    // Copied under the lock but called after it is released, so the handler may itself call
    // requests or on_request without deadlock. It runs before the answer is sent.
    handler = on_request_;
  }
  changed_.notify_all();
  if (handler) handler(r);
  // The request is already recorded; the client gets no answer and its link is not closed here.
  if (stalled_) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
  const std::string answer = "HTTP/1.1 " + std::to_string(status_) +
                             " Answer\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  const std::chrono::milliseconds gap(byte_gap_ms_);
  if (gap == gap.zero()) {
    client.send(answer);
  } else {
    // Stops at the first failed send: the client gave up, or the light is closing.
    for (std::size_t i = 0; i < answer.size() && client.send(answer.substr(i, 1)); ++i)
      std::this_thread::sleep_for(gap);
  }
  client.close();
}

void FakeLight::on_request(RequestHandler handler) {
  std::lock_guard lock(mutex_);
  on_request_ = std::move(handler);
}

void FakeLight::limit_history(std::size_t count) {
  {
    std::lock_guard lock(mutex_);
    history_limit_ = count;
  }
  // Called after the lock is released, since the server's callback, on_data, takes mutex_ too.
  server_.forget_gone_clients();
}

std::vector<FakeLight::Request> FakeLight::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeLight::states() const {
  std::vector<std::string> out;
  // Works on the copy that requests returns, so no lock is needed here. A body of "state=1" yields
  // "1".
  for (const auto& r : requests()) {
    if (r.path == "/api/ndi_tally_cmd" && r.body.starts_with("state="))
      out.push_back(r.body.substr(6));
  }
  return out;
}

bool FakeLight::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Counts the requests still kept, so under a history limit a larger count is never reached.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

}  // namespace vantrel::peers
