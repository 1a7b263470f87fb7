#!/usr/bin/env bash
# The test command's package stage: the Debian package made from the plain
# build (nothing is compiled again), checked with lintian, installed as an
# operator installs it, its browser shell and window run from where it put
# them (tests/e2e/installed_test.mjs), then purged, leaving nothing behind.
# Installs system-wide: as root, or through sudo.
#   scripts/package_test.sh [BUILD_DIR]   (default: build, the plain build)
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
dir=$(realpath "${1:-build}")
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive

# Up to date already after the plain build; the icons are drawn by the build.
cmake --build "$dir" -j 2 --target vantrel vantrel_icons
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
out=$dir/package
rm -rf "$out"
(cd "$dir" && cpack -G DEB -B "$out" >"$out.log") || { cat "$out.log"; exit 1; }
deb=$out/vantrel_${version}_amd64.deb
[ -f "$deb" ] || { echo "cpack made no $deb" >&2; ls "$out" >&2; exit 1; }
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
dpkg-deb --field "$deb" Depends

echo "=== package: lintian"
# What it still reports, and why it stays, is in docs/packaging.md.
suppress=()
if grep -q '^VANTREL_MAINTAINER:STRING=.*@localhost>$' "$dir/CMakeCache.txt"; then
  echo "(the maintainer's address is the placeholder on localhost: lintian's bogus-mail-host is not counted)"
  suppress=(--suppress-tags "bogus-mail-host,bogus-mail-host-in-debian-changelog")
fi
lintian --info --fail-on error,warning "${suppress[@]}" "$deb"

# One left by a run that was stopped.
"${sudo[@]}" apt-get purge -y -q vantrel >/dev/null 2>&1 || true
# What the package holds, and which of it was there before: the folders it
# shares with the system (usr/bin, usr/share/icons, ...).
mapfile -t paths < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^/\?$')
existed=()
for p in "${paths[@]}"; do
  if [ -e "$p" ] || [ -L "$p" ]; then existed+=("$p"); fi
done

echo "=== package: install"
"${sudo[@]}" apt-get install -y -q --no-install-recommends "$deb" >"$out/install.log" ||
  { cat "$out/install.log"; exit 1; }
missing=()
for p in "${paths[@]}"; do
  [ -e "$p" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] || { echo "installed, yet missing: ${missing[*]}" >&2; exit 1; }
[ "$(command -v vantrel)" = /usr/bin/vantrel ] || { echo "vantrel on PATH is $(command -v vantrel)" >&2; exit 1; }
said=$(vantrel --version)
[ "$said" = "Vantrel $version" ] || { echo "vantrel --version said [$said]" >&2; exit 1; }
echo "$said, from /usr/bin/vantrel"

echo "=== package: the installed program, its page and window"
status=0
timeout --kill-after=10 300 node --experimental-websocket tests/e2e/installed_test.mjs \
  --command "/usr/bin/vantrel --browser --no-open --port 0" --hide "$(pwd)/frontend" \
  --window /usr/bin/vantrel --page /usr/share/vantrel/frontend --version "$version" || status=1

echo "=== package: purge"
"${sudo[@]}" apt-get purge -y -q vantrel >"$out/purge.log" || { cat "$out/purge.log"; exit 1; }
left=()
for p in "${paths[@]}"; do
  if [ -e "$p" ] || [ -L "$p" ]; then
    [[ " ${existed[*]} " == *" $p "* ]] || left+=("$p")
  fi
done
if [ ${#left[@]} -gt 0 ]; then
  echo "left after the purge: ${left[*]}" >&2
  status=1
fi
if dpkg-query -W -f='${Status}' vantrel 2>/dev/null | grep -q installed; then
  echo "vantrel is still known to dpkg after the purge" >&2
  status=1
fi
echo "package stage: $((SECONDS - started)) s, ${#paths[@]} paths installed and removed"
exit $status
