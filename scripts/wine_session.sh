# Wine for the Windows suites, sourced by the scripts that run them:
#   wine_session_start DIR   a Wine prefix of DIR's own (DIR/wine), made or
#                            brought up to date and left to settle, then one
#                            server kept up, with Wine's own processes running
#   wine_session_end         ends that server and every process of the prefix
# The first Wine process of a server starts the server and Wine's own
# processes (services, the desktop, the device drivers), and they inherit its
# standard output and error. Started by a test, they kept its output open
# until the last test had ended, and ctest, waiting for that output to close,
# timed the test out. So a session starts them here, before any test.

WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver

wine_session_start() {
  mkdir -p "$1"
  local dir log
  dir=$(cd "$1" && pwd)
  log=$dir/wine.log
  # Quiet, offering no add-ons (.NET, the HTML engine).
  export WINEPREFIX=$dir/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  "$WINESERVER" -k 2>/dev/null || true # one left by a run that was stopped
  # The prefix made or updated, and everything that started for it ended, so
  # nothing is still writing the prefix when a test starts.
  "$WINE" wineboot --init >"$log" 2>&1
  "$WINESERVER" -w
  "$WINESERVER" -p >>"$log" 2>&1
  "$WINE" wineboot --init >>"$log" 2>&1
}

wine_session_end() {
  "$WINESERVER" -k 2>/dev/null || true
}
