#include "platform/browser_session.h"

#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/diag.h"
#include "platform/text_encoding.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which these need.
#include <bcrypt.h>
#include <shellapi.h>
#include <shlobj.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
extern char** environ;
#endif

namespace vantrel {
namespace {

std::function<void()>& end_handler() {
  static std::function<void()> handler;
  return handler;
}

#ifdef _WIN32
BOOL WINAPI console_event(DWORD) {
  // Windows ends the process as this returns: the end is run here, and
  // never returns.
  if (auto& end = end_handler()) end();
  return TRUE;
}
#endif

}  // namespace

std::string random_token(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
#ifdef _WIN32
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, random.data(), static_cast<ULONG>(random.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    throw std::runtime_error("The system gave no random bytes");
  }
#else
  for (std::size_t got = 0; got < random.size();) {
    const ssize_t n = getrandom(random.data() + got, random.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("The system gave no random bytes");
    got += static_cast<std::size_t>(n);
  }
#endif
  static constexpr char hex[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : random) {
    token += hex[b >> 4];
    token += hex[b & 0xF];
  }
  return token;
}

bool open_in_browser(const std::string& url) {
#ifdef _WIN32
  const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(
      nullptr, L"open", path_from_utf8(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result > 32) return true;
  diag("Could not open the browser: error " + std::to_string(result));
  return false;
#else
  // Started as a program, not through a shell, so nothing in the address
  // is read as a command; reaped by a thread, so it leaves no zombie.
  pid_t pid;
  char program[] = "xdg-open";
  std::string argument = url;
  char* argv[] = {program, argument.data(), nullptr};
  if (const int error = posix_spawnp(&pid, program, nullptr, nullptr, argv, environ); error != 0) {
    diag("Could not open the browser: xdg-open: " +
         std::error_code(error, std::generic_category()).message());
    return false;
  }
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return true;
#endif
}

std::optional<std::filesystem::path> user_state_dir() {
  namespace fs = std::filesystem;
  std::error_code ec;
#ifdef _WIN32
  PWSTR local = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local))) return std::nullopt;
  fs::path dir = fs::path(local) / L"Vantrel";
  CoTaskMemFree(local);
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  return dir;
#else
  fs::path dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    dir = fs::path(runtime) / "vantrel";
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    dir = fs::path(home) / ".local" / "state" / "vantrel";
  } else {
    return std::nullopt;
  }
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  // Whatever made it, it is this user's alone from now on.
  if (chmod(dir.c_str(), 0700) != 0) return std::nullopt;
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || st.st_uid != geteuid()) return std::nullopt;
  return dir;
#endif
}

bool write_private_file(const std::filesystem::path& file, const std::string& text) {
#ifndef _WIN32
  // Made with its mode, never readable by others for a moment.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool written = fchmod(fd, 0600) == 0;
  for (std::size_t at = 0; written && at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) at += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && written;
#else
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
#endif
}

void on_end_request(std::function<void()> on_end) {
  end_handler() = std::move(on_end);
#ifdef _WIN32
  SetConsoleCtrlHandler(console_event, TRUE);
#else
  // Blocked here, before any other thread exists, so every thread inherits
  // the mask and only the waiting thread takes them.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP})
    sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int taken = 0;
    sigwait(&signals, &taken);
    if (auto& end = end_handler()) end();
  }).detach();
#endif
}

}  // namespace vantrel
