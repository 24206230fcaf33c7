#!/usr/bin/python3
"""The layer check passes on the tree, fails on every include across the
table (naming the file, the line, the include and the layers) and lets the
includes the table allows through.

usage: check_layers_test.py CHECK_SCRIPT TABLE
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = None
TABLE = None


def run_check(table, *planted):
    """Runs the check with the planted (path, text) files; (exit code, stderr)."""
    with tempfile.TemporaryDirectory() as folder:
        args = [sys.executable, CHECK, table]
        for number, (path, text) in enumerate(planted):
            copy = os.path.join(folder, f"planted{number}")
            with open(copy, "w", encoding="utf-8") as handle:
                handle.write(text)
            args += ["--pretend", copy, path]
        done = subprocess.run(args, capture_output=True, text=True, check=False)
        return done.returncode, done.stderr


class LayerCheck(unittest.TestCase):
    def test_the_tree_keeps_to_the_table(self):
        code, errors = run_check(TABLE)
        self.assertEqual(code, 0, errors)

    def test_an_include_across_the_table_fails_naming_file_line_and_layers(self):
        cases = [
            # (planted file, its include, what the message says)
            ("src/core/frame/planted.h", "src/core/pipeline/consumer.h", "frame may not use pipeline"),
            ("src/core/frame/planted.cpp", "src/core/tracking/tracker_analytic.h", "frame may not use tracking"),
            ("optflowtracker/tracker/src/planted.cpp", "src/core/frame/frame_core.h", "tracker may not use frame"),
            ("optflowtracker/tracker/src/planted.h", "api/polygons.h", "tracker may not use api"),
            ("src/core/nn/planted.h", "src/core/modules/common/analytic.h", "nn may not use kit"),
            ("src/core/modules/overspeed/planted.cpp", "src/core/modules/statistics/statistics_analytic.h",
             "overspeed may not use statistics"),
            ("src/core/modules/common/planted.cpp", "src/core/modules/overspeed/overspeed_analytic.h",
             "kit may not use overspeed"),
            ("src/core/modules/traffic_jam/planted.cpp", "src/core/pipeline/consumer.h",
             "traffic_jam may not use pipeline"),
            ("src/core/pipeline/planted.cpp", "api/analytic_api.h", "pipeline may not use facade"),
            ("api/detail/planted.cpp", "src/core/frame/frame_core.h", "api may not use frame"),
            ("common/planted.h", "benchmark/qbenchmark.h", "common may not use diagnostics"),
            ("src/core/nn/model_file.cpp", "src/core/nn/network.h", "modelfile may not use nn"),
            ("tools/an-model-tool/planted.cpp", "src/core/nn/network.h", "model_tool may not use nn"),
            ("tools/an-host/planted.cpp", "src/core/pipeline/consumer.h", "an_host may not use pipeline"),
            ("tools/an-host/planted.cpp", "api/detail/frame_geometry.h", "an_host may not use api"),
            ("api/planted.h", "api/detail/frame_geometry.h", "an exported header may include only exported headers"),
            ("api/planted.h", "common/logging.h", "an exported header may include only exported headers"),
            ("api/planted.h", "api/polygons.h", "names the exported headers by their path from itself"),
            ("api/analytics/planted.h", "api/analytics/fields.h", "by their path from itself"),
            ("src/core/frame/planted.h", "src/core/frame/no_such_header.h", "no such file"),
            ("src/core/planted.h", "api/polygons.h", "src/core/planted.h: belongs to no layer"),
        ]
        for path, include, message in cases:
            with self.subTest(path=path, include=include):
                text = '#pragma once\n\n#include <vector>\n#include "' + include + '"\n'
                code, errors = run_check(TABLE, (path, text))
                self.assertEqual(code, 1, errors)
                self.assertIn(message, errors)
                if "belongs to no layer" not in message:
                    self.assertIn(f'{path}:4: #include "{include}"', errors)
                self.assertEqual(len([line for line in errors.splitlines() if path in line]), 1, errors)

    def test_the_includes_the_table_allows_pass(self):
        cases = [
            ("src/core/modules/overspeed/planted.cpp", "src/core/modules/common/geometry.h"),
            ("src/core/modules/overspeed/planted.cpp", "src/core/frame/frame_core.h"),  # through the kit
            ("src/core/modules/overspeed/planted.cpp", "common/logging.h"),
            ("src/core/modules/overspeed/planted.cpp", "overspeed_analytic.h"),  # beside it
            ("src/core/pipeline/planted.cpp", "src/core/modules/lost_cargo/lost_cargo_analytic.h"),
            ("src/core/facade/planted.cpp", "src/core/pipeline/analytics_pipeline_controller.h"),
            ("src/core/frame/planted.cpp", "src/core/frame/frame_processor.h"),
            ("optflowtracker/tracker/src/planted.cpp", "common/timed_point.h"),
            ("api/planted.h", "polygons.h"),
            ("api/planted.h", "analytics/fields.h"),
            ("api/analytics/planted.h", "../polygons.h"),
            ("api/analytics/planted.h", "fields.h"),
            ("api/planted.cpp", "api/polygons.h"),  # the library's own code names them from the root
            ("tools/an-host/planted.cpp", "api/analytic_api.h"),
            ("tools/an-model-tool/planted.cpp", "src/core/nn/model_file.h"),
            ("tests/frames/planted.cpp", "src/core/pipeline/consumer.h"),
            ("src/core/frame/planted.cpp", "an_build_id.h"),  # generated
        ]
        for path, include in cases:
            with self.subTest(path=path, include=include):
                code, errors = run_check(TABLE, (path, '#include "' + include + '"\n'))
                self.assertEqual(code, 0, errors)

    def test_a_table_whose_layers_use_each_other_in_a_circle_or_name_no_layer_fails(self):
        with open(TABLE, encoding="utf-8") as handle:
            table = json.load(handle)
        rules = {rule["name"]: rule for rule in table["rules"]}
        cases = [
            ("common", "pipeline", "the layers use each other in a circle"),
            ("frame", "no_such_layer", "frame uses no_such_layer, which is no layer"),
        ]
        for name, added, message in cases:
            with self.subTest(name=name, added=added):
                changed = json.loads(json.dumps(table))
                for rule in changed["rules"]:
                    if rule["name"] == name:
                        rule["uses"] = rules[name]["uses"] + [added]
                with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as handle:
                    json.dump(changed, handle)
                try:
                    code, errors = run_check(handle.name)
                finally:
                    os.unlink(handle.name)
                self.assertEqual(code, 1, errors)
                self.assertIn(message, errors)


if __name__ == "__main__":
    CHECK, TABLE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
