"""Checks that every test of a build gets the environment settings given.

Usage: check_test_environment.py CTEST BUILD_DIR [NAME=VALUE ...]

Lists the build's tests with `ctest --show-only=json-v1` and fails, naming
them, for the tests whose ENVIRONMENT property lacks one of the settings. The
placeholder CTest lists for a test program not built yet has no settings and
fails by itself when run; it is left out here.
"""

import json
import subprocess
import sys


def environment(test):
    for prop in test.get("properties", []):
        if prop["name"] == "ENVIRONMENT":
            return prop["value"]
    return []


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    ctest, build_dir, expected = argv[1], argv[2], argv[3:]
    listing = subprocess.run([ctest, "--show-only=json-v1", "--test-dir", build_dir],
                             check=True, capture_output=True, text=True).stdout
    tests = json.loads(listing)["tests"]
    checked = 0
    faults = []
    for test in tests:
        if test["name"].endswith("_NOT_BUILT"):
            print(f"{test['name']}: not built, its tests are not listed")
            continue
        checked += 1
        have = environment(test)
        missing = [setting for setting in expected if setting not in have]
        if missing:
            faults.append(f"{test['name']}: lacks {', '.join(missing)} (has {have})")
    for fault in faults:
        print(fault)
    print(f"{checked} tests checked for {len(expected)} settings, {len(faults)} lacking")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
