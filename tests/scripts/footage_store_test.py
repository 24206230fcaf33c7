#!/usr/bin/python3
"""The scenario clips' footage cache (tools/scenarios/footage.py, store):
a writer stopped on the way, by an error, an interrupt or a TERM (which
scenarios.py turns into an exit), removes the temporary file it was writing
and leaves the cache as it was; the demo, which records only the files of
fixed names it writes, would otherwise leave that file for the user to clear.

usage: footage_store_test.py SOURCE_DIR
"""

import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import unittest

SOURCE = None


class FootageStore(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.cache = os.path.join(self.folder, "footage.npz")
        with open(self.cache, "wb") as handle:
            handle.write(b"the cache of an earlier run")

    def run_writer(self, stop):
        """Runs store() in a program of its own, as scenarios.py does, with
        numpy's writer replaced by one that writes half a file and then
        stops as `stop` says; returns the program's exit status."""
        program = textwrap.dedent(f"""
            import os, signal, sys
            sys.path.insert(0, {os.path.join(SOURCE, "tools", "scenarios")!r})
            import footage, scenarios
            scenarios.exit_on_termination()

            def half_written(file, **arrays):
                file.write(b"half a file")
                file.flush()
                {stop}

            footage.np.savez_compressed = half_written
            footage.store({self.cache!r}, {{}})
        """)
        return subprocess.run([sys.executable, "-c", program], capture_output=True, timeout=60).returncode

    def test_a_stopped_writer_leaves_no_temporary_file_and_the_cache_as_it_was(self):
        cases = [
            ("an error", "raise OSError('disk full')", 1),
            ("an interrupt", "os.kill(os.getpid(), signal.SIGINT); signal.pause()", -signal.SIGINT),
            ("a TERM", "os.kill(os.getpid(), signal.SIGTERM); signal.pause()", 128 + signal.SIGTERM),
            ("a HUP", "os.kill(os.getpid(), signal.SIGHUP); signal.pause()", 128 + signal.SIGHUP),
        ]
        for what, stop, status in cases:
            with self.subTest(what):
                self.assertEqual(self.run_writer(stop), status)
                self.assertEqual(sorted(os.listdir(self.folder)), ["footage.npz"])
                with open(self.cache, "rb") as handle:
                    self.assertEqual(handle.read(), b"the cache of an earlier run")

    def test_a_complete_file_takes_the_place_of_the_cache(self):
        self.assertEqual(self.run_writer("pass"), 0)
        self.assertEqual(sorted(os.listdir(self.folder)), ["footage.npz"])
        with open(self.cache, "rb") as handle:
            self.assertEqual(handle.read(), b"half a file")


if __name__ == "__main__":
    SOURCE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
