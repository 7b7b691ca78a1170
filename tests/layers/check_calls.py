#!/usr/bin/env python3
"""Checks that no two product source files call each other in a circle, on
the symbols that the built objects define and use (a call, or a use of
another file's variable, is an edge from the user to the definer).

    check_calls.py [--nm NM] FILE...    FILE: a static library or an object;
                                        prints each circle and exits 1, or 0

Weak definitions (inline functions, templates, vtables without a key
function) belong to every user and make no edge; calls through virtual
slots are made at run time and make none either.
"""
import argparse
import collections
import os
import re
import subprocess
import sys

# nm's POSIX format: "library[member]: name type [value size]" or, for a
# lone object, "object: name type ...".
LINE = re.compile(r"^(?P<file>[^\[:]+)(?:\[(?P<member>[^\]]+)\])?: (?P<name>\S+) (?P<type>\S)")
STRONG = set("TDBRC")


def symbols_of(nm, paths):
    """{object: (defined, used)} for every object in the files."""
    table = collections.defaultdict(lambda: (set(), set()))
    for path in paths:
        out = subprocess.run([nm, "--format=posix", "-A", path], check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            match = LINE.match(line)
            if not match:
                continue
            obj = match.group("member") or os.path.basename(match.group("file"))
            defined, used = table[obj]
            if match.group("type") in STRONG:
                defined.add(match.group("name"))
            elif match.group("type") == "U":
                used.add(match.group("name"))
    return dict(table)


def edges_of(table):
    """{user: {definer: a symbol}} between different objects."""
    definer = {}
    for obj, (defined, _) in table.items():
        for name in defined:
            definer.setdefault(name, obj)
    edges = collections.defaultdict(dict)
    for obj, (_, used) in table.items():
        for name in sorted(used):
            target = definer.get(name)
            if target is not None and target != obj:
                edges[obj].setdefault(target, name)
    return edges


def circles(table):
    """The groups of two or more objects that reach each other (Tarjan's
    strongly connected components), each sorted, with the edges inside."""
    edges = edges_of(table)
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for target in edges.get(node, {}):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                group.sort()
                inside = [(a, b, edges[a][b]) for a in group for b in sorted(edges.get(a, {})) if b in group]
                found.append((group, inside))

    sys.setrecursionlimit(10000)
    for node in sorted(table):
        if node not in index:
            visit(node)
    return sorted(found)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nm", default="nm")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args(argv[1:])
    table = symbols_of(args.nm, args.files)
    found = circles(table)
    for group, inside in found:
        print("these files call each other in a circle: " + ", ".join(group))
        for a, b, name in inside:
            print(f"  {a} uses {name} of {b}")
    edges = sum(len(targets) for targets in edges_of(table).values())
    print(f"{len(table)} objects, {edges} edges between them, {len(found)} circles")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
