#!/usr/bin/env python3
"""Lists every test that a ctest run ran twice, with how it first ended, and
fails when one failed twice.

Usage: reruns.py FIRST_LOG FIRST_JUNIT [RERUN_JUNIT]
  FIRST_LOG    the first run's ctest --output-log, which tells a time-out from a failure
  FIRST_JUNIT  the first run's ctest --output-junit, with each test's output
  RERUN_JUNIT  the same of ctest --rerun-failed, when the first run failed
"""
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

# "61/205 Test #107: NAME ......***Timeout 120.00 sec", "...***Failed  2.01 sec"
RESULT = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (.+?) \.{3,}\s*\*\*\*(\w+)", re.M)


def cases(path):
    return {case.get("name"): case for case in ElementTree.parse(path).getroot().iter("testcase")}


def first_result(how, case):
    if how != "Timeout":
        return "failed"
    # GoogleTest's verdict written, the process still there: it hung on its way out.
    output = case.findtext("system-out") if case is not None else ""
    if re.search(r"^\[  PASSED  \]", output or "", re.M):
        return "timed out after its test had passed (hung on its way out)"
    return "timed out (hung)"


with open(sys.argv[1], encoding="utf-8", errors="replace") as log:
    first = {name: how for name, how in RESULT.findall(log.read()) if how != "Skipped"}
first_cases = cases(sys.argv[2])
first_failed = len(sys.argv) > 3
reruns = cases(sys.argv[3]) if first_failed and os.path.exists(sys.argv[3]) else {}

failed_twice = 0
for name, how in first.items():
    again = reruns.get(name)
    if again is None:
        then = "not run again"
    elif again.get("status") == "run":
        then = "passed"
    else:
        then = "failed again"
    if then != "passed":
        failed_twice += 1
    print(f"rerun {name}: first {first_result(how, first_cases.get(name))}, then {then}")
if not first:
    # A first run that failed with no test failing in it failed all the same.
    print("the first run failed, but no test in it did" if first_failed else "no reruns")
sys.exit(1 if failed_twice or (first_failed and not first) else 0)
