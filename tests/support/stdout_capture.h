#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantrel::test {

// Redirects standard output (the diagnostic lines) into a file for the
// capture's life; on the way out what was captured is echoed, so nothing is
// hidden from the test log.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string text() const;
  std::vector<std::string> lines() const;
  // The lines that begin with `prefix`.
  std::vector<std::string> lines_starting(std::string_view prefix) const;

 private:
  std::string path_;
  int saved_;
};

// Sends standard output to the file at `path` (created or emptied), or with
// no path nowhere, for the redirection's life: for runs whose diagnostic
// lines are too many to keep.
class StdoutRedirect {
 public:
  explicit StdoutRedirect(const std::string& path = {});
  ~StdoutRedirect();
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;

 private:
  int saved_;
};

// Standard output as a full pipe that nobody reads until release(), as a
// paused terminal or a stuck log reader would leave it: a thread writing a
// diagnostic line meanwhile waits inside diag(). Assert nothing before
// release(): the test's own report would wait too. What was written is echoed
// on the way out, as StdoutCapture does. A POSIX pipe: not on Windows.
#ifndef _WIN32
class StdoutStall {
 public:
  StdoutStall();
  ~StdoutStall();
  StdoutStall(const StdoutStall&) = delete;
  StdoutStall& operator=(const StdoutStall&) = delete;

  // Lets standard output flow again and waits until `text` has been written.
  bool release_until(std::string_view text, std::chrono::milliseconds timeout);

 private:
  void release();
  void drain();

  int saved_;
  int read_;
  std::size_t filler_ = 0;  // bytes put in to fill the pipe, skipped when read
  std::thread drainer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string written_;
};
#endif

}  // namespace vantrel::test
