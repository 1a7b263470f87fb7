#!/usr/bin/env bash
# Installs what is missing, builds Vantrel with warnings as errors, and runs
# every test: the plain build, the format check, then the core again under
# AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer, and
# a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

jobs=$(nproc)
build_and_test() {  # build directory, extra CMake arguments...
  local dir=$1
  shift
  echo "=== $dir"
  cmake -S . -B "$dir" -G Ninja -DVANTREL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j $((jobs * 2)) --output-on-failure
}

build_and_test build -DVANTREL_SHELL=ON
echo "=== format"
git ls-files -- '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
build_and_test build-asan -DVANTREL_SHELL=OFF -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=address,undefined
build_and_test build-tsan -DVANTREL_SHELL=OFF -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=thread
echo "=== fuzz"
scripts/fuzz.sh 10
