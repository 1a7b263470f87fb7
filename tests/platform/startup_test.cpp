#include "platform/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "locale_env.h"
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

TEST(StartUp, ResourcesAreFoundBesideTheProgramOrInItsPrefixsShare) {
  namespace fs = std::filesystem;
  const fs::path source_tree = resource_root_of({});
  const struct {
    const char* name;
    std::vector<const char*> pages;  // index.html made in each folder's frontend/
    const char* executable;
    const char* root;  // nullptr: the source tree
  } cases[] = {
      {"beside it", {"app"}, "app/vantrel", "app"},
      {"packaged", {"usr/share/vantrel"}, "usr/bin/vantrel", "usr/share/vantrel"},
      {"beside it before the share",
       {"usr/bin", "usr/share/vantrel"},
       "usr/bin/vantrel",
       "usr/bin"},
      {"a share of another prefix", {"opt/share/vantrel"}, "usr/bin/vantrel", nullptr},
      {"a share without the page", {}, "usr/bin/vantrel", nullptr},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path root = path_from_utf8(dir.path());
    fs::create_directories(root / "usr" / "share" / "vantrel");  // no page unless a case makes one
    for (const char* folder : c.pages) {
      fs::create_directories(root / folder / "frontend");
      std::ofstream(root / folder / "frontend" / "index.html") << "<!DOCTYPE html>";
    }
    const fs::path expected = c.root ? root / c.root : source_tree;
    EXPECT_EQ(resource_root_of(root / c.executable).lexically_normal(), expected.lexically_normal())
        << c.name;
  }
}

}  // namespace
}  // namespace vantrel
