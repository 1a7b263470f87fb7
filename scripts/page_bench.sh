#!/usr/bin/env bash
# Builds the program and the fake peers (the plain build, in build/) and runs
# a page benchmark:
#   cpu (the default)  bench/page_cpu.mjs: CPU per cut of the operator's
#                      window, its floor, and its idle share; with
#                      --shell browser, of the browser shell and headless
#                      Chromium
#   latency            bench/page_latency.mjs: the time from a vMix line to
#                      the page's tally handler, in the window and in the
#                      browser shell
#   crew               bench/crew_latency.mjs: the time from a vMix line to a
#                      crew tally page's colour in headless Chromium, beside
#                      the lights'
# Options go to the benchmark, e.g.
#   scripts/page_bench.sh --runs 5 --trace
#   scripts/page_bench.sh --shell browser
#   scripts/page_bench.sh latency --cuts 300
#   scripts/page_bench.sh crew --cuts 300
# `--build-dir DIR`, first, uses a build of the window already configured in
# DIR instead.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=
if [ "${1:-}" = --build-dir ]; then
  dir=$2
  shift 2
fi
bench=cpu
case ${1:-} in
  cpu | latency | crew)
    bench=$1
    shift
    ;;
esac
if [ -z "$dir" ]; then
  source scripts/builds.sh
  dir=$(configure plain)
fi
if [ "$bench" = latency ]; then
  cmake --build "$dir" -j "$(nproc)" --target vantrel vantrel_page_peers >&2
  exec node --experimental-websocket bench/page_latency.mjs \
    --app "$dir/vantrel" --peers "$dir/bench/vantrel_page_peers" "$@"
fi
if [ "$bench" = crew ]; then
  cmake --build "$dir" -j "$(nproc)" --target vantrel vantrel_crew_bench >&2
  exec node --experimental-websocket bench/crew_latency.mjs \
    --app "$dir/vantrel" --peers "$dir/bench/vantrel_crew_bench" "$@"
fi
cmake --build "$dir" -j "$(nproc)" --target vantrel vantrel_e2e_peers >&2
exec node --experimental-websocket bench/page_cpu.mjs \
  --app "$dir/vantrel" --peers "$dir/tests/vantrel_e2e_peers" "$@"
