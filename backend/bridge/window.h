#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vantrel {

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
  // Asks the window to run `js` in the page; throws std::exception on failure.
  virtual void evaluate_js(const std::string& js, Delivery delivery) = 0;
  // Native file dialogs, shown while the calling thread waits for the
  // operator. Each filter reads like "Preset Files (*.txt)". They give the
  // chosen paths: none when the operator cancelled.
  virtual std::vector<std::string> save_file_dialog(const std::vector<std::string>& filters,
                                                    const std::string& proposed_name) = 0;
  virtual std::vector<std::string> open_file_dialog(const std::vector<std::string>& filters) = 0;
};

// The one-slot window holder: filled once the window exists, and emptied
// when it closes, after which no thread reaches the window.
class WindowRef {
 public:
  // At start-up, before any other thread exists.
  void open(Window* window);
  // Returns once no thread is asking the window to run a script; the scripts
  // asked for after it are dropped.
  void close();
  // Runs `js` in the page through the window; false when it is closed.
  bool evaluate_js(const std::string& js, Delivery delivery);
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
