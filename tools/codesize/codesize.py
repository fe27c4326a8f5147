#!/usr/bin/env python3
"""Counts the member functions of each class and the lines of each function.

    tools/codesize/codesize.py app/viewer                 # every class and the longest functions
    tools/codesize/codesize.py --members 100 --lines 100 app   # only those over the limits

A class's count is every member function it declares or defines in its body
(constructors, the destructor, overloads, signals and slots each count once);
nested classes count apart. A function's length runs from the line of its
name to its closing brace. Reads the sources with universal-ctags, so it
needs `ctags` (universal-ctags) on the path. Exits 1 when a limit given is
passed, so a check can run it.
"""

import argparse
import collections
import os
import subprocess
import sys

SOURCE_ENDINGS = (".h", ".hpp", ".cpp", ".cc", ".cxx")


def sources(paths):
    for path in paths:
        if os.path.isfile(path):
            yield path
            continue
        for root, dirs, files in os.walk(path):
            dirs[:] = sorted(d for d in dirs if d not in ("build", ".git"))
            for name in sorted(files):
                if name.endswith(SOURCE_ENDINGS):
                    yield os.path.join(root, name)


def tags(files):
    cmd = ["ctags", "--language-force=c++", "--kinds-c++=fp", "--fields=+neKZS", "--extras=-q", "-o", "-"]
    out = subprocess.run(cmd + list(files), check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        cols = line.split("\t")
        fields = dict(c.split(":", 1) for c in cols[3:] if ":" in c)
        kind = cols[3] if len(cols) > 3 else ""
        yield cols[0], cols[1], kind, fields


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("paths", nargs="+")
    parser.add_argument("--members", type=int, help="list only classes with more member functions than this")
    parser.add_argument("--lines", type=int, help="list only functions longer than this")
    parser.add_argument("--top", type=int, default=15, help="functions listed without --lines (default 15)")
    args = parser.parse_args()

    files = list(sources(args.paths))
    members = collections.defaultdict(set)
    where = {}
    lengths = []
    for name, path, kind, fields in tags(files):
        scope = fields.get("scope", "")
        line = int(fields.get("line", 0))
        is_header = path.endswith((".h", ".hpp"))
        if scope.startswith(("class:", "struct:")) and is_header:
            cls = scope.split(":", 1)[1]
            members[cls].add((name, fields.get("signature", ""), path, line))
            where.setdefault(cls, path)
        if kind == "function" and "end" in fields:
            qualified = (scope.split(":", 1)[1] + "::" if scope else "") + name
            lengths.append((int(fields["end"]) - line + 1, qualified, f"{path}:{line}"))

    failed = False
    rows = sorted(((len(m), cls) for cls, m in members.items()), reverse=True)
    print("member functions by class")
    for count, cls in rows:
        if args.members is not None and count <= args.members:
            continue
        failed |= args.members is not None
        print(f"  {count:4d}  {cls}  ({where[cls]})")
    lengths.sort(reverse=True)
    print("longest functions (lines)")
    shown = [row for row in lengths if args.lines is None or row[0] > args.lines]
    if args.lines is None:
        shown = shown[: args.top]
    else:
        failed |= bool(shown)
    for count, name, at in shown:
        print(f"  {count:4d}  {name}  ({at})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
