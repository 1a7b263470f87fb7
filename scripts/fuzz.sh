#!/usr/bin/env bash
# Builds the fuzz targets under fuzz/ with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for a fixed time, default 20 s,
# starting from its committed seeds. Prints one row per target with its
# executions per second; fails if any target finds a fault, whose input is
# then under build-fuzz/findings. New inputs the runs find go to
# build-fuzz/corpus, never into the committed seeds.
#   scripts/fuzz.sh [seconds per target]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
dir=build-fuzz

cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVANTREL_FUZZ=ON -DVANTREL_SHELL=OFF -DBUILD_TESTING=OFF -DVANTREL_WERROR=ON >/dev/null
cmake --build "$dir"

mkdir -p "$dir/findings" "$dir/logs"
failed=()
rows=()
for seeds in fuzz/corpus/*/; do
  target=$(basename "$seeds")
  mkdir -p "$dir/corpus/$target"
  log="$dir/logs/$target.log"
  dict=()
  [ -f "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
  echo "=== fuzz $target (${seconds} s)"
  if ! "$dir/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 "${dict[@]}" \
    -print_final_stats=1 -artifact_prefix="$dir/findings/$target-" \
    "$dir/corpus/$target" "$seeds" >"$log" 2>&1; then
    failed+=("$target")
    tail -n 40 "$log"
  fi
  stat() { sed -n "s/^stat::$1: *//p" "$log" | tail -n 1; }
  rows+=("$(printf '%-18s %10s %10s %8s %8s' "$target" "$(stat number_of_executed_units)" \
    "$(stat average_exec_per_sec)" "$(stat new_units_added)" "$(stat peak_rss_mb)")")
done

printf '%-18s %10s %10s %8s %8s\n' target runs exec/s new rss_mb
printf '%s\n' "${rows[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs under $dir/findings)" >&2
  exit 1
fi
