#!/usr/bin/env python3
"""One line over every ctest pass of test.sh: tests run, passed, failed and skipped per
pass, from the JUnit files ctest wrote.

    ctest-summary.py NAME=FILE.xml ...
Exit status 1 when a pass failed a test or its file is missing."""
import sys
import xml.etree.ElementTree as ET


def count(path):
    root = ET.parse(path).getroot()
    cases = root.iter("testcase")
    run = passed = failed = skipped = 0
    for case in cases:
        status = case.get("status", "run")
        if status in ("disabled", "notrun") or case.find("skipped") is not None:
            skipped += 1
            continue
        run += 1
        if case.find("failure") is not None or case.find("error") is not None or status == "fail":
            failed += 1
        else:
            passed += 1
    return run, passed, failed, skipped


def main(args):
    parts, bad = [], False
    for arg in args:
        name, _, path = arg.partition("=")
        try:
            run, passed, failed, skipped = count(path)
        except (OSError, ET.ParseError):
            parts.append(f"{name}: no results")
            bad = True
            continue
        bad = bad or failed > 0 or run == 0
        parts.append(f"{name}: {run} run, {passed} passed, {failed} failed, {skipped} skipped")
    print(("FAILED" if bad else "PASSED") + " -- " + "; ".join(parts))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
