#!/usr/bin/env python3
"""The layers point one way: the core (the session, the transfers, the stores, the wire and the
system calls) includes no header of the window and none of Qt's widget or GUI modules, and only
the window's own files, main, the window's tests and the scripts that picture it include the
window's header.

Usage: include_graph.py SOURCE_DIR QT_INCLUDE_DIR
"""

import os
import re
import sys

CORE_FOLDERS = ("connection", "transfer", "net", "discovery", "cli")
# Files of app/ that the core stands on and that know no window.
CORE_FILES = ("app/format.h", "app/format.cpp", "app/thread_keeper.h", "app/thread_keeper.cpp",
              "app/constants.h")
WINDOW_PREFIXES = ("ui/", "app/quillmoor", "app/window_", "app/main.cpp", "app/resources")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def sources(root, folder):
    for base, _, names in os.walk(os.path.join(root, folder)):
        for name in names:
            if name.endswith((".h", ".cpp")):
                yield os.path.relpath(os.path.join(base, name), root)


def main():
    root, qt = sys.argv[1], sys.argv[2]
    gui_headers = set()
    for module in ("QtWidgets", "QtGui"):
        folder = os.path.join(qt, module)
        if os.path.isdir(folder):
            gui_headers.update(os.listdir(folder))
    if not gui_headers:
        print(f"no Qt widget or GUI headers under {qt}")
        return 1

    core = [f for folder in CORE_FOLDERS for f in sources(root, folder)] + \
        [f for f in CORE_FILES if os.path.exists(os.path.join(root, f))]
    faults = []
    for path in core:
        with open(os.path.join(root, path), encoding="utf-8") as source:
            for kind, header in INCLUDE.findall(source.read()):
                if kind == '"' and header.startswith(WINDOW_PREFIXES):
                    faults.append(f"{path} includes the window's {header}")
                elif kind == "<" and (header.split("/")[-1] in gui_headers
                                      or header.startswith(("QtWidgets", "QtGui"))):
                    faults.append(f"{path} includes Qt's {header}")

    everything = [f for folder in os.listdir(root) if folder not in ("build", ".git")
                  and os.path.isdir(os.path.join(root, folder)) for f in sources(root, folder)]
    for path in everything:
        if path.startswith(WINDOW_PREFIXES) or path.startswith("tests/") \
                or path.startswith(("bench/", "scripts/", "build")):
            continue
        with open(os.path.join(root, path), encoding="utf-8") as source:
            if '"app/quillmoor.h"' in source.read():
                faults.append(f"{path} includes app/quillmoor.h")

    for fault in faults:
        print(fault)
    print(f"{len(core)} core files checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
