#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy over every source file of the compile
# database (default build/compile_commands.json; configure first), four files at a time
# (LINT_JOBS). Prints each finding once and fails when there is any, or when clang-tidy could not
# analyse a file, or when a folder includes or links one above its level. Usage: scripts/lint.sh [build-dir] [file...]
#
# The build compiles against GCC's precompiled headers, which clang cannot read: the database is
# copied without them (the -include of the precompiled header and the flags that go with it), so
# clang-tidy parses every header itself. Sources compiled in unity batches are listed one by one with
# their batch's flags, so each is analysed on its own.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# No folder includes or links a folder above its level (scripts/folder-levels.txt); CTest runs this too.
python3 scripts/check-levels.py
# No plain json::parse of outside bytes: the strict reader's bounded parse only. CTest runs this too.
python3 scripts/check-json-parse.py
# No two sources of one unity target define a file-local function of one name. CTest runs this too.
python3 scripts/check-unity-names.py
build="${1:-build}"
shift || true
if [[ ! -f "$build/compile_commands.json" ]]; then
    echo "lint: $build/compile_commands.json not found; configure the build first" >&2
    exit 2
fi
database="$(mktemp -d)"
out="$(mktemp)"
trap 'rm -rf "$database" "$out"' EXIT
python3 - "$build/compile_commands.json" "$database/compile_commands.json" <<'PY'
import json, os, re, shlex, sys
entries = []
for entry in json.load(open(sys.argv[1])):
    if entry["file"].endswith((".hxx", ".hxx.cxx")):
        continue
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    kept, skip = [], False
    for arg in args:
        if skip:
            skip = False
        elif arg == "-include" or arg == "--include":
            skip = True
        elif arg in ("-Winvalid-pch", "-fpch-preprocess"):
            pass
        else:
            kept.append(arg)
    unit = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    # A unity batch stands for the sources it includes: each gets the batch's command.
    sources = [unit]
    if "/Unity/unity_" in unit and os.path.exists(unit):
        sources = re.findall(r'^#include "([^"]+)"', open(unit).read(), re.M)
    for source in sources:
        arguments = [source if os.path.normpath(os.path.join(entry["directory"], a)) == unit else a for a in kept]
        entries.append({"directory": entry["directory"], "file": source, "arguments": arguments})
json.dump(entries, open(sys.argv[2], "w"))
PY
if [[ $# -gt 0 ]]; then
    files=("$@")
else
    mapfile -t files < <(python3 -c '
import json, os, sys
root = os.getcwd() + "/"
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(root) and not path.startswith(root + sys.argv[2] + "/"):
        print(path[len(root):])
' "$database/compile_commands.json" "$build" | sort -u)
fi
# Each file's diagnostics, then a line naming a file clang-tidy failed on.
printf '%s\n' "${files[@]}" |
    xargs -P "${LINT_JOBS:-4}" -I{} sh -c \
        'clang-tidy -p "$1" --quiet "$2" 2>&1 || echo "lint-failed: $2"' sh "$database" {} >"$out" || true
findings="$(grep -E '^/.*: (warning|error): |^error: |^lint-failed: ' "$out" | sort -u || true)"
if [[ -n "$findings" ]]; then
    echo "$findings"
    echo "lint: $(grep -cE '^/.*: (warning|error): ' <<<"$findings") findings and $(grep -c '^lint-failed: ' <<<"$findings") files not analysed, of ${#files[@]} files" >&2
    exit 1
fi
echo "lint: ${#files[@]} files clean"
