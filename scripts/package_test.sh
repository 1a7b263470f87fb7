#!/usr/bin/env bash
# The test command's package stage: the Debian package made from the plain
# build (nothing is compiled again), checked with lintian, installed as an
# operator installs it, its browser shell and window run from where it put
# them (tests/e2e/installed_test.mjs), then purged however the stage ends,
# leaving nothing behind.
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
depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
# Qt's display plugins, and a window in the description, only for a build
# with the window.
shell=$(sed -n 's/^VANTREL_SHELL:BOOL=//p' "$dir/CMakeCache.txt")
window=()
if [[ ${shell^^} =~ ^(ON|TRUE|YES|Y|1)$ ]]; then window=(--window /usr/bin/vantrel); fi
qt=no said_window=no
[[ ", $depends," == *", qt6-qpa-plugins"[\ ,]* ]] && qt=yes
dpkg-deb --field "$deb" Description | grep -qw window && said_window=yes
if [ ${#window[@]} -gt 0 ]; then want=yes; else want=no; fi
if [ $qt != $want ] || [ $said_window != $want ]; then
  echo "a build with VANTREL_SHELL=$shell made a package that depends on qt6-qpa-plugins: $qt," \
    "with a description that says window: $said_window" >&2
  exit 1
fi

echo "=== package: lintian"
# What it still reports, and why it stays, is in docs/packaging.md.
suppress=()
if grep -q '^VANTREL_MAINTAINER:STRING=.*@localhost>$' "$dir/CMakeCache.txt"; then
  echo "(the maintainer's address is the placeholder on localhost: lintian's bogus-mail-host is not counted)"
  suppress=(--suppress-tags "bogus-mail-host,bogus-mail-host-in-debian-changelog")
fi
lintian --info --fail-on error,warning "${suppress[@]}" "$deb"

# What dpkg says of vantrel: nothing, or not-installed, once it is gone
# (config-files, half-installed, unpacked and the rest are not gone).
dpkg_status() { dpkg-query -W -f='${db:Status-Status}' vantrel 2>/dev/null || true; }
gone_from_dpkg() { local s; s=$(dpkg_status); [ -z "$s" ] || [ "$s" = not-installed ]; }

# What the package holds, as its folders (trailing /) and its files.
listing=$(dpkg-deb --fsys-tarfile "$deb" | tar -t) || { echo "could not list what $deb holds" >&2; exit 1; }
dirs=() files=()
while IFS= read -r entry; do
  p=${entry#.}
  case $p in
    / | "") ;;
    */) dirs+=("${p%/}") ;;
    *) files+=("$p") ;;
  esac
done <<<"$listing"
[[ " ${files[*]} " == *" /usr/bin/vantrel "* ]] ||
  { echo "$deb holds no /usr/bin/vantrel; it lists: ${dirs[*]} ${files[*]}" >&2; exit 1; }

# One left by a run that was stopped, then what is left of it: none of the
# package's files may be there before it is installed, so that one left
# behind is never taken for the system's.
"${sudo[@]}" apt-get purge -y -q vantrel >/dev/null 2>&1 || true
gone_from_dpkg || { echo "an earlier vantrel could not be purged: dpkg says $(dpkg_status)" >&2; exit 1; }
before=()
for p in "${files[@]}"; do
  if [ -e "$p" ] || [ -L "$p" ]; then before+=("$p"); fi
done
[ ${#before[@]} -eq 0 ] || { echo "left by an earlier install, before this one: ${before[*]}" >&2; exit 1; }
# The folders it shares with the system (usr/bin, usr/share/icons, ...).
existed=()
for p in "${dirs[@]}"; do
  if [ -d "$p" ] && [ ! -L "$p" ]; then existed+=("$p"); fi
done

# From the install on, however the stage ends (a failed check, an interrupt),
# the package is purged and nothing of it may be left.
purge_and_check() {
  local p left=() status=0
  echo "=== package: purge"
  if ! "${sudo[@]}" apt-get purge -y -q vantrel >"$out/purge.log" 2>&1; then
    cat "$out/purge.log" >&2
    status=1
  fi
  for p in "${files[@]}"; do
    if [ -e "$p" ] || [ -L "$p" ]; then left+=("$p"); fi
  done
  for p in "${dirs[@]}"; do
    [[ " ${existed[*]} " == *" $p "* ]] && continue
    if [ -e "$p" ] || [ -L "$p" ]; then left+=("$p"); fi
  done
  if [ ${#left[@]} -gt 0 ]; then
    echo "left after the purge: ${left[*]}" >&2
    status=1
  fi
  if ! gone_from_dpkg; then
    echo "vantrel is still known to dpkg after the purge: $(dpkg_status)" >&2
    status=1
  fi
  [ $status = 1 ] ||
    echo "purged: ${#files[@]} files and ${#dirs[@]} folders, none left but the ${#existed[@]} the system had"
  return $status
}
finish() {
  local status=$?
  trap - EXIT INT TERM
  purge_and_check || status=1
  echo "package stage: $((SECONDS - started)) s"
  exit $status
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "=== package: install"
"${sudo[@]}" apt-get install -y -q --no-install-recommends "$deb" >"$out/install.log" 2>&1 ||
  { cat "$out/install.log"; exit 1; }
missing=()
for p in "${files[@]}"; do
  [ -f "$p" ] || missing+=("$p")
done
for p in "${dirs[@]}"; do
  [ -d "$p" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] || { echo "installed, yet missing: ${missing[*]}" >&2; exit 1; }
[ "$(dpkg_status)" = installed ] || { echo "dpkg says vantrel is $(dpkg_status) after the install" >&2; exit 1; }
[ "$(command -v vantrel)" = /usr/bin/vantrel ] || { echo "vantrel on PATH is $(command -v vantrel)" >&2; exit 1; }
said=$(vantrel --version)
[ "$said" = "Vantrel $version" ] || { echo "vantrel --version said [$said]" >&2; exit 1; }
echo "$said, from /usr/bin/vantrel"
# The manual page's header names the version, which man shows at its foot.
th=$(zcat /usr/share/man/man1/vantrel.1.gz | sed -n '/^\.TH /{p;q}')
[[ $th == *" \"Vantrel $version\" "* ]] || { echo "the manual page's header is [$th]" >&2; exit 1; }

echo "=== package: the installed program, its page and window"
status=0
timeout --kill-after=10 300 node --experimental-websocket tests/e2e/installed_test.mjs \
  --command "/usr/bin/vantrel --browser --no-open --port 0" --hide "$(pwd)/frontend" \
  "${window[@]}" --page /usr/share/vantrel/frontend --version "$version" || status=1
exit $status
