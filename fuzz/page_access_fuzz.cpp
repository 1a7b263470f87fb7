// The web servers' reading of a request's path, cookie and query on any
// text: a path names a regular file inside the page's folder or nothing,
// only the token (or the crew's code) itself gets in, and a crew tally path
// names an input in range or none. The folder is a small one of the
// target's own, with a file beside it that no path may reach.

#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "web/page_access.h"

using namespace vantrel;
using fuzz::check;

namespace {

const std::filesystem::path& root() {
  static const std::filesystem::path dir = [] {
    namespace fs = std::filesystem;
    const fs::path base =
        fs::temp_directory_path() / ("vantrel-fuzz-page-" + std::to_string(getpid()));
    fs::create_directories(base / "frontend" / "sub");
    std::ofstream(base / "frontend" / "index.html") << "page";
    std::ofstream(base / "frontend" / "sub" / "a.js") << "js";
    std::ofstream(base / "secret.txt") << "outside";
    return fs::canonical(base / "frontend");
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto file = page_file(root(), text)) {
    const auto [end, _] = std::mismatch(root().begin(), root().end(), file->begin(), file->end());
    check(end == root().end(), "a path names a file outside the page's folder");
    check(std::filesystem::is_regular_file(*file), "a path names something that is no file");
  }
  const PageAccess access{{"127.0.0.1:8190"}, "0123456789abcdef", "vantrel-8190"};
  if (access.token_in_cookie(text) || access.token_in_query(text)) {
    check(text.find("0123456789abcdef") != std::string_view::npos,
          "a cookie or query without the token gets in");
  }
  if (access.host_allowed(text)) check(text.size() == 14, "a host that is not the page's own");
  const CrewAccess crew{"Crew42", "vantrel-crew-8100"};
  if (crew.allowed(text, "") || crew.allowed("", text)) {
    check(text.find("Crew42") != std::string_view::npos,
          "a query or cookie without the code gets in");
  }
  if (const auto input = crew_tally_input(text, 1000)) {
    check(*input >= 1 && *input <= 1000, "a tally page for an input out of range");
    check(text == "/tally/" + std::to_string(*input), "a tally path that is not one input's");
  }
  if (CrewAccess::valid_code(text)) {
    check(std::all_of(text.begin(), text.end(),
                      [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }),
          "a code that is not letters and digits");
  }
  return 0;
}
