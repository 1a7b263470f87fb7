#include "web/page_access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "locale_env.h"

namespace vantrel {
namespace {

const PageAccess ACCESS{{"127.0.0.1:8190", "localhost:8190"}, "secret", "vantrel-8190"};

TEST(PageAccess, OnlyThePagesOwnHostOriginAndTokenGetIn) {
  const struct {
    const char* name;
    bool allowed;
    bool got;
  } cases[] = {
      {"host_by_address", true, ACCESS.host_allowed("127.0.0.1:8190")},
      {"host_by_name_any_case", true, ACCESS.host_allowed("LocalHost:8190")},
      {"host_of_a_rebound_name", false, ACCESS.host_allowed("attacker.example:8190")},
      {"host_on_another_port", false, ACCESS.host_allowed("127.0.0.1:80")},
      {"no_host", false, ACCESS.host_allowed("")},
      {"no_origin", true, ACCESS.origin_allowed("", "127.0.0.1:8190")},
      {"own_origin", true, ACCESS.origin_allowed("http://127.0.0.1:8190", "127.0.0.1:8190")},
      {"origin_of_the_other_own_name", false,
       ACCESS.origin_allowed("http://localhost:8190", "127.0.0.1:8190")},
      {"foreign_origin", false, ACCESS.origin_allowed("http://evil.example", "127.0.0.1:8190")},
      {"origin_null", false, ACCESS.origin_allowed("null", "127.0.0.1:8190")},
      {"origin_over_https", false,
       ACCESS.origin_allowed("https://127.0.0.1:8190", "127.0.0.1:8190")},
      {"own_origin_on_a_foreign_host", false,
       ACCESS.origin_allowed("http://evil.example:8190", "evil.example:8190")},
      {"cookie", true, ACCESS.token_in_cookie("a=1; vantrel-8190=secret; b=2")},
      {"cookie_among_a_wrong_one", true,
       ACCESS.token_in_cookie("vantrel-8190=x; vantrel-8190=secret")},
      {"cookie_wrong", false, ACCESS.token_in_cookie("vantrel-8190=secreT")},
      {"cookie_of_another_port", false, ACCESS.token_in_cookie("vantrel-8191=secret")},
      {"cookie_prefix_of_token", false, ACCESS.token_in_cookie("vantrel-8190=secre")},
      {"cookie_empty", false, ACCESS.token_in_cookie("")},
      {"query", true, ACCESS.token_in_query("x=1&token=secret")},
      {"query_wrong", false, ACCESS.token_in_query("token=secret2")},
      {"query_other_name", false, ACCESS.token_in_query("tokens=secret")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.got, c.allowed) << c.name;
}

// The crew's pages are reached by any of the computer's addresses, so only
// the name in `Host` tells a phone from a site made to point at the computer.
TEST(PageAccess, TheCrewPagesAnswerToTheComputersAddressesAndNamesAlone) {
  const std::vector<std::string> names = {"studio-pc", "studio-pc.local"};
  const struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"192.168.1.20:8100", true},
      {"10.0.0.1:8100", true},
      {"255.255.255.255:8100", true},
      {"192.168.1.20", true},  // no port: as a browser writes port 80's
      {"localhost:8100", true},
      {"LOCALHOST:8100", true},
      {"studio-pc:8100", true},
      {"Studio-PC.local:8100", true},
      {"studio-pc.local.:8100", true},
      {"192.168.1.20:8101", false},
      {"192.168.1.20:", false},
      {"192.168.1.20:08100", false},
      {"tally.example:8100", false},
      {"192.168.1.20.tally.example:8100", false},
      {"studio-pc.tally.example:8100", false},
      {"256.1.1.1:8100", false},
      {"1.2.3:8100", false},
      {"1.2.3.4.5:8100", false},
      {"0001.2.3.4:8100", false},
      {"1..2.3:8100", false},
      {"[::1]:8100", false},
      {":8100", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(crew_host_allowed(c.host, 8100, names), c.allowed) << c.host;
  EXPECT_FALSE(crew_host_allowed("studio-pc:8100", 8100, {})) << "a name not the computer's";
}

TEST(PageAccess, PageFilesAreOrdinaryFilesInsideTheFolderAlone) {
  test::TempDir dir;
  namespace fs = std::filesystem;
  const fs::path root = fs::path(dir.path()) / "frontend";
  fs::create_directories(root / "sub");
  std::ofstream(root / "index.html") << "page";
  std::ofstream(root / "app.js") << "js";
  std::ofstream(root / "sub" / "a.css") << "css";
  std::ofstream(fs::path(dir.path()) / "secret.txt") << "not the page's";
  std::ofstream(root / ".hidden") << "hidden";
  std::error_code ec;
  fs::create_symlink(fs::path(dir.path()) / "secret.txt", root / "link.txt", ec);
  const bool links = !ec;

  const struct {
    const char* target;
    const char* file;  // relative to the folder; null: refused
  } cases[] = {
      {"/", "index.html"},
      {"/app.js", "app.js"},
      {"/sub/a.css", "sub/a.css"},
      {"/%61pp.js", "app.js"},
      {"/../secret.txt", nullptr},
      {"/sub/../../secret.txt", nullptr},
      {"/%2e%2e/secret.txt", nullptr},
      {"/%2E%2E%2Fsecret.txt", nullptr},
      {"/..%5csecret.txt", nullptr},
      {"/sub\\..\\..\\secret.txt", nullptr},
      {"/./app.js", nullptr},
      {"//app.js", nullptr},
      {"/sub/", nullptr},
      {"/sub", nullptr},
      {"/.hidden", nullptr},
      {"/C:/Windows/win.ini", nullptr},
      {"/app.js%00.png", nullptr},
      {"/app.js::$DATA", nullptr},
      {"/%zz", nullptr},
      {"/%2", nullptr},
      {"/missing.js", nullptr},
      {"app.js", nullptr},
      {"/link.txt", nullptr},  // a link out of the folder
  };
  for (const auto& c : cases) {
    if (std::string_view(c.target) == "/link.txt" && !links) continue;
    const auto got = page_file(root, c.target);
    if (!c.file) {
      EXPECT_FALSE(got) << c.target << " gave " << got->string();
      continue;
    }
    ASSERT_TRUE(got) << c.target;
    EXPECT_EQ(*got, fs::canonical(root / c.file)) << c.target;
  }
}

TEST(PageAccess, OnlyTheKindsOfFileThePageUsesHaveAType) {
  EXPECT_EQ(content_type_of("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_of("app.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_of("style.css"), "text/css; charset=utf-8");
  EXPECT_FALSE(content_type_of("preset.txt"));
  EXPECT_FALSE(content_type_of("Makefile"));
}

}  // namespace
}  // namespace vantrel
