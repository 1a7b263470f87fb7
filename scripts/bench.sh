#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks (Release, in build-bench)
# and runs every one under bench/, printing all their figures as one markdown
# table: median, p99 and, where a figure has one, its floor and the median
# over the floor. The table goes to standard output, progress to standard
# error. Exits non-zero when a benchmark failed; its row says so. The
# operator's page has benchmarks of its own, which need the window, a display
# and Chromium: scripts/page_bench.sh; so has a crew tally page in Chromium
# (scripts/page_bench.sh crew).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh >&2

dir=build-bench
jobs=$(nproc)
benches=()
for source in bench/*_bench.cpp; do
  benches+=("vantrel_$(basename "$source" .cpp)")
done

echo "=== build ($dir)" >&2
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_SHELL=OFF \
  -DVANTREL_WERROR=ON >/dev/null
cmake --build "$dir" -j "$jobs" --target "${benches[@]}" >&2

rows=$(mktemp)
out=$(mktemp)
trap 'rm -f "$rows" "$out"' EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
failed=0
for bench in "${benches[@]}"; do
  echo "=== $bench" >&2
  status=0
  "$dir/bench/$bench" --rows >"$out" || status=$?
  # A row is five cells, or a figure and "skipped: why". Anything else means
  # the benchmark did not run as it should; its output is shown as it came.
  if [ "$status" -ne 0 ] || [ ! -s "$out" ] ||
    awk -F'\t' '!(NF == 5 || (NF == 2 && $2 ~ /^skipped: /)) { bad = 1 } END { exit !bad }' "$out"; then
    cat "$out" >&2
    printf '%s\tfailed (exit status %d); its output is above\t–\t–\t–\n' "$bench" "$status" >>"$rows"
    failed=1
  else
    cat "$out" >>"$rows"
  fi
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# Byte by byte (C locale), counting a multi-byte character ("–", "µ") once, so
# the columns line up on a terminal whatever awk this is. Where a row says
# why it has no figures (skipped, failed), that text runs over its column
# rather than widen it for every row.
LC_ALL=C awk -F'\t' '
  function width(s,   n, i, c) {
    n = length(s)
    for (i = 1; i <= length(s); i++) {
      c = substr(s, i, 1)
      if (c >= "\200" && c <= "\277") n--
    }
    return n
  }
  function pad(s, w, right,   fill) {
    fill = w > width(s) ? sprintf("%*s", w - width(s), "") : ""
    return right ? fill s : s fill
  }
  BEGIN {
    n = split("figure\tmedian\tp99\tfloor\tratio", head, "\t")
    for (i = 1; i <= 5; i++) cell[1, i] = head[i]
    n = 1
  }
  {
    n++
    if (NF == 2) {  # skipped
      cell[n, 1] = $1; cell[n, 2] = $2; cell[n, 3] = cell[n, 4] = cell[n, 5] = "–"
    } else {
      for (i = 1; i <= 5; i++) cell[n, i] = $i
    }
  }
  END {
    for (r = 1; r <= n; r++)
      for (i = 1; i <= 5; i++)
        if ((i != 2 || r == 1 || cell[r, 2] ~ /^-?[0-9.]+$/) && width(cell[r, i]) > w[i])
          w[i] = width(cell[r, i])
    for (r = 1; r <= n; r++) {
      line = "|"
      for (i = 1; i <= 5; i++) line = line " " pad(cell[r, i], w[i], i > 1) " |"
      print line
      if (r == 1) {
        line = "|"
        for (i = 1; i <= 5; i++) {
          dashes = sprintf("%*s", w[i], ""); gsub(/ /, "-", dashes)
          line = line " " (i > 1 ? substr(dashes, 2) ":" : dashes) " |"
        }
        print line
      }
    }
  }' "$rows"
echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores; load average (1, 5, 15 min)" \
  "$load_before before, $load_after after"
exit "$failed"
