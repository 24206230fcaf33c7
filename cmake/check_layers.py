#!/usr/bin/python3
"""Checks that every #include of the library, its tools, tests and benchmarks
stays within the layer table (docs/architecture.md).

The table is the file that CMake writes from the an_layer and an_checked calls
of the top CMakeLists.txt (build/layers.json). Every C and C++ file below a
folder of the table belongs to the rule whose folder holds it most closely; a
file may include the files of its own rule, of the layers its rule uses and of
the layers those use, down the table. (The compiler would find any file of the
tree: every target has the project root as its include folder.) A rule that
uses "exported" may include the headers right in the exported folders (the
interface a host compiles against), which themselves may include only each
other, by paths from themselves ("polygons.h", "../an_export.h"), which hold
both in the tree and installed. An include is
found as the compiler finds it: next to the file first, then from the project
root; a quoted include found in neither place must be one of the generated
headers of the table.

usage: check_layers.py TABLE [--pretend FILE PATH]...

--pretend checks FILE as though it stood at PATH (relative to the project
root), beside the tree's own files: the tests plant a bad include this way.
Exits with 1 and one line per fault when the tree breaks the table.
"""

import json
import os
import re
import sys

SOURCE_ENDINGS = (".h", ".hpp", ".c", ".cc", ".cpp")
PSEUDO_USES = ("ANY", "exported")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def owner_of(path, folders):
    """The rule whose folder (or file) holds the path most closely, or None."""
    best = None
    for folder, rule in folders:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best[0]):
                best = (folder, rule)
    return best[1] if best else None


def table_faults(rules):
    """Uses that name no layer, and layers that use each other in a circle."""
    faults = []
    layers = {name for name, rule in rules.items() if rule["kind"] == "layer"}
    for name, rule in rules.items():
        for used in rule["uses"]:
            if used not in PSEUDO_USES and used not in layers:
                faults.append(f"table: {name} uses {used}, which is no layer")
    state = {}

    def visit(name, trail):
        state[name] = "open"
        for used in rules[name]["uses"]:
            if used not in layers:
                continue
            if state.get(used) == "open":
                circle = trail[trail.index(used):] + [used]
                faults.append("table: the layers use each other in a circle: " + " -> ".join(circle))
            elif used not in state:
                visit(used, trail + [used])
        state[name] = "done"

    for name in sorted(layers):
        if name not in state:
            visit(name, [name])
    return faults


def reachable(rules, name):
    """The layers the rule uses, directly or through the layers it uses."""
    seen = []
    pending = list(rules[name]["uses"])
    while pending:
        used = pending.pop(0)
        if used in seen or used not in rules:
            continue
        seen.append(used)
        pending.extend(rules[used]["uses"])
    return seen


def main(argv):
    if len(argv) < 2 or (len(argv) - 2) % 3 != 0 or any(argv[i] != "--pretend" for i in range(2, len(argv), 3)):
        print("usage: check_layers.py TABLE [--pretend FILE PATH]...", file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as handle:
        table = json.load(handle)
    root = table["root"]
    rules = {rule["name"]: rule for rule in table["rules"]}
    folders = [(folder, name) for name, rule in rules.items() for folder in rule["folders"]]
    exported = set(table["exported_headers"])
    generated = set(table["generated_headers"])
    pretend = {argv[i + 2]: argv[i + 1] for i in range(2, len(argv), 3)}

    faults = table_faults(rules)

    # Every source file below the top folders of the table, and the planted ones.
    files = set(pretend)
    for top in sorted({folder.split("/")[0] for folder, _ in folders}):
        for base, dirs, names in os.walk(os.path.join(root, top)):
            dirs[:] = [d for d in dirs if not d.startswith(".")]
            for name in names:
                if name.endswith(SOURCE_ENDINGS):
                    files.add(os.path.relpath(os.path.join(base, name), root))

    def exists(path):
        return path in pretend or os.path.isfile(os.path.join(root, path))

    def is_exported_header(path):
        return os.path.dirname(path) in exported and path.endswith((".h", ".hpp"))

    for path in sorted(files):
        rule = owner_of(path, folders)
        if rule is None:
            faults.append(f"{path}: belongs to no layer of the table")
            continue
        uses = rules[rule]["uses"]
        if "ANY" in uses:
            continue
        allowed = set(reachable(rules, rule))
        with open(pretend.get(path, os.path.join(root, path)), encoding="utf-8", errors="replace") as handle:
            lines = handle.readlines()
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            quoted, written = match.group(1) == '"', match.group(2)
            where = f'{path}:{number}: #include {match.group(1)}{written}{match.group(1) if quoted else ">"}'
            beside = os.path.normpath(os.path.join(os.path.dirname(path), written))
            target = next((p for p in (beside, os.path.normpath(written)) if not p.startswith("..") and exists(p)),
                          None)
            if target is None:
                if quoted and written not in generated:
                    faults.append(f"{where}: no such file beside it or from the project root")
                continue
            used = owner_of(target, folders)
            if is_exported_header(path) and not is_exported_header(target):
                faults.append(f"{where}: an exported header may include only exported headers")
            elif is_exported_header(path) and target != beside:
                faults.append(f"{where}: an exported header names the exported headers by their path from itself "
                              f"(it is installed under include/roadanalytics/, where the project root is unknown)")
            elif "exported" in uses and is_exported_header(target):
                continue
            elif used is None:
                faults.append(f"{where}: {target} belongs to no layer of the table")
            elif used != rule and used not in allowed:
                shown = ", ".join(sorted(allowed)) if allowed else "nothing"
                faults.append(f"{where}: {rule} may not use {used} (it may use: {shown})")

    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"layer check: {len(faults)} include(s) across the layer table (see docs/architecture.md)",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
