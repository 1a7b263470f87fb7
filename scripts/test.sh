#!/usr/bin/env bash
# Installs what is missing, builds Vantrel with warnings as errors, and runs
# every test: the plain build and its Debian package (installed, run and
# purged), the format check, then the core again under
# AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer, the
# core cross-built for Windows with the suites that build there run under
# Wine and its installer, and a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

source scripts/builds.sh

jobs=$(nproc)
run_tests() {  # build directory, parallel runs, more ctest options; then says what was skipped and why
  ctest --test-dir "$1" -j "$2" --output-on-failure --output-junit ctest.xml "${@:3}"
  scripts/skipped.py "$1/ctest.xml"
}
build_and_test() {  # plain | asan | tsan
  local dir
  echo "=== $1"
  dir=$(configure "$1")
  cmake --build "$dir" -j "$jobs"
  run_tests "$dir" $((jobs * 2))
}

build_and_test plain
echo "=== package: the plain build's Debian package, installed, run and purged"
scripts/package_test.sh build
echo "=== format"
git ls-files -- '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
build_and_test asan
build_and_test tsan
echo "=== windows: the core cross-built, its suites that build there run under Wine"
scripts/windows_test.sh
echo "=== windows: the installer, installed, run and uninstalled under Wine"
scripts/windows_installer_test.sh
echo "=== fuzz"
scripts/fuzz.sh 10
