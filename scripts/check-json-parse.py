#!/usr/bin/env python3
"""Fails when code parses JSON text with the library's own entry points instead of the strict
reader (StrictReader::parse or parseBoundedJSON, whose depth limit keeps a hostile document from
exhausting the stack and whose parse is linear). Tests and test-support folders may parse texts
they wrote themselves; platform/json holds the strict reader itself, and the streaming readers
named in ALLOWED drive the library's SAX parser under the same depth limit.

usage: check-json-parse.py [--root DIR]   (default: the repository holding this script)
Prints one line per offence and exits 1 when there is any; 0 otherwise."""
import argparse
import pathlib
import re
import sys

SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".c", ".cc"}
# json::parse(, ordered_json::parse(, Json::parse(, basic_json<...>::parse(, ::sax_parse(, ::accept(
PLAIN_PARSE = re.compile(r"\b(?:[A-Za-z_]*[Jj]son(?:<[^>]*>)?)\s*::\s*(parse|sax_parse|accept)\s*\(")
ALLOWED = {
    "platform/json/BoundedJSONParse.cpp",
    "model-config/safetensors/SafetensorsHeaderScan.cpp",
    "tools/strict-json-bench/StrictJSONBench.cpp",  # the plain parse is the anchor it is timed against
    "tools/safetensors-header-bench/SafetensorsHeaderBench.cpp",  # likewise
    "tools/conversation-store-bench/ConversationStoreBench.cpp",  # likewise
}
EXEMPT_FOLDERS = {"tests", "testing", "build", ".git"}


def offences(root):
    found = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        relative = path.relative_to(root)
        if EXEMPT_FOLDERS.intersection(relative.parts[:-1]) or relative.parts[0].startswith("build"):
            continue
        if relative.as_posix() in ALLOWED:
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            code = line.split("//", 1)[0]
            match = PLAIN_PARSE.search(code)
            if match:
                found.append(f"{relative}:{number}: plain JSON {match.group(1)}; "
                             "use StrictReader::parse or parseBoundedJSON")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parent.parent)
    args = parser.parse_args()
    found = offences(args.root.resolve())
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
