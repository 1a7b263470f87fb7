#!/usr/bin/env bash
# The Windows stage of the test command: cross-builds the core, and runs the
# suites that build there under Wine, in a Wine session of the build's own
# (scripts/wine_session.sh). A test that fails or times out runs once more;
# failing twice fails the stage. Every rerun is listed at the end, with how
# the test first ended, so a fault that shows only now and then is seen.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/builds.sh
source scripts/wine_session.sh

jobs=$(nproc)
# Wine names Unix files in the Unix locale's encoding, so UTF-8, in which
# every Windows file name fits.
export LC_ALL=C.UTF-8
scripts/windows_smoke.sh # builds the libraries first, once per machine
dir=$(configure windows)
wine_session_start "$dir"
trap wine_session_end EXIT
cmake --build "$dir" -j "$jobs" # lists the tests by running them under Wine
failed=0
ctest --test-dir "$dir" -j "$jobs" --output-on-failure --output-junit ctest.xml \
  --output-log "$dir/ctest.log" || failed=1
scripts/skipped.py "$dir/ctest.xml"
rerun=()  # the rerun's results, when there is one
if [ $failed = 1 ]; then
  echo "=== windows: the tests that failed or timed out, once more"
  rm -f "$dir/rerun.xml"
  ctest --test-dir "$dir" -j "$jobs" --rerun-failed --output-on-failure \
    --output-junit rerun.xml || true
  rerun=("$dir/rerun.xml")
fi
echo "=== windows: reruns"
scripts/reruns.py "$dir/ctest.log" "$dir/ctest.xml" "${rerun[@]}"
