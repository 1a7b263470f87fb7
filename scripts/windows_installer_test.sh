#!/usr/bin/env bash
# The test command's Windows installer stage, after scripts/windows_test.sh
# (whose build it packs): makes Vantrel-VERSION-setup.exe with makensis from
# build-windows, runs it silently under Wine as an administrator's Windows
# would, starts the installed vantrel.exe and fetches its page over
# 127.0.0.1, then runs the uninstaller the registry names, silently, and
# checks that its folder, shortcut and registry key are gone.
#   scripts/windows_installer_test.sh [BUILD_DIR]   (default: build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/builds.sh
source scripts/wine_session.sh
started=$SECONDS
export LC_ALL=C.UTF-8

if [ -n "${1:-}" ]; then dir=$1; else dir=$(configure windows); fi
dir=$(realpath "$dir")
cmake --build "$dir" -j 2 --target vantrel # up to date after the Windows stage
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
setup=$dir/Vantrel-$version-setup.exe
# What the installer takes: the program stripped (its debug information is
# 30 times the program), with its page and icon, as `cmake --install` lays them out.
files=$dir/installer-files
rm -rf "$files"
cmake --install "$dir" --prefix "$files" --strip >/dev/null
makensis -V2 -DVERSION="$version" -DSOURCE="$files/lib/vantrel" -DOUTFILE="$setup" \
  packaging/windows/installer.nsi
echo "installer: $(basename "$setup"), $(stat -c %s "$setup") bytes"

wine_session_start "$dir"
trap wine_session_end EXIT
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vantrel'
installed="$WINEPREFIX/drive_c/Program Files/Vantrel"
shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Vantrel.lnk"
fail() {
  echo "$*" >&2
  exit 1
}
# A value of the uninstall key, as `reg query` prints it ("NAME REG_SZ VALUE").
reg_value() {
  "$WINE" reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z]* *//p"
}
# Until PROBE succeeds, up to 60 s: the uninstaller Windows starts hands its
# work to a copy of itself and returns at once.
wait_for() {
  local what=$1 end=$((SECONDS + 60))
  shift
  until "$@"; do
    [ $SECONDS -lt $end ] || fail "timed out waiting for $what"
    sleep 0.2
  done
}

echo "=== windows installer: silent install"
# An old one left by a stage that was stopped.
rm -rf "$installed"
"$WINE" reg delete "$key" /f >/dev/null 2>&1 || true
"$WINE" "$setup" /S
for f in vantrel.exe icon.ico uninstall.exe frontend/index.html; do
  [ -f "$installed/$f" ] || fail "not installed: Program Files/Vantrel/$f"
done
diff -r "$dir/frontend" "$installed/frontend" >/dev/null || fail "the installed page is not the build's"
[ -f "$shortcut" ] || fail "no Start-menu shortcut"
[ "$(reg_value DisplayVersion)" = "$version" ] || fail "the uninstall key gives version [$(reg_value DisplayVersion)]"
uninstall=$(reg_value QuietUninstallString)
[ "$uninstall" = '"C:\Program Files\Vantrel\uninstall.exe" /S' ] || fail "QuietUninstallString is [$uninstall]"

echo "=== windows installer: the installed vantrel.exe serves its page"
# Its page in headless Chromium on the Linux side (Wine's sockets are the host's).
timeout --kill-after=10 300 node --experimental-websocket tests/e2e/installed_test.mjs \
  --command "'$WINE' 'C:\Program Files\Vantrel\vantrel.exe' --browser --no-open --port 0" \
  --page "$installed/frontend" --version "$version"

echo "=== windows installer: silent uninstall, as the registry names it"
"$WINE" 'C:\Program Files\Vantrel\uninstall.exe' /S
gone() { [ ! -e "$installed" ] && [ ! -e "$shortcut" ] && ! "$WINE" reg query "$key" >/dev/null 2>&1; }
wait_for "the folder, shortcut and key to go" gone
echo "windows installer stage: $((SECONDS - started)) s"
