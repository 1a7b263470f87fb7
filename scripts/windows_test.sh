#!/usr/bin/env bash
# The Windows stage of the test command: cross-builds the core and the
# browser shell (vantrel.exe), runs the suites that build there under Wine,
# then the end-to-end suite against vantrel.exe under Wine, its page in
# headless Chromium on the Linux side; all in a Wine session of the build's
# own (scripts/wine_session.sh). A test or scenario that fails or times out
# runs once more; failing twice fails the stage. Every rerun is listed at the
# end, with how it first ended, so a fault that shows only now and then is seen.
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
# The end-to-end suite's fake switchers and lights are Linux programs, of the
# plain build (already built when the test command comes to this stage).
plain=$(configure plain)
cmake --build "$plain" -j "$jobs" --target vantrel_e2e_peers
wine_session_start "$dir"
trap wine_session_end EXIT
cmake --build "$dir" -j "$jobs" # lists the tests by running them under Wine

# vantrel.exe is to run on a bare Windows with nothing beside it but its page
# and icon, and open no console window there. Wine shows none of these
# faults: it opens no console for any program, with WINEDEBUG=-all a missing
# DLL is only a program that ends at once (status 53), and a program built
# here that finds no page beside it takes the source tree's.
check_desktop_program() {
  local exe=$1 headers dlls dll missing=()
  if ! diff -r frontend "$(dirname "$exe")/frontend" >/dev/null || ! cmp -s icon.ico "$(dirname "$exe")/icon.ico"; then
    echo "the page and icon beside $exe are not the tree's" >&2
    return 1
  fi
  headers=$(x86_64-w64-mingw32-objdump -p "$exe")
  if ! grep -q '^Subsystem.*(Windows GUI)' <<<"$headers"; then
    echo "$exe is a console program: Windows would open a console window for it" >&2
    return 1
  fi
  # What Wine's prefix has in system32 is Windows' own; mingw's runtime
  # (libstdc++-6.dll, libwinpthread-1.dll, ...) is not there.
  mapfile -t dlls < <(sed -n 's/^\s*DLL Name: //p' <<<"$headers" | sort -u)
  for dll in "${dlls[@]}"; do
    [ -e "$WINEPREFIX/drive_c/windows/system32/${dll,,}" ] || missing+=("$dll")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "$exe needs ${missing[*]}, which Windows does not have: link it statically" >&2
    return 1
  fi
}
check_desktop_program "$dir/vantrel.exe"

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

# The browser shell end to end: vantrel.exe as an operator's Windows starts
# it, with the page the build copied beside it, reached from Chromium on the
# Linux side over 127.0.0.1 (Wine's sockets are the host's). One scenario at
# a time, as every instance under Wine shares the prefix's %LOCALAPPDATA%
# (Wine sets it from the prefix, whatever the environment says), where the
# program notes the running one.
E2E_SKIP=sigint,crew
E2E_SKIP_REASON="a program without a console gets no Ctrl+C on Windows, and Wine delivers SIGINT to none;
the crew pages' phone runs in a network namespace of its own, and the crew server is the core's,
whose own tests run under Wine above"
e2e() { # out-dir [more options]: the suite's lines, also into out-dir.log
  local out=$1
  shift
  # Bounds a hang of the suite as a whole; each of its steps has its own bound.
  timeout --kill-after=10 600 node --experimental-websocket tests/e2e/window_test.mjs \
    --shell browser --app "'$WINE' '$(realpath "$dir/vantrel.exe")' --browser --no-open --port 0" \
    --peers "$(realpath "$plain/tests/vantrel_e2e_peers")" --out "$out" --skip "$E2E_SKIP" --windows "$@" 2>&1 |
    tee "$out.log"
}
echo "=== windows: the browser shell under Wine, end to end"
e2e_status=0
e2e "$dir/e2e" || e2e_status=$?
echo "skipped e2e scenarios named *$E2E_SKIP*: $E2E_SKIP_REASON"
# The scenarios that failed, by name, from the suite's "FAIL name (time): why".
mapfile -t e2e_failures < <(sed -n 's/^FAIL \(.*\) ([0-9.]* s): .*/\1/p' "$dir/e2e.log")
e2e_again=()
case $e2e_status in
  0) ;;
  77) ;; # skipped, as the suite has said
  124 | 137) e2e_again+=("the end-to-end run timed out (hung) after 600 s") ;;
  *)
    if [ ${#e2e_failures[@]} = 0 ]; then
      e2e_again+=("the end-to-end run failed, but no scenario in it did")
    else
      echo "=== windows: the scenarios that failed, once more"
      for scenario in "${e2e_failures[@]}"; do
        if e2e "$dir/e2e-rerun" --only "$scenario"; then
          e2e_again+=("rerun e2e $scenario: first failed, then passed")
        else
          e2e_again+=("rerun e2e $scenario: first failed, then failed again")
        fi
      done
    fi
    ;;
esac

echo "=== windows: reruns"
status=0
scripts/reruns.py "$dir/ctest.log" "$dir/ctest.xml" "${rerun[@]}" || status=1
for line in "${e2e_again[@]}"; do
  echo "$line"
  [[ $line == *"then passed" ]] || status=1
done
exit $status
