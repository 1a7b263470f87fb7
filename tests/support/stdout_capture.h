#pragma once

#include <string>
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

 private:
  int saved_;
  int file_;
};

// Sends standard output to the file at `path` (created or emptied), by
// default nowhere, for the redirection's life: for runs whose diagnostic
// lines are too many to keep.
class StdoutRedirect {
 public:
  explicit StdoutRedirect(const std::string& path = "/dev/null");
  ~StdoutRedirect();
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;

 private:
  int saved_;
};

}  // namespace vantrel::test
