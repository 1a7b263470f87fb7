#!/usr/bin/env python3
"""Prints each test that a ctest run skipped, with the reason the test gave.

Usage: skipped.py JUNIT_FILE  (written by ctest --output-junit)
"""
import re
import sys
import xml.etree.ElementTree as ElementTree

for case in ElementTree.parse(sys.argv[1]).getroot().iter("testcase"):
    if case.find("skipped") is None:
        continue
    output = case.findtext("system-out") or ""
    # GoogleTest writes "file:line: Skipped" and then the reason, up to its verdict.
    found = re.search(r": Skipped\n(.*?)\n\[  SKIPPED \]", output, re.S)
    reason = found.group(1).strip() if found else "no reason given"
    print(f"skipped {case.get('name')}: {reason}")
