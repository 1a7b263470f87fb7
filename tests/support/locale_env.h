#pragma once

#include <optional>
#include <string>

namespace vantrel::test {

// A fresh folder under the system's temporary directory, removed with all it
// holds when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

#ifndef _WIN32
// The locale variables a program reads (LC_ALL, LC_CTYPE, LANG, LOCPATH), set
// for the object's life and put back afterwards. std::nullopt unsets one.
// Changes the process environment: only for tests that run no other threads.
class ScopedLocaleEnv {
 public:
  ScopedLocaleEnv(std::optional<std::string> lc_all, std::optional<std::string> lc_ctype,
                  std::optional<std::string> lang, std::optional<std::string> locpath);
  ~ScopedLocaleEnv();
  ScopedLocaleEnv(const ScopedLocaleEnv&) = delete;
  ScopedLocaleEnv& operator=(const ScopedLocaleEnv&) = delete;

 private:
  static constexpr const char* NAMES[] = {"LC_ALL", "LC_CTYPE", "LANG", "LOCPATH"};
  std::optional<std::string> saved_[4];
};

// A locale compiled with localedef into a folder of its own, so tests need no
// locale installed on the machine (only the locale sources of `locales`). Use
// it with LOCPATH=dir() and the locale name name(). Throws if localedef fails.
class GeneratedLocale {
 public:
  GeneratedLocale(const std::string& source, const std::string& charmap);

  const std::string& dir() const { return dir_.path(); }
  const std::string& name() const { return name_; }

 private:
  TempDir dir_;
  std::string name_;
};
#endif

}  // namespace vantrel::test
