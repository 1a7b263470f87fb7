#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace vantrel {

// `text` escaped as the body of a JSON string, with single quotes escaped as
// well, so it can stand inside a single-quoted script string literal.
std::string js_string_body(std::string_view text);

// One notification for the page: the page's handler `window.<name>` and its
// arguments. Each shell hands it over its own way: the Qt window as a
// script, the browser shell as a record.
struct Notification {
  std::string name;  // "onTallyUpdate", ...
  Json args = Json::array();
};

// `n` as the script that runs it in the page: texts as single-quoted string
// literals, records as JSON, all in ASCII, so nothing a peer sent can end a
// literal early or reach the page as anything but data.
std::string script_of(const Notification& n);
// `n` as the record the browser shell sends: {"name": ..., "args": [...]},
// in ASCII, bytes that are not UTF-8 replaced.
std::string record_of(const Notification& n);

// Whether a script for the page must run, or only the newest of its kind.
struct Delivery {
  enum Kind {
    every,   // runs, in order with the others
    newest,  // a newer one replaces it while it waits: only the latest tally matters
    // Runs once no script of the other kinds waits, and a newer one with the
    // same key replaces it while it waits: a light's health, of which only
    // the latest counts and which must never hold up a tally.
    status,
  };
  Delivery(Kind kind = every, std::string key = {}) : kind(kind), key(std::move(key)) {}
  bool operator==(const Delivery&) const = default;

  Kind kind;
  std::string key;  // for `status`
};

// What the bridge needs of the main window. The Qt window implements it;
// tests record what it is asked.
class Window {
 public:
  virtual ~Window() = default;
  // Hands `n` to the page; throws std::exception on failure.
  virtual void notify(const Notification& n, Delivery delivery) = 0;
  // Native file dialogs, shown while the calling thread waits for the
  // operator. Each filter reads like "Preset Files (*.txt)". They give the
  // chosen paths: none when the operator cancelled.
  virtual std::vector<std::string> save_file_dialog(const std::vector<std::string>& filters,
                                                    const std::string& proposed_name) = 0;
  virtual std::vector<std::string> open_file_dialog(const std::vector<std::string>& filters) = 0;
  // Ends the program as the operator closing the window does; may return
  // before it has ended.
  virtual void quit() = 0;
};

// The one-slot window holder: filled once the window exists, and emptied
// when it closes, after which no thread reaches the window.
class WindowRef {
 public:
  // At start-up, before any other thread exists.
  void open(Window* window);
  // Returns once no thread is handing the window a notification; those
  // asked for after it are dropped.
  void close();
  // Hands `n` to the page through the window; false when it is closed.
  bool notify(const Notification& n, Delivery delivery);
  // The window for a dialog, which waits for the operator and so is not held
  // up by close(); null once closed. The window outlives the program's
  // threads (the program ends as it closes).
  Window* window();

 private:
  std::mutex lock_;  // held while a script is handed to the window
  Window* window_ = nullptr;
};

// Runs one call of the page, text in and text out: operation `op` with its
// arguments as JSON text, giving the result record as JSON text. It may
// block (a connect, a scan, a dialog), so the window calls it on a worker
// thread, never on the GUI thread.
using PageCallHandler = std::function<std::string(const std::string& op, const std::string& args)>;

}  // namespace vantrel
