#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy over every source file of the compile
# database (default build/compile_commands.json; configure first), four files at a time.
# Prints each finding once and fails when there is any. Usage: scripts/lint.sh [build-dir] [file...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${1:-build}"
shift || true
if [[ ! -f "$build/compile_commands.json" ]]; then
    echo "lint: $build/compile_commands.json not found; configure the build first" >&2
    exit 2
fi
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
' "$build/compile_commands.json" "$build" | sort -u)
fi
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
printf '%s\n' "${files[@]}" |
    xargs -P "${LINT_JOBS:-4}" -n 1 clang-tidy -p "$build" --quiet 2>/dev/null >"$out" || true
findings="$(grep -E '^/.*: (warning|error): ' "$out" | sort -u || true)"
if [[ -n "$findings" ]]; then
    echo "$findings"
    echo "lint: $(echo "$findings" | wc -l) findings in ${#files[@]} files" >&2
    exit 1
fi
echo "lint: ${#files[@]} files clean"
