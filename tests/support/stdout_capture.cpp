/*
 * Swaps file descriptor 1 for a file or a pipe, so stdio output and direct writes are caught
 * alike, and puts a saved duplicate back in the destructor. Stdio is flushed before each swap, or
 * buffered text would land on the wrong side of it. Each object restores the descriptor it found,
 * so nested ones must end in reverse order.
 */
#include "stdout_capture.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "loopback.h"

namespace vantrel::test {
namespace {

constexpr int STDOUT_FD = 1;

#ifdef _WIN32
constexpr int WRITE_FLAGS = O_WRONLY | O_CREAT | O_TRUNC | O_BINARY | O_NOINHERIT;
constexpr const char* NOWHERE = "NUL";
#else
constexpr int WRITE_FLAGS = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
constexpr const char* NOWHERE = "/dev/null";
#endif

// Points standard output at the file at `path`; returns a copy of what it was.
int redirect_stdout(const std::string& path) {
  std::fflush(stdout);
  const int out = ::open(path.c_str(), WRITE_FLAGS, 0644);
  if (out < 0) throw std::runtime_error("cannot open " + path);
  const int saved = ::dup(STDOUT_FD);
  ::dup2(out, STDOUT_FD);
  ::close(out);
  return saved;
}

void restore_stdout(int saved) {
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FD);
  ::close(saved);
}

}  // namespace

StdoutCapture::StdoutCapture() {
  // With the process id, the counter keeps apart the files of parallel test processes and of
  // several captures in one process.
  static std::atomic<int> count{0};
  path_ =
      (std::filesystem::temp_directory_path() /
       ("vantrel-stdout-" + std::to_string(peers::process_id()) + "-" + std::to_string(++count)))
          .string();
  saved_ = redirect_stdout(path_);
}

StdoutCapture::~StdoutCapture() {
  // Read before the file is removed, but echoed only after the restore: written sooner, it would
  // go back into the file.
  const std::string captured = text();
  restore_stdout(saved_);
  std::remove(path_.c_str());
  std::fwrite(captured.data(), 1, captured.size(), stdout);
  std::fflush(stdout);
}

std::string StdoutCapture::text() const {
  // Lets a running capture be read: lines still in stdio's buffer are not in the file yet.
  std::fflush(stdout);
  std::ifstream in(path_, std::ios::binary);
  std::string out{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
#ifdef _WIN32
  // Windows' text mode ends each line with CR LF; the lines are the same.
  for (std::size_t at; (at = out.find("\r\n")) != std::string::npos;)
    out.erase(at, 1);
#endif
  return out;
}

std::vector<std::string> StdoutCapture::lines() const {
  std::vector<std::string> out;
  const std::string all = text();
  // Text after the last newline is left out, so a half-written line is not returned: "a\nb" gives
  // only "a".
  for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos;
       start = end + 1) {
    out.push_back(all.substr(start, end - start));
  }
  return out;
}

std::vector<std::string> StdoutCapture::lines_starting(std::string_view prefix) const {
  std::vector<std::string> out;
  for (auto& line : lines()) {
    if (line.starts_with(prefix)) out.push_back(std::move(line));
  }
  return out;
}

StdoutRedirect::StdoutRedirect(const std::string& path)
    : saved_(redirect_stdout(path.empty() ? NOWHERE : path)) {}

StdoutRedirect::~StdoutRedirect() {
  restore_stdout(saved_);
}

#ifndef _WIN32
StdoutStall::StdoutStall() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  read_ = ends[0];
  // Filled while the write end cannot block; it blocks again once it is standard output.
  ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
  const std::string block(4096, '.');
  // Each write adds up to 4096 bytes until the full pipe refuses with EAGAIN; with a capacity of
  // 65536, filler_ reaches 65536 after 16 writes.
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
  // Needs the drainer running, since a full pipe would block this flush. The dup2 after it closes
  // this process's last write end, which brings drain() to end of file.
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
  // Started once: the destructor calls this again after release_until(), and assigning over a
  // running thread would terminate the program.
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
    // One read can hold the end of the filler and the first real output: with skip at 1000 and a
    // chunk of 4096, 1000 bytes are dropped and 3096 kept.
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

#endif

}  // namespace vantrel::test
