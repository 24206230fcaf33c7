#!/usr/bin/python3
"""Building one target alone runs the layer check before anything compiles:
a copy of the tree with an include across the table, configured afresh, fails
the build of a layer, of a tool and of a test program at the check, naming the
include, and compiles nothing.

usage: single_target_test.py SOURCE_DIR CMAKE GENERATOR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = None
CMAKE = None
GENERATOR = None

# Folders of a working tree that are not part of the source.
SKIPPED = {".git", "__pycache__"}


def copy_tree(source, target):
    def ignored(folder, names):
        top = os.path.samefile(folder, source)
        return [name for name in names
                if name in SKIPPED or (top and name.startswith("build"))
                or os.path.isfile(os.path.join(folder, name, "CMakeCache.txt"))]

    shutil.copytree(source, target, ignore=ignored, symlinks=True)


class SingleTargets(unittest.TestCase):
    def test_each_target_built_alone_stops_at_the_check(self):
        with tempfile.TemporaryDirectory() as work:
            tree = os.path.join(work, "tree")
            build = os.path.join(work, "build")
            copy_tree(SOURCE, tree)
            # An exported type that reaches up into the pipeline: it would
            # compile, since every target sees the whole tree.
            planted = "api/planted.cpp"
            with open(os.path.join(tree, planted), "w", encoding="utf-8") as handle:
                handle.write('#include "src/core/pipeline/consumer.h"\n\nint plantedValue = 1;\n')
            configured = subprocess.run(
                [CMAKE, "-S", tree, "-B", build, "-G", GENERATOR, "-DCMAKE_BUILD_TYPE=Release",
                 "-DAN_BUILD_BENCH=OFF"],
                capture_output=True, text=True, check=False)
            self.assertEqual(configured.returncode, 0, configured.stdout + configured.stderr)

            # A layer, the host program and a test program.
            for target in ("an_api", "an-host", "test_foundation"):
                with self.subTest(target=target):
                    built = subprocess.run([CMAKE, "--build", build, "--target", target, "-j", "2"],
                                           capture_output=True, text=True, check=False)
                    output = built.stdout + built.stderr
                    self.assertNotEqual(built.returncode, 0, output)
                    self.assertIn(f'{planted}:1: #include "src/core/pipeline/consumer.h": api may not use pipeline',
                                  output)
                    self.assertNotIn("Building CXX object", output, "compiled before the check")


if __name__ == "__main__":
    SOURCE, CMAKE, GENERATOR = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=sys.argv[:1], verbosity=2)
