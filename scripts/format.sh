#!/usr/bin/env bash
# Formats every tracked C++ file with the repository's .clang-format, or with --check lists the
# files that are not formatted and fails (what CI runs).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.c' '*.cc')
if [[ "${1:-}" == "--check" ]]; then
    # Without --Werror clang-format goes on past the first file it would change, so that every
    # such file is listed.
    clang-format --dry-run "${files[@]}" 2>/tmp/corvane-format-check.$$ || true
    if grep -q '^[^:]*:[0-9]*:[0-9]*: \(warning\|error\)' /tmp/corvane-format-check.$$; then
        grep -o '^[^:]*:[0-9]*:[0-9]*: \(warning\|error\)' /tmp/corvane-format-check.$$ | cut -d: -f1 | sort -u |
            sed 's/^/format: not formatted: /'
        rm -f /tmp/corvane-format-check.$$
        echo "format: run scripts/format.sh to format them" >&2
        exit 1
    fi
    rm -f /tmp/corvane-format-check.$$
    echo "format: ${#files[@]} files formatted"
else
    clang-format -i "${files[@]}"
fi
