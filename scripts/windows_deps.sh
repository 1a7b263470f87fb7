#!/usr/bin/env bash
# Builds the core's libraries for 64-bit Windows, static, from the Debian
# sources of the versions the Linux build links (see source_of for when the
# archive no longer has one), once per machine, into
# ~/.cache/vantrel/windows-deps/prefix (or $VANTREL_WINDOWS_PREFIX):
#   Expat, RE2, libcurl (HTTP only), qrcodegen and GoogleTest/GoogleMock.
# nlohmann-json and Boost (Beast and Asio) are header-only: Debian's own
# headers serve both builds, and are linked into the prefix.
# Idempotent: each library leaves a stamp holding its version, and is skipped
# while that still matches.
set -euo pipefail
shopt -s inherit_errexit

root=$(cd "$(dirname "$0")/.." && pwd)
# Kept outside the checkout, so every clone on the machine shares one build.
work=${XDG_CACHE_HOME:-$HOME/.cache}/vantrel/windows-deps
prefix=${VANTREL_WINDOWS_PREFIX:-$work/prefix}
stamps=$prefix/stamps
toolchain=$root/cmake/mingw-w64.cmake
jobs=2  # the machine's two cores are shared

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

install_tools() {
  local packages=(
    g++-mingw-w64-x86-64-posix wine64 cmake ninja-build
    # dpkg-source unpacks and patches the fetched sources
    dpkg-dev
    # RE2's tables are regenerated from the Unicode data (see build_re2)
    unicode-data perl python3
    # the Linux packages whose versions are mirrored, and GoogleTest's sources
    libexpat1-dev libre2-dev libcurl4-openssl-dev libqrcodegencpp-dev libgtest-dev libgmock-dev
    nlohmann-json3-dev libboost-dev
  )
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q \
    --no-install-recommends "${missing[@]}"
}

# apt-get source needs deb-src entries. Each deb822 entry of the machine's own
# that has no source twin gets one: the same entry with only its type changed,
# so the sources come from wherever the machine gets its packages.
ensure_deb_src() {
  local dir=/etc/apt/sources.list.d f twin added=0
  for f in "$dir"/*.sources; do
    [ -e "$f" ] || continue
    case $f in *-src.sources) continue ;; esac
    twin=${f%.sources}-src.sources
    grep -q '^Types:.*deb-src' "$f" && continue
    [ -e "$twin" ] && continue
    grep -q '^Types: deb$' "$f" || continue
    sed 's/^Types: deb$/Types: deb-src/' "$f" | "${sudo[@]}" tee "$twin" >/dev/null
    echo "Added $twin"
    added=1
  done
  if [ $added = 1 ] || ! compgen -G '/var/lib/apt/lists/*_Sources*' >/dev/null; then
    "${sudo[@]}" apt-get update -q >/dev/null
  fi
}

# logged LOG COMMAND...: runs quietly into LOG; on failure shows its end.
logged() {
  local log=$1
  shift
  "$@" >>"$log" 2>&1 || {
    echo "failed: $* (end of $log:)" >&2
    tail -n 20 "$log" >&2
    exit 1
  }
}

# source_of PACKAGE: prints "VERSION DIR", the unpacked and patched Debian
# source behind an installed -dev package, of the version the Linux build
# links. Should the archive no longer hold that one (a security update has
# replaced it, or a mirror lacks part of it), the newest that can be fetched
# is taken, and the gap is told. Versions that could not be fetched are noted
# ($work/src/unavailable) so a later run does not ask again.
source_of() {
  local pkg=$1 src installed version dir log
  src=$(dpkg-query -W -f='${source:Package}' "$pkg")
  # a rebuild's +bN suffix belongs to the binary, not to the source
  installed=$(dpkg-query -W -f='${source:Version}' "$pkg")
  log=$work/$src.log
  mkdir -p "$work/src"
  touch "$work/src/unavailable"
  for version in "$installed" $(apt-cache showsrc "$src" | sed -n 's/^Version: //p' | sort -rV); do
    dir=$work/src/$src-$version
    grep -qxF "$src=$version" "$work/src/unavailable" && continue
    if [ ! -d "$dir" ]; then
      if ! (cd "$work/src" &&
        apt-get source -q --download-only "$src=$version" >"$log" 2>&1 &&
        dpkg-source -x "${src}_${version#*:}.dsc" "$dir" >>"$log" 2>&1); then
        echo "$src=$version" >>"$work/src/unavailable"
        continue
      fi
    fi
    [ "$version" = "$installed" ] ||
      echo "note: $src $installed (as on Linux) cannot be fetched; using $version" >&2
    echo "$version $dir"
    return
  done
  echo "failed: no source of $src could be fetched (see $log)" >&2
  exit 1
}

# already_built NAME VERSION: true, saying so, when NAME was built at VERSION.
already_built() {
  [ "$(cat "$stamps/$1" 2>/dev/null)" = "$2" ] || return 1
  echo "$1 $2: already there"
}

done_with() {
  mkdir -p "$stamps"
  echo "$2" >"$stamps/$1"
  echo "$1 $2: built ($(($(date +%s) - $3)) s)"
}

# cmake_build NAME SOURCE_DIR [CMAKE_ARGS...]: configure, build, install.
cmake_build() {
  local name=$1 src=$2 build=$work/build/$1 log=$work/$1.log
  shift 2
  rm -rf "$build"
  logged "$log" nice cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVANTREL_WINDOWS_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF "$@"
  "${configure_hook:-true}" "$build"
  logged "$log" nice cmake --build "$build" -j "$jobs"
  logged "$log" cmake --install "$build"
}

# Expat's CMake template writes a bare "#define XML_DTD", while Debian's
# security patches test "XML_DTD == 1" (as its autotools build defines it).
expat_config_values() {
  sed -i -E 's/^#define (XML_DTD|XML_NS)$/#define \1 1/' "$1/expat_config.h"
}

build_expat() {
  local found version src start
  found=$(source_of libexpat1-dev)
  read -r version src <<<"$found"
  already_built expat "$version" && return
  start=$(date +%s)
  configure_hook=expat_config_values cmake_build expat "$src/expat" \
    -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF \
    -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_PKGCONFIG=ON
  done_with expat "$version" "$start"
}

# Debian's RE2 source leaves out the tables generated from Unicode's data;
# they are made again from Debian's unicode-data, as Debian's own build does.
re2_tables() {
  local src=$1
  (cd "$src/re2" &&
    perl make_perl_groups.pl >perl_groups.cc &&
    python3 - <<'EOF'
import runpy, sys
import unicode
# The scripts read the data from the web by default; read Debian's copy.
unicode._UNICODE_DIR = "/usr/share/unicode"
for script, out in (("make_unicode_casefold.py", "unicode_casefold.cc"),
                    ("make_unicode_groups.py", "unicode_groups.cc")):
    with open(out, "w") as f:
        sys.stdout = f
        runpy.run_path(script, run_name="__main__")
        sys.stdout = sys.__stdout__
EOF
  )
}

build_re2() {
  local found version src start
  found=$(source_of libre2-dev)
  read -r version src <<<"$found"
  already_built re2 "$version" && return
  start=$(date +%s)
  re2_tables "$src"
  cmake_build re2 "$src" -DRE2_BUILD_TESTING=OFF
  # This RE2's CMake installs no pkg-config file, which the core's build looks
  # for; its Makefile's install does this.
  mkdir -p "$prefix/lib/pkgconfig"
  sed -e "s#@includedir@#$prefix/include#" -e "s#@libdir@#$prefix/lib#" \
    "$src/re2.pc" >"$prefix/lib/pkgconfig/re2.pc"
  done_with re2 "$version" "$start"
}

# HTTP only and no TLS: the core speaks plain HTTP to devices on the LAN.
build_curl() {
  local found version src start
  found=$(source_of libcurl4-openssl-dev)
  read -r version src <<<"$found"
  already_built curl "$version" && return
  start=$(date +%s)
  cmake_build curl "$src" \
    -DHTTP_ONLY=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_ENABLE_SSL=OFF -DCURL_USE_OPENSSL=OFF -DCURL_USE_SCHANNEL=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_USE_GSSAPI=OFF -DENABLE_UNIX_SOCKETS=OFF
  done_with curl "$version" "$start"
}

# upstream_source_of PACKAGE: prints "VERSION DIR", the upstream source of an
# installed -dev package at the version the Linux build links, unpacked
# without Debian's packaging. For sources whose packaging part the archive
# lacks (qr-code-generator's is missing from some mirrors) and whose build
# here needs nothing of it. The tarball must match the checksum the .dsc
# gives it.
upstream_source_of() {
  local pkg=$1 src version upstream dir log tarball sum
  src=$(dpkg-query -W -f='${source:Package}' "$pkg")
  version=$(dpkg-query -W -f='${source:Version}' "$pkg")
  upstream=${version#*:}
  upstream=${upstream%-*}
  dir=$work/src/$src-$upstream
  log=$work/$src.log
  if [ ! -d "$dir" ]; then
    mkdir -p "$work/src"
    # The packaging part may fail to come; the .dsc and the tarball are enough.
    (cd "$work/src" && apt-get source -q --download-only "$src=$version" >"$log" 2>&1) || true
    tarball=$(cd "$work/src" && ls "${src}_${upstream}".orig.tar.* 2>/dev/null | head -n 1)
    sum=$(sed -n '/^Checksums-Sha256:/,/^[^ ]/p' "$work/src/${src}_${version#*:}.dsc" 2>/dev/null |
      awk -v f="$tarball" '$3 == f { print $1 }')
    if [ -z "$tarball" ] || [ -z "$sum" ] ||
      [ "$(sha256sum "$work/src/$tarball" | cut -d' ' -f1)" != "$sum" ]; then
      echo "failed: the source of $src $version could not be fetched and checked (see $log)" >&2
      exit 1
    fi
    mkdir -p "$dir"
    tar -xf "$work/src/$tarball" -C "$dir" --strip-components=1
  fi
  echo "$version $dir"
}

# One source file and its header; Debian's build is a plain Makefile, so it
# is compiled directly, with a pkg-config file as Debian's package has.
build_qrcodegen() {
  local found version src start build=$work/build/qrcodegen log=$work/qrcodegen.log
  found=$(upstream_source_of libqrcodegencpp-dev)
  read -r version src <<<"$found"
  already_built qrcodegen "$version" && return
  start=$(date +%s)
  rm -rf "$build"
  mkdir -p "$build" "$prefix/include/qrcodegen" "$prefix/lib/pkgconfig"
  logged "$log" nice x86_64-w64-mingw32-g++-posix -std=c++11 -O2 -c "$src/cpp/qrcodegen.cpp" \
    -o "$build/qrcodegen.o"
  logged "$log" x86_64-w64-mingw32-ar rcs "$prefix/lib/libqrcodegencpp.a" "$build/qrcodegen.o"
  cp "$src/cpp/qrcodegen.hpp" "$prefix/include/qrcodegen/"
  cat >"$prefix/lib/pkgconfig/qrcodegencpp.pc" <<PC
Name: qrcodegencpp
Description: QR Code generator library, C++
Version: ${version%%-*}
Libs: -L$prefix/lib -lqrcodegencpp
Cflags: -I$prefix/include/qrcodegen
PC
  done_with qrcodegen "$version" "$start"
}

build_googletest() {
  local version start
  version=$(dpkg-query -W -f='${Version}' libgtest-dev)
  already_built googletest "$version" && return
  start=$(date +%s)
  cmake_build googletest /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  done_with googletest "$version" "$start"
}

# Header-only: Debian's headers and CMake package, placed under the prefix so
# a cross build finds them there and nothing else of /usr (the package's
# targets name their include directory relative to where they lie).
install_nlohmann_json() {
  local version
  version=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
  already_built nlohmann-json "$version" && return
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"
  rm -rf "$prefix/share/cmake/nlohmann_json"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
  done_with nlohmann-json "$version" "$(date +%s)"
}

# Boost's headers are the same for every target, but /usr/include also holds
# glibc's, which must not reach a Windows build: only boost/ is linked in.
# Its CMake package is left out, as it names /usr/include; the cross build
# finds the headers with CMake's own FindBoost, under the prefix.
install_boost() {
  local version
  version=$(dpkg-query -W -f='${Version}' libboost-dev)
  already_built boost "$version" && return
  mkdir -p "$prefix/include"
  ln -sfn /usr/include/boost "$prefix/include/boost"
  done_with boost "$version" "$(date +%s)"
}

install_tools
ensure_deb_src
build_expat
build_re2
build_curl
build_qrcodegen
build_googletest
install_nlohmann_json
install_boost
