// The start-up routine of the app unit; it needs the Qt window, so it is
// built into the application rather than the core.
#include <chrono>
#include <filesystem>
#include <thread>

#include "app.h"
#include "platform/web_window.h"

namespace vantrel {
namespace {

void on_started(WebWindow& window) {
  // Off the GUI thread, so the loop is not held up; the maximise itself is
  // carried out on the GUI thread.
  std::thread([&window] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    window.maximize();
  }).detach();
}

}  // namespace

void main() {
  set_windows_app_id();
  auto window_ref = std::make_shared<WindowRef>();
  auto api = std::make_shared<Api>(window_ref);
  const std::string url = file_url(resource_path("frontend/index.html"));
  const std::string icon_path = get_icon_path();

  WebWindow window(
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
      api);
  window_ref->window = &window;

  std::error_code ec;
  std::optional<std::string> icon;
  if (std::filesystem::exists(icon_path, ec)) icon = icon_path;
  WebWindow::start(
      window, [&window] { on_started(window); }, icon);
}

}  // namespace vantrel
