#!/usr/bin/env python3
"""Fails when a folder includes or links a folder above its own level, or a model family includes or
links another family. The levels are the table in scripts/folder-levels.txt.

usage: check-levels.py [--root DIR]   (default: the repository holding this script)
Prints one line per offence and exits 1 when there is any; 0 otherwise."""
import argparse
import pathlib
import re
import sys

FAMILY_LEVEL = 4
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".c", ".cc"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')
FOLDER_CALL = re.compile(r"corvane_folder\(\s*([^\s)]+)(.*?)\)", re.S)
LINK_CALL = re.compile(r"target_link_libraries\(\s*(corvane_[^\s)]+)(.*?)\)", re.S)
LIBRARY = re.compile(r"\bcorvane_[A-Za-z0-9_-]+")


def read_levels(root):
    levels = {}
    for line in (root / "scripts" / "folder-levels.txt").read_text().splitlines():
        line = line.split("#", 1)[0].split()
        if line:
            for folder in line[1:]:
                levels[folder] = int(line[0])
    return levels


def forbidden(levels, own, other):
    """Why `own` may not use `other`, or None when it may."""
    if other == own or other not in levels or own not in levels:
        return None
    if levels[other] > levels[own]:
        return f"level {levels[other]} is above level {levels[own]}"
    if levels[own] == levels[other] == FAMILY_LEVEL:
        return "one model family never uses another"
    return None


def library_folder(levels, name):
    """The top-level folder of a corvane_<folder>[_sub][_testing] library."""
    rest = name[len("corvane_"):]
    best = None
    for folder in levels:
        if rest == folder or rest.startswith(folder + "_"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def include_offences(root, levels):
    for top in sorted(levels):
        folder = root / top
        if not folder.is_dir():
            continue
        for path in sorted(folder.rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if match:
                    why = forbidden(levels, top, match.group(1))
                    if why:
                        yield f"{path.relative_to(root)}:{number}: includes {match.group(1)}/ ({why})"


def link_offences(root, levels):
    for cmake in [root / "CMakeLists.txt", *sorted((root / "cmake").glob("*.cmake"))]:
        if not cmake.is_file():
            continue
        text = re.sub(r"#[^\n]*", "", cmake.read_text())
        uses = [(m.group(1).split("/")[0], m.group(2)) for m in FOLDER_CALL.finditer(text)]
        uses += [(library_folder(levels, m.group(1)), m.group(2)) for m in LINK_CALL.finditer(text)]
        for own, arguments in uses:
            for library in LIBRARY.findall(arguments):
                other = library_folder(levels, library)
                why = other and own and forbidden(levels, own, other)
                if why:
                    yield f"{cmake.relative_to(root)}: {own} links {library} ({why})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parent.parent)
    root = parser.parse_args().root
    levels = read_levels(root)
    offences = [*include_offences(root, levels), *link_offences(root, levels)]
    for offence in offences:
        print(offence)
    return 1 if offences else 0


if __name__ == "__main__":
    sys.exit(main())
