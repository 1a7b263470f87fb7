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

}  // namespace vantrel::test
