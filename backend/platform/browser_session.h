#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// What the browser shell needs of the system: a secret nobody can guess,
// the operator's browser, a place only this user can read, and the
// operator's request to end.

namespace vantrel {

// `bytes` random bytes from the system's own generator, as hexadecimal.
// Throws std::runtime_error when the system gives none.
std::string random_token(std::size_t bytes = 24);

// Opens `url` in the operator's default browser (xdg-open; the shell on
// Windows), without waiting for it. False, with a diagnostic line, when
// that could not be started.
bool open_in_browser(const std::string& url);

// The folder for what one user's running Vantrel leaves for the next start
// (its address and token), made if missing so that only this user can read
// it: $XDG_RUNTIME_DIR/vantrel (else ~/.local/state/vantrel), mode 0700;
// %LOCALAPPDATA%\Vantrel on Windows, which is the user's own. None when
// there is no such place.
std::optional<std::filesystem::path> user_state_dir();
// Writes `text` to `file`, readable by this user alone (mode 0600).
bool write_private_file(const std::filesystem::path& file, const std::string& text);

// Calls `on_end` once, on a thread of its own, when the operator asks the
// program to end from outside the page: Ctrl+C, the terminal or console
// closing, SIGTERM, the session ending. Call before any other thread starts.
void on_end_request(std::function<void()> on_end);

}  // namespace vantrel
