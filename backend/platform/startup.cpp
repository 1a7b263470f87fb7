#include "platform/startup.h"

#include <cstdio>
#include <system_error>

#include "platform/diag.h"
#include "platform/text_encoding.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vantrel {

std::filesystem::path resource_root_of(const std::filesystem::path& executable) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!executable.empty()) {
    const fs::path dir = executable.parent_path();
    // Beside it: an installed Windows folder, and the Windows build.
    if (fs::exists(dir / "frontend" / "index.html", ec)) return dir;
    // The FHS layout of a package: PREFIX/bin/vantrel, PREFIX/share/vantrel.
    const fs::path shared = (dir / ".." / "share" / "vantrel").lexically_normal();
    if (fs::exists(shared / "frontend" / "index.html", ec)) return shared;
  }
  // From the source tree, which holds this unit at backend/platform/.
  return fs::absolute(fs::path(__FILE__).parent_path().parent_path().parent_path(), ec);
}

std::filesystem::path resource_root() {
#ifdef _WIN32
  wchar_t module[MAX_PATH];
  const std::filesystem::path exe(
      std::wstring(module, GetModuleFileNameW(nullptr, module, MAX_PATH)));
#else
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
  return resource_root_of(exe);
}

std::string resource_path(const std::string& relative_path) {
  return utf8_of(resource_root() / path_from_utf8(relative_path).make_preferred());
}

std::string get_icon_path() {
#ifdef _WIN32
  std::error_code ec;
  if (const auto ico = resource_path("icon.ico"); std::filesystem::exists(path_from_utf8(ico), ec))
    return ico;
#endif
  // Returned without a check that it exists, unlike the .ico above.
  return resource_path("icon.png");
}

std::string file_url(const std::string& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string p = path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::string url = "file://";
  std::size_t from = 0;
  // A drive path ("C:/...") keeps its letter and colon after the empty authority.
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    url += '/';
    url += p.substr(0, 2);
    from = 2;
  }
  for (std::size_t i = from; i < p.size(); ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '.' || c == '-' || c == '~' || c == '/';
    if (plain) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 0xF];
    }
  }
  return url;
}

void set_windows_app_id() {
#ifdef _WIN32
  // Looked up at run time, as the shell library may be missing.
  using SetId = HRESULT(WINAPI*)(PCWSTR);
  HMODULE shell = LoadLibraryW(L"shell32.dll");
  const auto set_id = shell ? reinterpret_cast<SetId>(reinterpret_cast<void*>(
                                  GetProcAddress(shell, "SetCurrentProcessExplicitAppUserModelID")))
                            : nullptr;
  if (!set_id) {
    diag("Could not set Windows AppUserModelID: error " + std::to_string(GetLastError()));
    return;
  }
  const std::string id = APP_USER_MODEL_ID;
  set_id(std::wstring(id.begin(), id.end()).c_str());  // ASCII
#endif
}

void attach_parent_console() {
#ifdef _WIN32
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if ((out == nullptr || out == INVALID_HANDLE_VALUE) && AttachConsole(ATTACH_PARENT_PROCESS)) {
    // One that cannot be reopened goes nowhere, as it did.
    [[maybe_unused]] FILE* const out_file = std::freopen("CONOUT$", "w", stdout);
    [[maybe_unused]] FILE* const err_file = std::freopen("CONOUT$", "w", stderr);
  }
#endif
}

}  // namespace vantrel
