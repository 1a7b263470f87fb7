// The start-up routine of the app unit; it needs the Qt window, so it is
// built into the application rather than the core.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app_main.h"
#include "bridge/app.h"
#include "platform/startup.h"
#include "platform/text_encoding.h"
#include "web_window.h"

namespace vantrel {

void main() {
  set_windows_app_id();
  auto window_ref = std::make_shared<WindowRef>();
  auto api = std::make_shared<Api>(window_ref);
  const std::string url = file_url(resource_path("frontend/index.html"));
  const std::string icon_path = get_icon_path();

  // Never destroyed: the program ends as the window closes, while page calls
  // and switcher threads may still be using what the window holds.
  auto* window = new WebWindow(
      WindowSettings{
          .title = "Vantrel",
          .url = url,
          .width = 900,
          .height = 700,
          .min_width = 800,
          .min_height = 600,
          .background = "#1a1a2e",
          .developer_tools = false,
      },
      [api](const std::string& op, const std::string& args) { return api->call_text(op, args); });
  window_ref->open(window);

  std::error_code ec;
  std::optional<std::string> icon;
  if (std::filesystem::exists(path_from_utf8(icon_path), ec)) icon = icon_path;
  // Maximised a moment after the loop starts, once the window manager has
  // placed the newly shown window, which could otherwise undo it.
  WebWindow::start(
      *window, [window] { window->maximize_after(std::chrono::milliseconds(300)); }, icon);

  // Closed: no thread reaches the window any more, and the program ends now.
  // Nothing is destroyed, so a scan or a connect under way holds nothing up
  // and no link sends its switcher a farewell.
  window_ref->close();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace vantrel
