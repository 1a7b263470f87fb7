#!/usr/bin/env bash
# Builds the window and the fake peers (the plain build, in build/) and runs
# the page benchmark (bench/page_cpu.mjs): CPU per cut of the operator's
# window, its floor, and its idle share. Options go to the benchmark, e.g.
#   scripts/page_bench.sh --runs 5 --trace
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/builds.sh
dir=$(configure plain)
cmake --build "$dir" -j "$(nproc)" --target vantrel vantrel_e2e_peers >&2
exec node --experimental-websocket bench/page_cpu.mjs \
  --app "$dir/vantrel" --peers "$dir/tests/vantrel_e2e_peers" "$@"
