#!/usr/bin/env python3
"""Counts the member functions of each class and the lines of each function.

    tools/codesize/codesize.py app/password              # classes over 100 members, functions over 100 lines
    tools/codesize/codesize.py --classes 0 --functions 50 app/password/secret_screen.cpp

A member function is counted once however often it is declared or defined
(overloads with different parameters count apart); members of nested classes
count for the nested class. The count of declarations and definitions (a
function declared in the class and defined outside counts twice) follows in
brackets. Function lengths run from the line of the name to
the closing brace. Needs Universal Ctags.
"""

import argparse
import json
import os
import re
import subprocess
import sys
from collections import defaultdict

SOURCES = (".h", ".hpp", ".cpp", ".cc")


def tags(paths):
    files = []
    for path in paths:
        if os.path.isdir(path):
            for root, _, names in os.walk(path):
                files += [os.path.join(root, n) for n in sorted(names) if n.endswith(SOURCES)]
        else:
            files.append(path)
    if not files:
        return
    out = subprocess.run(
        ["ctags", "--output-format=json", "--languages=C++", "--map-C++=+.h", "--c++-kinds=+p",
         "--fields=+neSZ", "--extras=+q", "-o", "-", *files],
        check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        tag = json.loads(line)
        if tag.get("_type") == "tag":
            yield tag


def parameters(signature):
    # Default arguments and parameter names do not make another overload.
    signature = re.sub(r"\s*=\s*[^,()]*(\([^()]*\))?[^,()]*", "", signature or "")
    return re.sub(r"\s+", "", signature)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--classes", type=int, default=100, help="list classes with more members than this")
    parser.add_argument("--functions", type=int, default=100, help="list functions longer than this")
    parser.add_argument("paths", nargs="+")
    args = parser.parse_args()

    members = defaultdict(set)
    tagged = defaultdict(int)  # declarations and definitions, each counted
    lengths = {}
    for tag in tags(args.paths):
        if tag.get("kind") not in ("function", "prototype"):
            continue
        scope = tag.get("scope", "")
        name = tag["name"]
        if "::" in name:  # the qualified copy of a tag
            continue
        if tag.get("scopeKind") in ("class", "struct"):
            members[scope.split("::")[-1]].add((name, parameters(tag.get("signature"))))
            tagged[scope.split("::")[-1]] += 1
        if tag.get("kind") == "function" and "end" in tag:
            where = f'{tag["path"]}:{tag["line"]}'
            full = f"{scope.split('::')[-1]}::{name}" if tag.get("scopeKind") in ("class", "struct") else name
            lengths[where] = (tag["end"] - tag["line"] + 1, full)

    failed = False
    for cls, names in sorted(members.items(), key=lambda item: -len(item[1])):
        if len(names) > args.classes:
            print(f"class {cls}: {len(names)} member functions ({tagged[cls]} declarations and definitions)")
            failed = True
    for where, (length, name) in sorted(lengths.items(), key=lambda item: -item[1][0]):
        if length > args.functions:
            print(f"function {name}: {length} lines ({where})")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
