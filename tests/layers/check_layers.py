#!/usr/bin/env python3
"""Checks that the product's #include lines point down the layers only.

    check_layers.py [ROOT]    prints one line per include that runs up or
                              sideways and exits 1, or exits 0

The libraries in CMake link in the same order, so a call that runs back up
is a link error; this catches the include before anything is built.
"""
import os
import re
import sys

# Each product folder and the folders that its sources may include from,
# besides its own. Tests, tools, the benchmark and the simulators sit on top
# and may use anything.
MAY_USE = {
    "base": [],
    "discovery": ["base"],
    "automation": ["base"],
    "monitor": ["automation", "base"],
    "fastlink": ["monitor", "base"],
    "probe": ["automation", "base"],
    "wiring": ["monitor", "probe", "discovery", "automation", "base"],
    "server": ["wiring", "monitor", "probe", "discovery", "automation", "base"],
}

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def included_folder(source, name):
    """The product folder that an include names, or None (a generated header,
    a file beside the source, anything outside the product)."""
    if name.startswith("."):
        name = os.path.normpath(os.path.join(os.path.dirname(source), name))
    parts = name.replace("\\", "/").split("/")
    if len(parts) < 2:
        return None
    return parts[0] if parts[0] in MAY_USE else None


def violations(root):
    found = []
    for folder in sorted(MAY_USE):
        allowed = [folder] + MAY_USE[folder]
        for directory, _, files in sorted(os.walk(os.path.join(root, folder))):
            for file in sorted(files):
                if not file.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(directory, file)
                source = os.path.relpath(path, root).replace(os.sep, "/")
                with open(path, encoding="utf-8", errors="replace") as text:
                    for number, line in enumerate(text, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        target = included_folder(source, match.group(1))
                        if target is None or target in allowed:
                            continue
                        below = ", ".join(f + "/" for f in MAY_USE[folder]) or "nothing else"
                        found.append(f'{source}:{number}: #include "{match.group(1)}" runs up the layers: '
                                     f"{folder}/ may use only itself and {below}")
    return found


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    found = violations(root)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
