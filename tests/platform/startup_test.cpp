#include "platform/startup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/text_encoding.h"

namespace vantrel {
namespace {

TEST(StartUp, FileUrlsPercentEncodeAllButPlainCharacters) {
  const struct {
    const char* path;
    const char* url;
  } cases[] = {
      {"/opt/vantrel/frontend/index.html", "file:///opt/vantrel/frontend/index.html"},
      {"/tmp/my show/Zoë/index.html", "file:///tmp/my%20show/Zo%C3%AB/index.html"},
      {"/a/#?%;'~_-.x", "file:///a/%23%3F%25%3B%27~_-.x"},
      {"C:\\Users\\Zoë\\index.html", "file:///C:/Users/Zo%C3%AB/index.html"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(file_url(c.path), c.url) << c.path;
}

TEST(StartUp, ResourcesResolveAgainstTheSourceTreeWhenNotInstalled) {
  namespace fs = std::filesystem;
  const fs::path root = resource_root();
  EXPECT_TRUE(fs::exists(root / "backend" / "platform" / "startup.cpp")) << root;
#ifdef _WIN32
  const char* icon = "icon.ico";
#else
  const char* icon = "icon.png";
#endif
  EXPECT_EQ(path_from_utf8(resource_path("frontend/index.html")), root / "frontend" / "index.html");
  EXPECT_EQ(path_from_utf8(get_icon_path()), root / icon);
}

}  // namespace
}  // namespace vantrel
