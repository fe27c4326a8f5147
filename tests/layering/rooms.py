#!/usr/bin/env python3
"""Holds App's rooms to what their sources include.

Each room names the rooms it includes directly: PUBLIC_DEPS for those its
headers include, DEPS for those only its sources include (see
cmake/OrlimarRooms.cmake). The configuration writes the rooms it declared to a
file (one line a room: name|prefix|folder|public deps|deps); this check reads
every header and source of each room (not its tests, testkit or demos) and
fails when
  - a room includes a room it does not name,
  - a header includes a room named only in DEPS (its includers would not
    find that room's headers),
  - a room names a room it never includes, or names it PUBLIC although no
    header includes it,
  - a room includes a header of a room it must stay apart from (KEPT_APART),
    itself or through the headers it includes.
Usage: rooms.py ROOMS_FILE [--show]
       rooms.py --self-test   (the checks find the faults of a small made-up App)
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
TEST_FILE = re.compile(r"_test(_\w+)?\.(cpp|h)$")
NOT_ROOM_CODE = ("testkit", "demo", "data")

# Rooms that reach a level of the library through its model (library_level)
# and never through the gallery's widgets, not even through another room's
# header.
KEPT_APART = {"app_import": ["app_gallery"]}


def load_rooms(path):
    rooms = {}
    for line in open(path, encoding="utf-8").read().splitlines():
        if not line.strip():
            continue
        name, prefix, folder, public, private = line.split("|")
        split = lambda text: [d for d in text.split(",") if d]
        rooms[name] = {"prefix": prefix, "folder": folder, "public": split(public), "private": split(private)}
    return rooms


def shown(path):
    return os.path.relpath(path, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def room_files(rooms, name):
    """A room's own code: its folder without the subfolders that are rooms of
    their own, and without tests, testkits and demos."""
    folder = rooms[name]["folder"]
    others = {r["folder"] for n, r in rooms.items() if n != name}
    for sub, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if os.path.join(sub, d) not in others and d not in NOT_ROOM_CODE)
        for f in sorted(files):
            if f.endswith((".cpp", ".h")) and not TEST_FILE.search(f):
                yield os.path.join(sub, f)


def owner(rooms, header):
    """The room whose prefix is the longest that starts the include."""
    best, length = None, -1
    for name, r in rooms.items():
        p = r["prefix"] + "/"
        if header.startswith(p) and len(p) > length:
            best, length = name, len(p)
    return best


def included(rooms, name):
    """The rooms a room's headers include and those its sources include, each
    with the first file that does."""
    headers, sources = {}, {}
    for path in room_files(rooms, name):
        text = open(path, encoding="utf-8", errors="replace").read()
        into = headers if path.endswith(".h") else sources
        for header in INCLUDE.findall(text):
            other = owner(rooms, header)
            if other and other != name:
                into.setdefault(other, path)
    return headers, sources


def header_path(rooms, header):
    """The file an include of a room's header names, or None."""
    name = owner(rooms, header)
    if not name:
        return None
    path = os.path.join(rooms[name]["folder"], header[len(rooms[name]["prefix"]) + 1:])
    return path if os.path.isfile(path) else None


def reached(rooms, name):
    """Every room header a room's code includes, itself or through the headers
    it includes, each with the first file of the room on the way."""
    seen = {}
    todo = []
    for path in room_files(rooms, name):
        text = open(path, encoding="utf-8", errors="replace").read()
        todo += [(header, path) for header in INCLUDE.findall(text)]
    while todo:
        header, via = todo.pop()
        if header in seen:
            continue
        seen[header] = via
        path = header_path(rooms, header)
        if path:
            text = open(path, encoding="utf-8", errors="replace").read()
            todo += [(inner, via) for inner in INCLUDE.findall(text)]
    return seen


def apart_faults(rooms):
    faults = []
    for name, others in sorted(KEPT_APART.items()):
        if name not in rooms:
            continue
        for header, via in sorted(reached(rooms, name).items()):
            if owner(rooms, header) in others:
                faults.append(f"{name}: {shown(via)} reaches {header}, a header of {owner(rooms, header)}, "
                              f"which {name} keeps apart from")
    return faults


def faults_of(rooms):
    faults = apart_faults(rooms)
    for name in sorted(rooms):
        public, private = rooms[name]["public"], rooms[name]["private"]
        for d in public + private:
            if d not in rooms:
                faults.append(f"{name}: names {d}, which is not a room")
        headers, sources = included(rooms, name)
        for other, path in sorted(headers.items()):
            if other not in public:
                where = "DEPS" if other in private else "nowhere"
                faults.append(f"{name}: {shown(path)} includes {other}, named {where}; a header's rooms go in PUBLIC_DEPS")
        for other, path in sorted(sources.items()):
            if other not in public and other not in private:
                faults.append(f"{name}: {shown(path)} includes {other}, which the room does not name")
        for d in public:
            if d in rooms and d not in headers:
                faults.append(f"{name}: names {d} in PUBLIC_DEPS but no header includes it")
        for d in private:
            if d in rooms and d not in sources and d not in headers:
                faults.append(f"{name}: names {d} in DEPS but includes none of its headers")
    return faults


def self_test():
    """A made-up App of three rooms: import includes a command header that
    includes a gallery header, and the check must say so; without that include
    it must be quiet."""
    import tempfile
    with tempfile.TemporaryDirectory() as root:
        def write(path, text):
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            open(full, "w", encoding="utf-8").write(text)
        write("gallery/screen.h", "#pragma once\n")
        write("commands/hooks.h", '#pragma once\n#include "gallery/screen.h"\n')
        write("commands/plain.h", "#pragma once\n")
        write("import/drops.cpp", '#include "commands/hooks.h"\n')
        rooms = {
            "app_gallery": {"prefix": "gallery", "folder": os.path.join(root, "gallery"), "public": [], "private": []},
            "app_gallery_commands": {"prefix": "commands", "folder": os.path.join(root, "commands"),
                                     "public": ["app_gallery"], "private": []},
            "app_import": {"prefix": "import", "folder": os.path.join(root, "import"), "public": [],
                           "private": ["app_gallery_commands"]},
        }
        through = apart_faults(rooms)
        write("import/drops.cpp", '#include "gallery/screen.h"\n')
        direct = apart_faults(rooms)
        write("import/drops.cpp", '#include "commands/plain.h"\n')
        quiet = apart_faults(rooms)
    ok = len(through) == 1 and "gallery/screen.h" in through[0] and len(direct) == 1 and not quiet
    print("through a header:", through, "\ndirect:", direct, "\nwithout:", quiet)
    print("self-test", "passed" if ok else "FAILED")
    return 0 if ok else 1


def main(argv):
    if "--self-test" in argv:
        return self_test()
    if len(argv) < 2:
        print(__doc__)
        return 2
    rooms = load_rooms(argv[1])
    if not rooms:
        print("no rooms in", argv[1])
        return 1
    if "--show" in argv:
        for name in sorted(rooms):
            headers, sources = included(rooms, name)
            print(f"{name}\n  PUBLIC_DEPS {' '.join(sorted(headers))}\n"
                  f"  DEPS {' '.join(sorted(set(sources) - set(headers)))}")
    faults = faults_of(rooms)
    for f in faults:
        print(f)
    print(f"{len(rooms)} rooms, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
