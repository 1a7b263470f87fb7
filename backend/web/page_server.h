#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/window.h"

namespace vantrel {

struct PageServerSettings {
  std::string listen_address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: the system picks one
  // The names the page may be reached by, without the port ("127.0.0.1",
  // "localhost", ...); the port is added once it is known.
  std::vector<std::string> host_names;
  std::filesystem::path root;  // the page's folder; nothing outside it is served
  std::string token;           // every request shows it
  std::string policy;          // the page's Content-Security-Policy
};

// The browser shell's window: an HTTP server for the page's files and one
// WebSocket that carries the bridge, calls one way and notifications the
// other, in the same order and with the same coalescing as the Qt window's
// script queue. One page is live at a time: the newest to connect, the one
// before told so plainly.
//
// The server runs on a thread of its own and the page's calls on a pool of
// workers, so a call that blocks (a connect, a scan) or a page that has
// stopped reading holds up only that page: notify() never waits for one.
class PageServer : public Window {
 public:
  // Kept below what a preset's file takes in base64 (1 MiB of bytes): a
  // message larger than this is answered with a failure record, unread.
  static constexpr std::size_t MAX_MESSAGE = 2 << 20;
  // A page that has not taken a notification in this long has stopped: it
  // is let go, and reconnects on its own if it is alive after all.
  static constexpr std::chrono::seconds STALL_LIMIT{20};
  // Connections at once (pages and their files); more are closed unanswered.
  static constexpr std::size_t MAX_CONNECTIONS = 64;
  // A page's calls under way and messages waiting to be written, at most;
  // reading its socket waits beyond that, so a page that sends without
  // reading backs up on its own socket.
  static constexpr std::size_t MAX_CALLS_AT_ONCE = 32;
  // The WebSocket close codes the page reads.
  static constexpr std::uint16_t CLOSE_ENDED = 4000;
  static constexpr std::uint16_t CLOSE_REPLACED = 4001;

  // Listens at once; throws std::exception saying why it cannot.
  // `on_quit` is called, on a worker, when the page asks Vantrel to end.
  PageServer(PageServerSettings settings, PageCallHandler on_call, std::function<void()> on_quit);
  ~PageServer() override;
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::uint16_t port() const;
  // The address the operator opens: the first host name, the port, the token.
  std::string url() const;

  void notify(const Notification& n, Delivery delivery) override;
  // The browser hands preset files over itself (export_preset,
  // import_preset): there is no dialog to show.
  std::vector<std::string> save_file_dialog(const std::vector<std::string>& filters,
                                            const std::string& proposed_name) override;
  std::vector<std::string> open_file_dialog(const std::vector<std::string>& filters) override;
  void quit() override;

  // Tells the live page that Vantrel has ended, waiting at most `limit` for
  // the word to go out.
  void say_ended(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The Content-Security-Policy the page is served with: its own files, and
// its WebSocket; Qt's channel script for the window. The page's own meta
// element says the same but for what only a header can say.
inline constexpr const char* PAGE_POLICY =
    "default-src 'none'; script-src 'self' qrc:; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace vantrel
