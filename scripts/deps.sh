#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Vantrel
# need. Idempotent, and quick when everything is already there.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  # core libraries
  nlohmann-json3-dev libcurl4-openssl-dev libavahi-client-dev
  # SHA-256 for OBS's authentication (libcrypto)
  libssl-dev
  # the page server (Beast and Asio, header-only)
  libboost-dev
  # the TriCaster's XML state lines
  libexpat1-dev libre2-dev
  # the crew pages' QR codes
  libqrcodegencpp-dev
  # the application window (QtWebEngineProcess is not pulled in by the libraries;
  # Qt Quick draws it without a GPU)
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin qt6-declarative-dev
  # a display for the window where there is none, and for the end-to-end tests
  xvfb xauth openbox wmctrl xdotool
  # tests and checks; headless Chromium drives the page served to a browser
  libgtest-dev libgmock-dev clang-format chromium
  # fuzz targets: clang and its libFuzzer runtime
  clang libclang-rt-14-dev
  # the packages: CPack's Debian dependencies (dpkg-shlibdeps, file), lintian,
  # and makensis for the Windows installer
  dpkg-dev file lintian nsis
  # locale sources, from which tests build a non-UTF-8 locale with localedef
  locales
  # the discovery tests' own network: namespaces, a private bus, avahi-daemon
  # and an independent mDNS stack announcing lights (none of it is started
  # on the machine itself)
  iproute2 dbus avahi-daemon python3-zeroconf
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# A JavaScript engine runs the page's notification scripts in the tests; a
# Node.js that came with the machine (from another source) will do.
command -v node >/dev/null || missing+=(nodejs)
# npm installs the independent ATEM client that checks the fake switcher.
command -v npm >/dev/null || missing+=(npm)
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
