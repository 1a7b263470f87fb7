#!/usr/bin/env bash
# The long soak: for vMix, TriCaster and ATEM in turn, 100,000 tally changes
# (or the number given) at full speed to sixteen lights, some slow and some
# dead, while the link is dropped and made again and the page changes the
# lights and flash mode; in the plain build and under ThreadSanitizer (the
# test command's builds, so after it only the tests are rebuilt). Each run
# prints its time, what reached the page, and RSS at start, after a tenth and
# half of the changes and at end. Loopback only.
#   scripts/soak.sh [changes per switcher]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
source scripts/builds.sh

changes=${1:-100000}
for build in plain tsan; do
  echo "=== $build: $changes changes per switcher"
  dir=$(configure "$build")
  cmake --build "$dir" -j "$(nproc)" --target vantrel_tests >/dev/null
  VANTREL_SOAK_CHANGES=$changes "$dir/tests/vantrel_tests" --gtest_filter='Switchers/Soak.*' \
    --gtest_brief=1
done
