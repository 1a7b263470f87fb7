#pragma once

#include <filesystem>
#include <string>

// What the program needs of the system to start: where its page and icons
// are, and on Windows the identifier the taskbar groups its windows by.

namespace vantrel {

inline constexpr const char* APP_USER_MODEL_ID = "Kellmoor.Vantrel.3";

// The directory every resource path is resolved against: the executable's
// own directory when its page is beside it (Windows), PREFIX/share/vantrel
// for an executable in PREFIX/bin (the Linux package), otherwise the source
// tree.
std::filesystem::path resource_root();
// The same for the executable at `executable`.
std::filesystem::path resource_root_of(const std::filesystem::path& executable);
std::string resource_path(const std::string& relative_path);
std::string get_icon_path();
// RFC 8089 file URL of an absolute path.
std::string file_url(const std::string& path);
// Sets APP_USER_MODEL_ID for the process on Windows; nothing elsewhere.
void set_windows_app_id();
// On Windows, a desktop program started from a console window has no
// standard output: its lines (--version, the usage, the address) would go
// nowhere. Without one, this writes standard output and error to the console
// it was started from, if any. Nothing elsewhere, nor for a program handed
// output of its own (a pipe, a file, as under Wine).
void attach_parent_console();

}  // namespace vantrel
