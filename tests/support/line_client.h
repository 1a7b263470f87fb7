#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "loopback.h"
#include "platform/socket_sys.h"

namespace vantrel::test {

using namespace std::chrono_literals;

// A client of the vMix tally server as tests drive it: blocking sends, and
// reads that give up after a time-out.
class LineClient {
 public:
  // Connects to `host` at `port`; from `from` (a loopback address) when
  // given, so one test can be many hosts to the server.
  explicit LineClient(std::uint16_t port, const std::string& host = "127.0.0.1",
                      int receive_buffer = 0, const std::string& from = {})
      : fd_(peers::make_socket(SOCK_STREAM)) {
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
                   sizeof receive_buffer);
    }
    if (!from.empty()) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
      if (::bind(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
        const int error = sys::last_error();
        sys::close_socket(fd_);
        throw std::runtime_error("bind to " + from + ": " + sys::error_text(error));
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      const int error = sys::last_error();
      sys::close_socket(fd_);
      throw std::runtime_error("connect: " + sys::error_text(error));
    }
  }
  ~LineClient() { sys::close_socket(fd_); }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  // This end's address as the server sees it.
  std::string address() const {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), static_cast<int>(bytes.size()), sys::send_flags);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next line, without its CR LF; nothing when none came in time or the
  // link ended first.
  std::optional<std::string> line(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (const auto end = buffer_.find("\r\n"); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // Reads lines until `wanted`; whether it came in time.
  bool until(const std::string& wanted, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    while (const auto got =
               line(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()))) {
      if (*got == wanted) return true;
    }
    return false;
  }

  // Reads until the server ends the link; whether it did in time. Everything
  // read is kept in `all`.
  bool until_closed(std::chrono::milliseconds timeout = 5s, std::string* all = nullptr) {
    const auto deadline = Clock::now() + timeout;
    while (fill(deadline)) {
    }
    if (all) *all = buffer_;
    buffer_.clear();
    return closed_;
  }

  void shut_down_sending() { ::shutdown(fd_, SHUT_SENDING); }
  // Ends the link with a reset rather than a close.
  void reset() {
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
    sys::close_socket(fd_);
    fd_ = peers::make_socket(SOCK_STREAM);  // so the destructor has one to close
  }

 private:
  using Clock = std::chrono::steady_clock;
#ifdef _WIN32
  static constexpr int SHUT_SENDING = SD_SEND;
#else
  static constexpr int SHUT_SENDING = SHUT_WR;
#endif

  // Reads what comes before `deadline`; false once the link has ended or time is up.
  bool fill(Clock::time_point deadline) {
    if (closed_) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || sys::wait_readable(fd_, static_cast<int>(left.count())) <= 0) {
      return false;
    }
    char chunk[65536];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  sys::socket_t fd_;
  std::string buffer_;
  bool closed_ = false;
};

// A client the vMix tally server has greeted as vMix does, from `from` when given.
inline std::unique_ptr<LineClient> greeted_client(std::uint16_t port,
                                                  const std::string& from = {}) {
  auto client = std::make_unique<LineClient>(port, "127.0.0.1", 0, from);
  EXPECT_EQ(client->line(), "VERSION OK 27.0.0.49");
  return client;
}

// One it has also subscribed, telling it `tally` at once.
inline std::unique_ptr<LineClient> subscribed_client(std::uint16_t port, const std::string& tally,
                                                     const std::string& from = {}) {
  auto client = greeted_client(port, from);
  client->send("SUBSCRIBE TALLY\r\n");
  EXPECT_EQ(client->line(), "SUBSCRIBE OK TALLY Subscribed");
  EXPECT_EQ(client->line(), "TALLY OK " + tally);
  return client;
}

}  // namespace vantrel::test
