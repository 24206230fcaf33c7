#!/usr/bin/python3
"""demo.sh and test.sh refuse a job count that is not a whole number of at
least 1 (AN_JOBS, and the demo's AN_SCENARIO_JOBS) with exit status 2 and one
line that names the variable, before they install, build or write anything;
a good count reaches the build.

The scripts run as copies in a temporary tree, whose install-deps.sh, cmake
and ctest are stand-ins that log their calls.

usage: job_count_test.py SOURCE_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = None

# Values that are no whole number of at least 1.
BAD_VALUES = ["0", "abc", "-1", "1.5", "", "00", " 2", "2 ", "+3", "0x10", "1e3", "2\n3"]

LOGGING_STAND_IN = '#!/bin/sh\necho "$(basename "$0") $*" >>"$AN_STAND_IN_LOG"\n'


class Tree:
    """A copy of the scripts in a temporary folder."""

    def __init__(self):
        self._folder = tempfile.TemporaryDirectory()
        self.root = self._folder.name
        scripts = os.path.join(self.root, "scripts")
        os.makedirs(scripts)
        for name in ("demo.sh", "test.sh", "job-count.sh", "demo-record.sh"):
            shutil.copy(os.path.join(SOURCE, "scripts", name), scripts)
        bin_folder = os.path.join(self.root, "bin")
        os.makedirs(bin_folder)
        for path in (os.path.join(scripts, "install-deps.sh"), os.path.join(bin_folder, "cmake"),
                     os.path.join(bin_folder, "ctest")):
            with open(path, "w", encoding="utf-8") as handle:
                handle.write(LOGGING_STAND_IN)
            os.chmod(path, 0o755)
        self.log = os.path.join(self.root, "calls.log")
        self.files_before = self.files()

    def close(self):
        self._folder.cleanup()

    def files(self):
        found = set()
        for folder, folders, files in os.walk(self.root):
            for name in folders + files:
                found.add(os.path.relpath(os.path.join(folder, name), self.root))
        return found

    def run(self, script, **settings):
        """Runs scripts/SCRIPT with the settings; (status, stdout, stderr, calls)."""
        env = {key: value for key, value in os.environ.items() if not key.startswith("AN_")}
        env.update(PATH=os.path.join(self.root, "bin") + os.pathsep + env["PATH"],
                   AN_STAND_IN_LOG=self.log, AN_BUILD_DIR=os.path.join(self.root, "build"),
                   AN_ASSETS=os.path.join(self.root, "no-assets"))
        env.update(settings)
        if os.path.exists(self.log):
            os.unlink(self.log)
        done = subprocess.run(["bash", os.path.join(self.root, "scripts", script)], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60,
                              check=False)
        calls = []
        if os.path.exists(self.log):
            with open(self.log, encoding="utf-8") as handle:
                calls = handle.read().splitlines()
        return done.returncode, done.stdout, done.stderr, calls


class JobCounts(unittest.TestCase):
    def setUp(self):
        self.tree = Tree()
        self.addCleanup(self.tree.close)

    def test_a_bad_count_is_refused_in_one_line_before_anything_else(self):
        for script, prefix, variable in [("demo.sh", "demo", "AN_JOBS"), ("demo.sh", "demo", "AN_SCENARIO_JOBS"),
                                         ("test.sh", "test", "AN_JOBS")]:
            for value in BAD_VALUES:
                with self.subTest(script=script, variable=variable, value=value):
                    status, out, errors, calls = self.tree.run(script, **{variable: value})
                    self.assertEqual(status, 2, errors)
                    self.assertEqual(out, "")
                    lines = errors.splitlines()
                    self.assertEqual(len(lines), 1, errors)
                    self.assertTrue(lines[0].startswith(f"{prefix}: {variable} must be a whole number of at least 1"),
                                    lines[0])
                    self.assertEqual(calls, [], "installed or built before the check")
                    self.assertEqual(self.tree.files() - self.tree.files_before, set())

    def test_good_counts_pass_the_check(self):
        status, _, errors, calls = self.tree.run("test.sh", AN_JOBS="3")
        self.assertEqual(status, 0, errors)
        self.assertEqual(calls[0], "install-deps.sh ")
        builds = [call for call in calls if call.startswith("cmake --build") or call.startswith("ctest")]
        self.assertEqual(len(builds), 7, calls)
        for call in builds:
            self.assertIn(" -j 3 ", call + " ")

        # Unset, every core.
        cores = subprocess.run(["nproc"], capture_output=True, text=True, check=True).stdout.strip()
        status, _, errors, calls = self.tree.run("test.sh")
        self.assertEqual(status, 0, errors)
        self.assertIn(f"-j {cores} ", next(call for call in calls if call.startswith("cmake --build")) + " ")

        # The demo goes on to its next check, the assets.
        status, _, errors, calls = self.tree.run("demo.sh", AN_JOBS="3", AN_SCENARIO_JOBS="12")
        self.assertEqual(status, 1, errors)
        self.assertIn("demo: the real detector, its source and the video were not found", errors)
        self.assertEqual(calls, [])


if __name__ == "__main__":
    SOURCE = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
