#include "stdout_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

StdoutStall::StdoutStall() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  read_ = ends[0];
  // Filled while the write end cannot block; it blocks again once it is standard output.
  ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
  const std::string block(4096, '.');
  for (;;) {
    const ssize_t n = ::write(ends[1], block.data(), block.size());
    if (n > 0) {
      filler_ += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  ::fcntl(ends[1], F_SETFL, 0);
  std::fflush(stdout);
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(ends[1], STDOUT_FILENO);
  ::close(ends[1]);
}

StdoutStall::~StdoutStall() {
  // Drained to the end, so no writer stays held once the test is over.
  release();
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  drainer_.join();  // ends once the last write into the pipe has been read
  ::close(read_);
  std::fwrite(written_.data(), 1, written_.size(), stdout);
  std::fflush(stdout);
}

bool StdoutStall::release_until(std::string_view text, std::chrono::milliseconds timeout) {
  release();
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return written_.find(text) != std::string::npos; });
}

void StdoutStall::release() {
  if (!drainer_.joinable()) drainer_ = std::thread(&StdoutStall::drain, this);
}

void StdoutStall::drain() {
  char buffer[4096];
  std::size_t skip = filler_;
  for (;;) {
    const ssize_t n = ::read(read_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    const std::size_t skipped = std::min(skip, chunk.size());
    chunk.remove_prefix(skipped);
    skip -= skipped;
    {
      std::lock_guard lock(mutex_);
      written_.append(chunk);
    }
    changed_.notify_all();
  }
}

}  // namespace vantrel::test
