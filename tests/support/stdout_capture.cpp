#include "stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vantrel::test {

StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  char path[] = "/tmp/vantrel-stdout-XXXXXX";
  file_ = ::mkstemp(path);
  if (file_ < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(path);
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(file_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
  const std::string captured = text();
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  ::close(file_);
  std::fwrite(captured.data(), 1, captured.size(), stdout);
  std::fflush(stdout);
}

std::string StdoutCapture::text() const {
  std::fflush(stdout);
  std::string out;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(file_, buffer, sizeof buffer, at);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

std::vector<std::string> StdoutCapture::lines() const {
  std::vector<std::string> out;
  const std::string all = text();
  for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos;
       start = end + 1) {
    out.push_back(all.substr(start, end - start));
  }
  return out;
}

StdoutRedirect::StdoutRedirect(const std::string& path) {
  std::fflush(stdout);
  const int out = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_CREAT | O_TRUNC, 0644);
  if (out < 0) throw std::runtime_error("cannot open " + path);
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::close(out);
}

StdoutRedirect::~StdoutRedirect() {
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
}

}  // namespace vantrel::test
