/*
 * Gives tests locale settings of their own: a temporary folder, a locale that localedef compiles
 * into such a folder, and a scoped change of the variables that select it. The generated locale
 * must outlive its use, since its folder goes with it.
 */
#include "locale_env.h"

#include <stdlib.h>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "loopback.h"
#include "platform/text_encoding.h"

namespace vantrel::test {

TempDir::TempDir() {
  // create_directory() reports whether it made the folder, so a name that is
  // taken is never shared: another is tried.
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto dir =
        std::filesystem::temp_directory_path() /
        ("vantrel-" + std::to_string(peers::process_id()) + "-" + std::to_string(random()));
    // A folder that already exists gives false and another try; other errors throw out of the loop
    // at once.
    if (std::filesystem::create_directory(dir)) {
      path_ = utf8_of(dir);  // paths are UTF-8 in the core, as in the tests
      return;
    }
  }
  throw std::runtime_error("no fresh temporary folder");
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_from_utf8(path_), ignored);
}

#ifndef _WIN32
ScopedLocaleEnv::ScopedLocaleEnv(std::optional<std::string> lc_all,
                                 std::optional<std::string> lc_ctype,
                                 std::optional<std::string> lang,
                                 std::optional<std::string> locpath) {
  // Same order as NAMES, since the index pairs each value with its variable.
  const std::optional<std::string>* values[] = {&lc_all, &lc_ctype, &lang, &locpath};
  for (int i = 0; i < 4; ++i) {
    // Copied, as setenv may invalidate getenv's pointer. A variable that was not set leaves
    // saved_[i] empty, and the destructor unsets it again.
    if (const char* old = std::getenv(NAMES[i])) saved_[i] = old;
    if (*values[i]) {
      ::setenv(NAMES[i], values[i]->value().c_str(), 1);
    } else {
      ::unsetenv(NAMES[i]);
    }
  }
}

ScopedLocaleEnv::~ScopedLocaleEnv() {
  for (int i = 0; i < 4; ++i) {
    if (saved_[i]) {
      ::setenv(NAMES[i], saved_[i]->c_str(), 1);
    } else {
      ::unsetenv(NAMES[i]);
    }
  }
}

GeneratedLocale::GeneratedLocale(const std::string& source, const std::string& charmap)
    : name_(source + "." + charmap) {
  const std::string out = dir_.file(name_);
  // -c: write the locale even where the sources draw warnings.
  const std::string command =
      "localedef -c -i '" + source + "' -f '" + charmap + "' '" + out + "' >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  // Judged by the file, not the status, because localedef can report failure for mere warnings
  // after it has written the locale.
  if (!std::filesystem::exists(out + "/LC_CTYPE")) {
    throw std::runtime_error("localedef could not build " + name_ + " (status " +
                             std::to_string(status) +
                             "; the locales package provides its sources)");
  }
}

#endif

}  // namespace vantrel::test
