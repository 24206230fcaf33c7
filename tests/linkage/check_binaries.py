"""Checks how binaries of the project find their libraries.

Usage: check_binaries.py [--runtime-folder FOLDER] [--run-paths-only] BINARY...
       check_binaries.py [--runtime-folder FOLDER] --list LIST_FILE

Run paths: no element of a binary's RUNPATH or RPATH is empty or relative
($ORIGIN and what follows it aside). The loader reads an empty element as
the folder the program is started from, and a relative one from there, so
such a program loads whatever library of the same name lies in that folder.

TBB (with --runtime-folder, the folder of the OpenVINO runtime's libraries):
every TBB library the binary loads (ldd) is the runtime's, from that folder,
and libtbb.so.12 is among them once; nothing is missing. Not checked for the
binaries given after --run-paths-only, or listed with "run-paths-only" (they
run only once installed).

A list file holds one binary a line, "run-paths-only <path>" for those
checked for their run paths alone. Binaries of the list that were not built
are named and left out. Exits 1 naming every fault.
"""

import os
import re
import subprocess
import sys


def run_path_elements(binary):
    """The elements of the binary's RUNPATH and RPATH entries."""
    dynamic = subprocess.run(["readelf", "-d", binary], check=True, capture_output=True, text=True).stdout
    elements = []
    for tag, value in re.findall(r"\((RUNPATH|RPATH)\)\s+Library r[a-z]*path: \[(.*)\]", dynamic):
        elements += [(tag, element) for element in value.split(":")]
    return elements


def run_path_faults(binary):
    faults = []
    for tag, element in run_path_elements(binary):
        if element == "":
            faults.append(f"{binary}: {tag} holds an empty element (the current folder)")
        elif not (element.startswith("/") or re.match(r"^(\$ORIGIN|\$\{ORIGIN\})(/|$)", element)):
            faults.append(f"{binary}: {tag} holds the relative element {element!r}")
    return faults


def tbb_faults(binary, runtime_folder):
    listing = subprocess.run(["ldd", binary], capture_output=True, text=True,
                             env={k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"})
    if listing.returncode != 0:
        return [f"{binary}: ldd failed: {listing.stderr.strip()}"]
    faults = []
    tbb = []
    for line in listing.stdout.splitlines():
        match = re.match(r"\s*(\S+)\s+=>\s+(.*?)\s+\(0x[0-9a-f]+\)\s*$", line)
        if "not found" in line:
            faults.append(f"{binary}: {line.strip()}")
        elif match and match.group(1).startswith("libtbb"):
            tbb.append((match.group(1), match.group(2)))
    runtime = os.path.realpath(runtime_folder)
    for name, path in tbb:
        if os.path.dirname(os.path.realpath(path)) != runtime:
            faults.append(f"{binary}: loads {name} from {path}, not from the runtime's folder {runtime_folder}")
    count = sum(1 for name, _ in tbb if name == "libtbb.so.12")
    if count != 1:
        faults.append(f"{binary}: loads libtbb.so.12 {count} times ({tbb})")
    return faults


def main(argv):
    args = argv[1:]
    runtime_folder = None
    if args[:1] == ["--runtime-folder"]:
        runtime_folder = args[1]
        args = args[2:]
    binaries = []  # (path, whether its libraries are checked)
    if args[:1] == ["--list"] and len(args) == 2:
        with open(args[1]) as listing:
            for line in listing:
                words = line.split()
                if words[:1] == ["run-paths-only"]:
                    binaries.append((" ".join(words[1:]), False))
                elif words:
                    binaries.append((line.strip(), True))
    else:
        libraries = True
        for arg in args:
            if arg == "--run-paths-only":
                libraries = False
            else:
                binaries.append((arg, libraries))
    if not binaries:
        print(__doc__, file=sys.stderr)
        return 2

    faults = []
    checked = 0
    for binary, libraries in binaries:
        if not os.path.exists(binary):
            print(f"{binary}: not built, not checked")
            continue
        checked += 1
        faults += run_path_faults(binary)
        if runtime_folder and libraries:
            faults += tbb_faults(binary, runtime_folder)
    for fault in faults:
        print(fault)
    what = "run paths and TBB" if runtime_folder else "run paths"
    print(f"{checked} binaries checked for their {what}, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
