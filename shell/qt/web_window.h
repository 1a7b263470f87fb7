#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/window.h"

namespace vantrel {

struct WindowSettings {
  std::string title;
  std::string url;  // the page, as a file URL
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  std::string background;  // "#rrggbb", shown wherever the page has not painted
  bool developer_tools = false;
};

// The main window: a Qt web view showing the page, with the bridge published
// to it. The page's calls go to `on_call` on a pool of worker threads, never
// on the GUI thread; scripts may be asked for from any thread and are run on
// the GUI thread one after another, in the order each thread asked.
class WebWindow : public Window {
 public:
  WebWindow(const WindowSettings& settings, PageCallHandler on_call);
  ~WebWindow() override;
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  void notify(const Notification& n, Delivery delivery) override;
  // Shown on the GUI thread while the calling (worker) thread waits.
  std::vector<std::string> save_file_dialog(const std::vector<std::string>& filters,
                                            const std::string& proposed_name) override;
  std::vector<std::string> open_file_dialog(const std::vector<std::string>& filters) override;
  // Closes the window, as the operator's click on its close button does.
  void quit() override;
  // On the GUI thread: maximises the window once `delay` has passed.
  void maximize_after(std::chrono::milliseconds delay);

  // Shows the window and runs the GUI loop until the window is closed.
  // `on_started` runs once the loop is running.
  static void start(WebWindow& window, const std::function<void()>& on_started,
                    const std::optional<std::string>& icon);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel
