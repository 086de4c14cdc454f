#!/usr/bin/env python3
"""Fails when two sources of one library or test executable define a file-local function, variable or
type of the same name.

Sources of a folder compile in unity batches (cmake/CorvaneTargets.cmake), where every file-local name
(anonymous namespaces, `static` at namespace scope) of a batch's files shares one unit. Two of one name
and signature are a compile error; two of one name and different parameters are not: they overload,
and a call may then reach the other file's function with no diagnostic. Which files share a batch
changes whenever a source is added, so file-local names are kept unique per library and per test
executable, not per batch. Run by CTest (label lint) and scripts/lint.sh.

  scripts/check-unity-names.py [--root DIR]
"""
import argparse
import collections
import os
import re
import sys

# GoogleTest finds PrintTo by the printed type: its overloads across files are how it is meant to be used.
EXEMPT = {"PrintTo"}
KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "catch", "decltype", "alignof", "static_assert",
            "operator", "namespace", "using", "template", "typename", "requires", "noexcept", "alignas"}


def strip(text):
    """The text with comments, string and character literals blanked (newlines kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if m:
                end = text.find(")" + m.group(1) + '"', i)
                end = n if end < 0 else end + len(m.group(1)) + 2
                out.append('""' + "\n" * text.count("\n", i, end))
                i = end
            else:
                out.append(c)
                i += 1
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator 1'000
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


DECL = re.compile(r"(?:^|(?<=[;}{]))\s*((?:template\s*<[^;{}]*>\s*)?(?:(?:static|inline|constexpr|const|consteval|"
                  r"constinit|\[\[[^\]]*\]\])\s+)*[\w:<>,\s\*&\[\]]*?)\b([A-Za-z_]\w*)\s*(\(|=|\{|\[|;)", re.S)
TYPE = re.compile(r"\b(?:struct|class|enum(?:\s+class)?|union)\s+([A-Za-z_]\w*)\s*(?:final\s*)?[:{]")
ALIAS = re.compile(r"\busing\s+([A-Za-z_]\w*)\s*=")


def file_local_names(path):
    """Names a source defines at the top level of an anonymous namespace, or `static` at namespace scope."""
    text = strip(open(path, encoding="utf-8", errors="replace").read())
    names = set()
    # Each open brace is classified: 'anon' (anonymous namespace), 'ns' (named namespace), 'other'.
    stack = []
    segment_start = 0
    i = 0
    n = len(text)

    def scan(segment, anonymous):
        # Top-level statements of a namespace scope between two braces.
        for m in DECL.finditer(segment):
            head, name, after = m.group(1), m.group(2), m.group(3)
            if after != "(" or name in KEYWORDS or not head.strip():
                continue
            words = head.split()
            if not words or words[-1] in ("return", "else", "new", "delete", "case", "goto", "throw"):
                continue
            if "::" in name or (words and words[-1].endswith("::")):
                continue
            if anonymous or "static" in words:
                names.add(name)

    while i < n:
        c = text[i]
        if c == "{":
            in_namespace = not stack or stack[-1] in ("anon", "ns")
            before = text[segment_start:i]
            kind = "other"
            if in_namespace:
                m = re.search(r"\bnamespace\s*([\w:]*)\s*$", before)
                if m:
                    kind = "ns" if m.group(1) else "anon"
                # The head of a function or type being opened is a declaration of this scope.
                head_end = max(before.rfind(";"), before.rfind("}"))
                scan(before[: head_end + 1] + before[head_end + 1:] + "{", bool(stack) and stack[-1] == "anon"
                     or (not stack and False))
            stack.append(kind)
            segment_start = i + 1
        elif c == "}":
            if not stack or stack[-1] in ("anon", "ns"):
                scan(text[segment_start:i], bool(stack) and stack[-1] == "anon")
            if stack:
                stack.pop()
            segment_start = i + 1
        i += 1
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    folders = folder_targets(root)
    clashes = []
    for (folder, part), sources in sorted(folders.items()):
        where = collections.defaultdict(list)
        for source in sources:
            for name in file_local_names(source):
                where[name].append(os.path.relpath(source, root))
        for name, files in sorted(where.items()):
            if len(files) > 1 and name not in EXEMPT:
                clashes.append(f"{folder} ({part}): file-local name '{name}' is defined in " + ", ".join(sorted(files)))
    for line in clashes:
        print(line)
    if clashes:
        print(f"check-unity-names: {len(clashes)} file-local names repeat within a unity target; give each a name "
              "of its own file", file=sys.stderr)
        return 1
    return 0


def folder_targets(root):
    """Sources per (folder, 'library' or 'tests') of every folder CMakeLists.txt declares with unity batches."""
    cmake = open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8").read()
    targets = {}
    for m in re.finditer(r"corvane_folder\(([\w/\-]+)([^)]*)\)", cmake):
        folder, options = m.group(1), m.group(2)
        if re.search(r"\bNO_UNITY\b", options):
            continue
        excluded = set()
        ex = re.search(r"UNITY_EXCLUDE((?:\s+[\w/\.\-]+)+)", options)
        if ex:
            excluded = {e for e in ex.group(1).split() if e.endswith((".cpp", ".c"))}
        base = os.path.join(root, folder)
        library, tests = [], []
        for dirpath, _, files in os.walk(base):
            for f in files:
                if not f.endswith((".cpp", ".c")):
                    continue
                path = os.path.join(dirpath, f)
                rel = os.path.relpath(path, base)
                if rel in excluded or "HWY_TARGET_INCLUDE" in open(path, encoding="utf-8", errors="replace").read():
                    continue
                if rel.startswith("tests/"):
                    tests.append(path)
                elif not rel.startswith("testing/"):
                    library.append(path)
        if library and not re.search(r"\bNO_UNITY_LIBRARY\b", options):
            targets[(folder, "library")] = library
        if tests:
            targets[(folder, "tests")] = tests
    return targets


if __name__ == "__main__":
    sys.exit(main())
