#!/usr/bin/env bash
# Installs what is missing, builds Vantrel and starts it. Without a display
# it runs under a virtual one (Xvfb), where the window exists but is unseen.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target vantrel

# The web engine's sandbox refuses to run as root.
[ "$(id -u)" -ne 0 ] || export QTWEBENGINE_DISABLE_SANDBOX=1
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: running under Xvfb."
  export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:-} --disable-gpu"
  exec xvfb-run -a -s "-screen 0 1280x800x24" build/vantrel
fi
exec build/vantrel
