#!/usr/bin/python3
"""The demo's record of the files it writes (scripts/demo-record.sh): a line
is written whole or not at all, also by writers side by side and when an
interrupt stops sha256sum; an interrupt while the demo records ends the run
with status 130, a whole record and a line that says so; a line that cannot
be read is named with its number and proves nothing; an earlier run's files
are removed only while they are still those files.

Each case runs bash on the sourced file in a temporary demo folder.

usage: demo_record_test.py SOURCE_DIR
"""

import hashlib
import os
import re
import signal
import subprocess
import sys
import tempfile
import textwrap
import unittest

SOURCE = None
LINE = re.compile(r"[0-9a-f]{64}  [A-Za-z0-9_./-]+")


def digest(data):
    return hashlib.sha256(data).hexdigest()


class DemoFolder(unittest.TestCase):
    """A temporary folder with the demo's folder in it, and bash to run the
    record's functions there."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.root = folder.name
        self.demo = os.path.join(self.root, "demo")
        os.makedirs(self.demo)
        self.manifest = os.path.join(self.demo, "demo-files.sha256")
        self.stand_ins = os.path.join(self.root, "bin")
        os.makedirs(self.stand_ins)

    def write(self, path, data):
        path = os.path.join(self.demo, path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as handle:
            handle.write(data if isinstance(data, bytes) else data.encode())

    def read(self, path):
        with open(os.path.join(self.demo, path), "rb") as handle:
            return handle.read()

    def sha256sum_stand_in(self, body):
        """Puts a sha256sum before the system's on PATH for the runs."""
        path = os.path.join(self.stand_ins, "sha256sum")
        with open(path, "w", encoding="utf-8") as handle:
            handle.write("#!/bin/sh\n" + textwrap.dedent(body))
        os.chmod(path, 0o755)

    def bash(self, body, files=(), session=False, stderr=subprocess.PIPE):
        """Runs the body with the record's functions; demo_files lists FILES.
        (status, stderr)."""
        script = textwrap.dedent("""\
            set -euo pipefail
            DEMO={demo}
            MANIFEST="$DEMO/demo-files.sha256"
            source {source}/scripts/demo-record.sh
            FILES=({files})
            demo_files() {{ printf '%s\\n' "${{FILES[@]}}"; }}
            """).format(demo=self.demo, source=SOURCE, files=" ".join(files)) + textwrap.dedent(body)
        env = dict(os.environ, PATH=self.stand_ins + os.pathsep + os.environ["PATH"])
        done = subprocess.run(["bash", "-c", script], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=stderr, text=True, timeout=60, check=False, start_new_session=session)
        return done.returncode, done.stderr

    def record_lines(self):
        with open(self.manifest, "rb") as handle:
            data = handle.read()
        self.assertTrue(data == b"" or data.endswith(b"\n"), data)
        lines = data.decode().splitlines()
        for line in lines:
            self.assertRegex(line, LINE)
        return lines


class Recording(DemoFolder):
    def test_a_line_holds_the_digest_two_spaces_and_the_path(self):
        self.write("model.key", b"key")
        self.write("generated/openvino/a.xml", b"<net/>")
        status, errors = self.bash("record model.key generated/openvino/a.xml\n")
        self.assertEqual(status, 0, errors)
        self.assertEqual(self.record_lines(), [f"{digest(b'key')}  model.key",
                                               f"{digest(b'<net/>')}  generated/openvino/a.xml"])

    def test_a_digest_that_cannot_be_had_whole_writes_no_line(self):
        self.write("a.onnx", b"a")
        for case, stand_in in [
            # sha256sum stopped by the interrupt, as with Ctrl-C, after half a digest
            ("interrupted", 'printf "e3b0c44298fc1c14"; kill -INT $$\n'),
            ("failed", "exit 1\n"),
            ("no digest", 'echo "sha256sum: cannot read"\n'),
        ]:
            with self.subTest(case=case):
                self.sha256sum_stand_in(stand_in)
                status, errors = self.bash("if record a.onnx; then exit 0; else exit 7; fi\n")
                self.assertEqual(status, 7, errors)
                self.assertFalse(os.path.exists(self.manifest))

    def test_writers_side_by_side_write_whole_lines(self):
        names = []
        for writer in range(8):
            for number in range(30):
                # Long paths, so that lines cross the file system's pages.
                name = f"scenarios/writer-{writer}/{'x' * 150}-{number}.mp4"
                self.write(name, f"{writer} {number}")
                names.append(name)
        body = "".join(f"record {' '.join(names[writer * 30:(writer + 1) * 30])} &\n" for writer in range(8))
        status, errors = self.bash(body + "wait\n")
        self.assertEqual(status, 0, errors)
        lines = self.record_lines()
        self.assertEqual(sorted(line[66:] for line in lines), sorted(names))


class Interrupt(DemoFolder):
    FILES = ["model.key", "generated/a.onnx", "generated/b.onnx", "networks/onnx/a.onnx.enc",
             "networks/onnx/b.onnx.enc", "scenarios/lost-cargo/clip.mp4"]

    def run_interrupted(self, signal_name, calls, stderr):
        """Records FILES one by one as the demo does, with its traps; the
        interrupt (to the process group, as Ctrl-C sends it) comes from
        sha256sum on the given calls of it, which it stops."""
        for number, path in enumerate(self.FILES):
            self.write(path, f"file {number}")
        count = os.path.join(self.root, "calls")
        self.sha256sum_stand_in(f"""\
            echo >>{count}
            case " {' '.join(map(str, calls))} " in
              *" $(wc -l <{count}) "*) kill -{signal_name} 0; sleep 1 ;;
            esac
            exec /usr/bin/sha256sum "$@"
            """)
        return self.bash("""\
            trap on_exit EXIT
            trap on_interrupt INT TERM HUP
            RECORDING=1
            for path in "${FILES[@]}"; do record "$path"; done
            """, files=self.FILES, session=True, stderr=stderr)

    def test_an_interrupt_while_recording_ends_with_130_and_a_whole_record(self):
        # The third file's digest is cut short; on the fourth call of
        # sha256sum the interrupt comes again, as the run records the rest.
        # A closed terminal takes no message.
        cases = [(signal_name, calls, "terminal") for signal_name in ["INT", "TERM", "HUP"] for calls in [[3], [3, 4]]]
        cases.append(("HUP", [3], "closed"))
        for signal_name, calls, terminal in cases:
            with self.subTest(signal=signal_name, calls=calls, terminal=terminal):
                if os.path.exists(self.manifest):
                    os.unlink(self.manifest)
                if os.path.exists(os.path.join(self.root, "calls")):
                    os.unlink(os.path.join(self.root, "calls"))
                with open("/dev/full", "w", encoding="utf-8") as full:
                    status, errors = self.run_interrupted(signal_name, calls,
                                                          subprocess.PIPE if terminal == "terminal" else full)
                self.assertEqual(status, 130, errors)
                if terminal == "terminal":
                    self.assertEqual(errors.splitlines()[-1],
                                     f"demo: interrupted; what it wrote in {self.demo} is recorded ({self.manifest}),"
                                     " and the next run replaces it")
                lines = self.record_lines()
                self.assertEqual(sorted(lines), sorted(f"{digest(self.read(path))}  {path}" for path in self.FILES))

    def test_an_interrupt_during_a_command_stops_the_scenario_clips_first(self):
        # The clips as the demo runs them, in a process group of their own
        # (a stand-in that waits), and the interrupt while a command runs in
        # the foreground, as an-host on the video.
        ready = os.path.join(self.root, "ready")
        os.mkfifo(ready)
        group_file = os.path.join(self.root, "group")
        self.write("model.key", "key")
        status, errors = self.bash(f"""\
            trap on_exit EXIT
            trap on_interrupt INT TERM HUP
            RECORDING=1
            record model.key
            set -m
            ( trap 'exit 143' TERM; set +m; sleep 60 & echo started >{ready}; wait ) >/dev/null 2>&1 &
            set +m
            echo "$!" >{group_file}
            read -r _ <{ready}
            sh -c 'kill -INT 0; sleep 5'
            """, files=["model.key"], session=True)
        with open(group_file, encoding="utf-8") as handle:
            group = int(handle.read())
        try:
            os.killpg(group, 0)
            os.killpg(group, signal.SIGKILL)
            self.fail("the scenario clips' process group is still there")
        except ProcessLookupError:
            pass
        self.assertEqual(status, 130, errors)
        self.assertEqual(self.record_lines(), [f"{digest(b'key')}  model.key"])


class EarlierRun(DemoFolder):
    def test_a_line_that_cannot_be_read_is_named_and_proves_nothing(self):
        for path in ["kept.onnx", "empty-digest.onnx", "changed.onnx", "cut-short.onnx"]:
            self.write(path, path)
        self.write("demo-files.sha256", "".join([
            f"{digest(b'kept.onnx')}  kept.onnx\n",
            "  empty-digest.onnx\n",  # the digest lost to an interrupt
            f"{digest(b'an earlier content')}  changed.onnx\n",
            f"{digest(b'cut-short.onnx')}  cut-short.onnx",  # no newline: cut short
        ]))
        status, errors = self.bash("""\
            find_earlier_run
            echo "earlier: ${!EARLIER_FILES[*]}" >&2
            check_nothing_in_the_way
            """, files=["kept.onnx", "empty-digest.onnx", "changed.onnx", "cut-short.onnx"])
        self.assertEqual(status, 1, errors)
        lines = errors.splitlines()
        named = [line for line in lines if line.startswith("demo: line ")]
        self.assertEqual(len(named), 2, errors)
        self.assertTrue(named[0].startswith(f"demo: line 2 of {self.manifest} is no whole record of a file"), named)
        self.assertTrue(named[1].startswith(f"demo: line 4 of {self.manifest} is no whole record of a file"), named)
        self.assertIn("move that file away", named[0])
        self.assertIn("earlier: kept.onnx", lines)
        in_the_way = sorted(line[len("demo:   "):] for line in lines if line.startswith("demo:   "))
        self.assertEqual(in_the_way, [os.path.join(self.demo, path)
                                      for path in ["changed.onnx", "cut-short.onnx", "empty-digest.onnx"]])

    def test_a_record_with_no_line_to_read_is_none(self):
        elsewhere = os.path.join(self.root, "elsewhere.sha256")
        with open(elsewhere, "w", encoding="utf-8") as handle:
            handle.write(f"{digest(b'a')}  a.onnx\n")
        self.write("a.onnx", "a")
        for case in ["no line", "cut short", "a link", "a folder"]:
            with self.subTest(case=case):
                if os.path.islink(self.manifest) or os.path.isfile(self.manifest):
                    os.unlink(self.manifest)
                elif os.path.isdir(self.manifest):
                    os.rmdir(self.manifest)
                if case == "no line":
                    self.write("demo-files.sha256", "# my notes\n")
                elif case == "cut short":
                    self.write("demo-files.sha256", f"{digest(b'a')}  a.onn")
                elif case == "a link":
                    os.symlink(elsewhere, self.manifest)
                else:
                    os.mkdir(self.manifest)
                status, errors = self.bash("find_earlier_run\nremove_earlier_run\n", files=["a.onnx"])
                self.assertEqual(status, 1, errors)
                self.assertEqual(errors, f"demo: {self.manifest} is no record of an earlier demo run; move it away,"
                                 " then run the demo again\n")
                self.assertEqual(self.read("a.onnx"), b"a")

    def test_only_files_still_those_recorded_are_removed(self):
        outside = os.path.join(self.root, "outside")
        os.makedirs(os.path.join(outside, "folder"))
        for path in ["same.onnx", "changed.onnx", "note.txt"]:
            self.write(path, path)
        with open(os.path.join(outside, "linked.onnx"), "w", encoding="utf-8") as handle:
            handle.write("linked.onnx")
        with open(os.path.join(outside, "folder", "inner.onnx"), "w", encoding="utf-8") as handle:
            handle.write("via/inner.onnx")
        os.symlink(os.path.join(outside, "linked.onnx"), os.path.join(self.demo, "linked.onnx"))
        os.symlink(os.path.join(outside, "folder"), os.path.join(self.demo, "via"))
        self.write("demo-files.sha256", "".join(f"{digest(path.encode())}  {path}\n" for path in [
            "same.onnx", "changed.onnx", "linked.onnx", "via/inner.onnx", "gone.onnx"]))
        self.write("changed.onnx", "changed since")
        status, errors = self.bash("find_earlier_run\nremove_earlier_run\n")
        self.assertEqual(status, 0, errors)
        self.assertEqual(errors, "")
        self.assertEqual(sorted(os.listdir(self.demo)), ["changed.onnx", "linked.onnx", "note.txt", "via"])
        self.assertEqual(self.read("changed.onnx"), b"changed since")
        self.assertEqual(self.read("linked.onnx"), b"linked.onnx")
        self.assertEqual(self.read("via/inner.onnx"), b"via/inner.onnx")


class TheRest(DemoFolder):
    def test_the_rest_is_recorded_whole_after_a_line_cut_short(self):
        for path in ["a.onnx", "b.onnx", "scenarios/c/an-host.log"]:
            self.write(path, path)
        # A scenario clip stopped outright while it wrote its line.
        self.write("demo-files.sha256", f"{digest(b'a.onnx')}  a.onnx\n{digest(b'b.onnx')[:20]}")
        status, errors = self.bash("record_the_rest\n",
                                   files=["a.onnx", "b.onnx", "scenarios/c/an-host.log", "missing.onnx"])
        self.assertEqual(status, 0, errors)
        self.assertEqual(self.record_lines(), [f"{digest(path.encode())}  {path}"
                                               for path in ["a.onnx", "b.onnx", "scenarios/c/an-host.log"]])


if __name__ == "__main__":
    SOURCE = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
