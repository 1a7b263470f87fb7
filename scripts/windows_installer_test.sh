#!/usr/bin/env bash
# The test command's Windows installer stage, after scripts/windows_test.sh
# (whose build it packs): makes Vantrel-VERSION-setup.exe with makensis from
# build-windows, runs it silently under Wine as an administrator's Windows
# would, checks what it installed and registered, that it leaves a folder of
# someone else's alone and neither replaces nor removes a running Vantrel,
# starts the installed vantrel.exe and fetches its page over 127.0.0.1, then
# runs the uninstaller as the registry's QuietUninstallString names it and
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

fail() {
  echo "$*" >&2
  exit 1
}
# The four numbers from 0 to 65535 Windows keeps in a program's version
# resource, for a version: its leading numeric parts, then zeros ("1.0" and
# "1.0.0-rc1" are 1.0.0.0).
product_version() {
  local numbers parts i
  numbers=$(grep -oE '^[0-9]+(\.[0-9]+)*' <<<"$1") || { echo "version [$1] starts with no number" >&2; return 1; }
  IFS=. read -ra parts <<<"$numbers.0.0.0"
  for i in 0 1 2 3; do
    parts[i]=$((10#${parts[i]}))
    [ "${parts[i]}" -le 65535 ] || { echo "version [$1]: ${parts[i]} is over 65535" >&2; return 1; }
  done
  echo "${parts[0]}.${parts[1]}.${parts[2]}.${parts[3]}"
}
make_installer() { # VERSION SOURCE OUTFILE
  local numbers
  numbers=$(product_version "$1") || return 1
  makensis -V2 -DVERSION="$1" -DPRODUCT_VERSION="$numbers" -DSOURCE="$2" -DOUTFILE="$3" \
    packaging/windows/installer.nsi
}
# The product version in a program's version resource (VS_FIXEDFILEINFO).
resource_version() {
  python3 - "$1" <<'EOF'
import struct, sys
data = open(sys.argv[1], 'rb').read()
at = data.find(struct.pack('<I', 0xFEEF04BD))
if at < 0:
    sys.exit(f'no version resource in {sys.argv[1]}')
ms, ls = struct.unpack_from('<II', data, at + 16)
print(f'{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}')
EOF
}

echo "=== windows installer: the version resource of any version"
# makensis takes only four numbers; an installer of stand-ins is made in a moment.
stub=$dir/installer-stub
rm -rf "$stub"
mkdir -p "$stub/frontend"
: >"$stub/vantrel.exe"
: >"$stub/frontend/index.html"
cp icon.ico "$stub/"
versions=(
  # VERSION    its four numbers, or "refused"
  "0.9.0       0.9.0.0"
  "1           1.0.0.0"
  "1.0         1.0.0.0"
  "1.2.3.4     1.2.3.4"
  "1.2.3.4.5   1.2.3.4"
  "2.08.1      2.8.1.0"
  "1.0.0-rc1   1.0.0.0"
  "1.70000     refused"
)
for row in "${versions[@]}"; do
  read -r v want <<<"$row"
  if make_installer "$v" "$stub" "$stub/setup.exe" >"$stub/makensis.log" 2>&1; then
    got=$(resource_version "$stub/setup.exe")
  else
    got=refused
  fi
  rm -f "$stub/setup.exe"
  [ "$got" = "$want" ] || { cat "$stub/makensis.log" >&2; fail "version $v: the installer's version is $got, not $want"; }
done
rm -rf "$stub"
echo "${#versions[@]} versions, each with the four numbers Windows takes"

# What the installer takes: the program stripped (its debug information is
# 30 times the program), with its page and icon, as `cmake --install` lays them out.
files=$dir/installer-files
rm -rf "$files"
cmake --install "$dir" --prefix "$files" --strip >/dev/null
make_installer "$version" "$files/lib/vantrel" "$setup"
echo "installer: $(basename "$setup"), $(stat -c %s "$setup") bytes, version $(resource_version "$setup")"

wine_session_start "$dir"
trap wine_session_end EXIT
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vantrel'
installed="$WINEPREFIX/drive_c/Program Files/Vantrel"
shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Vantrel.lnk"
# Every Wine call bounded: one that hangs fails the stage, saying which.
win() {
  local status=0
  timeout --kill-after=10 120 "$WINE" "$@" || status=$?
  [ $status -ne 124 ] && [ $status -ne 137 ] || fail "timed out: wine $*"
  return $status
}
# A value of the uninstall key, as `reg query` prints it ("NAME REG_SZ VALUE");
# nothing when there is none.
reg_value() {
  { win reg query "$key" /v "$1" 2>/dev/null || true; } | tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z]* *//p"
}
key_exists() {
  local status=0
  win reg query "$key" >/dev/null 2>&1 || status=$?
  case $status in
    0) return 0 ;;
    1) return 1 ;;
    *) fail "reg query ended with $status" ;;
  esac
}
# Runs a command line, such as a value of the key, as a console runs it: the
# line as it stands in a batch file, its status the command's.
run_line() {
  local bat="$WINEPREFIX/drive_c/vantrel-test-line.bat" status=0
  printf '@%s\r\n@exit /b %%errorlevel%%\r\n' "$1" >"$bat"
  win cmd /c 'C:\vantrel-test-line.bat' || status=$?
  rm -f "$bat"
  return $status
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
installed_files=(vantrel.exe icon.ico uninstall.exe frontend/index.html)
all_installed() {
  local f
  for f in "${installed_files[@]}"; do
    [ -f "$installed/$f" ] || fail "$1: no Program Files/Vantrel/$f"
  done
}

# What a stage that was stopped may have left.
rm -rf "$installed" "$shortcut"
win reg delete "$key" /f >/dev/null 2>&1 || true

echo "=== windows installer: a folder of someone else's is left alone"
foreign=$WINEPREFIX/drive_c/Foreign
rm -rf "$foreign"
mkdir -p "$foreign/frontend"
echo theirs >"$foreign/frontend/theirs.txt"
echo theirs >"$foreign/uninstall.exe"
status=0
win "$setup" /S '/D=C:\Foreign' || status=$?
[ $status = 2 ] || fail "installing into a folder of someone else's ended with $status, not 2 (refused)"
[ "$(cat "$foreign/frontend/theirs.txt" "$foreign/uninstall.exe")" = $'theirs\ntheirs' ] &&
  [ "$(ls -A "$foreign")" = $'frontend\nuninstall.exe' ] || fail "the refused install changed C:\\Foreign: $(ls -AR "$foreign")"
! key_exists || fail "the refused install wrote the uninstall key"
rm -rf "$foreign"
echo "refused, with status 2, and nothing changed"

echo "=== windows installer: silent install, into an empty folder, then again over itself"
mkdir -p "$installed"
win "$setup" /S || fail "the silent install ended with $?"
# The second is an upgrade's path: the folder holds an earlier Vantrel.
win "$setup" /S || fail "installing again over the installed Vantrel ended with $?"
all_installed "installed"
diff -r "$dir/frontend" "$installed/frontend" >/dev/null || fail "the installed page is not the build's"
[ -f "$shortcut" ] || fail "no Start-menu shortcut"
# What Windows' list of apps shows and runs.
expect_value() {
  local got
  got=$(reg_value "$1")
  [ "$got" = "$2" ] || fail "the uninstall key's $1 is [$got], not [$2]"
}
expect_value DisplayName Vantrel
expect_value DisplayVersion "$version"
expect_value InstallLocation 'C:\Program Files\Vantrel'
expect_value UninstallString '"C:\Program Files\Vantrel\uninstall.exe"'
expect_value QuietUninstallString '"C:\Program Files\Vantrel\uninstall.exe" /S'
# In KiB, of the files as installed.
kib=$(find "$installed" -type f -printf '%s\n' | awk '{ bytes += $1 } END { print int(bytes / 1024) }')
expect_value EstimatedSize "$(printf '0x%x' "$kib")"
echo "installed: ${installed_files[*]}, the shortcut, the key (EstimatedSize $kib KiB)"
# The installed copy of the page marked, so that the page served is known
# for it (see below), and one replaced by a refused install shows.
marker="installed copy $(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
printf '<!-- %s -->\n' "$marker" >>"$installed/frontend/index.html"

echo "=== windows installer: neither replaced nor removed while Vantrel runs"
timeout --kill-after=10 120 "$WINE" 'C:\Program Files\Vantrel\vantrel.exe' --browser --no-open --port 0 \
  >"$dir/running.log" 2>&1 &
running=$!
wait_for "the running vantrel.exe's address" grep -q '^Vantrel is at' "$dir/running.log"
status=0
win "$setup" /S || status=$?
[ $status = 2 ] || fail "installing over a running Vantrel ended with $status, not 2 (refused)"
# Run in place (_?=), so that its status is the uninstall's own.
status=0
run_line "$(reg_value QuietUninstallString) _?=$(reg_value InstallLocation)" || status=$?
[ $status = 2 ] || fail "uninstalling a running Vantrel ended with $status, not 2 (refused)"
all_installed "after the refusals"
grep -qF "$marker" "$installed/frontend/index.html" || fail "a refused install replaced the page"
[ -f "$shortcut" ] || fail "a refused uninstall removed the shortcut"
key_exists || fail "a refused uninstall removed the key"
kill "$running"
wait "$running" || true
echo "both refused, with status 2, and nothing changed"

echo "=== windows installer: the installed vantrel.exe serves its page"
# A vantrel.exe that found no page beside it would take the source tree's,
# the same page, which Wine reaches (it takes a path from / for a Unix one,
# from any working folder): the served page must carry the installed copy's
# mark. Its page in headless Chromium on the Linux side (Wine's sockets are
# the host's).
timeout --kill-after=10 300 node --experimental-websocket tests/e2e/installed_test.mjs \
  --command "'$WINE' 'C:\Program Files\Vantrel\vantrel.exe' --browser --no-open --port 0" \
  --page "$installed/frontend" --marker "$marker" --version "$version"

echo "=== windows installer: silent uninstall, as the key's QuietUninstallString runs it"
run_line "$(reg_value QuietUninstallString)" || fail "the uninstaller ended with $?"
gone() { [ ! -e "$installed" ] && [ ! -e "$shortcut" ] && ! key_exists; }
wait_for "the folder, shortcut and key to go" gone
echo "windows installer stage: $((SECONDS - started)) s"
