#!/usr/bin/env python3
"""Checks that every tracked C++ source is formatted as .clang-format says.

The tree was formatted in one commit (listed in .git-blame-ignore-revs); this
keeps it so. Sources are the tracked *.cpp, *.h, *.hpp and *.cc files (git
ls-files; a tree without git is walked instead). Test data folders are left
out: their files are inputs, not code.

Usage: format_check.py [root]   exits 1 and lists the files that differ,
                                with the command that mends them.
"""

import os
import shutil
import subprocess
import sys

SUFFIXES = (".cpp", ".h", ".hpp", ".cc")
SKIP_PARTS = ("testdata",)


def sources(root):
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True, capture_output=True).stdout
        names = [n for n in out.decode().split("\0") if n]
    except (OSError, subprocess.CalledProcessError):
        names = []
        for top, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if not d.startswith(".") and not d.startswith("build")]
            names += [os.path.relpath(os.path.join(top, f), root) for f in files]
    return sorted(n for n in names
                  if n.endswith(SUFFIXES) and not any(p in n.split("/") for p in SKIP_PARTS))


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    tool = shutil.which("clang-format-14") or shutil.which("clang-format")
    if not tool:
        print("clang-format is not installed (scripts/bootstrap installs it)")
        return 1
    names = sources(root)
    differ = []
    for i in range(0, len(names), 200):
        batch = names[i:i + 200]
        run = subprocess.run([tool, "--dry-run", "--Werror", "--style=file"] + batch,
                             cwd=root, capture_output=True, text=True)
        if run.returncode != 0:
            for line in run.stderr.splitlines():
                if ": error:" in line:
                    name = line.split(":", 1)[0]
                    if name not in differ:
                        differ.append(name)
            if not differ:
                print(run.stderr)
                return 1
    if differ:
        print("%d file(s) differ from .clang-format:" % len(differ))
        for name in differ:
            print("  " + name)
        print("mend with: clang-format -i " + " ".join(differ))
        return 1
    print("%d sources formatted" % len(names))
    return 0


if __name__ == "__main__":
    sys.exit(main())
