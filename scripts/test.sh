#!/usr/bin/env bash
# Sets up, builds and runs every test through CTest. A run that finds no test fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVANE_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
cd "$build"
ctest --output-on-failure --no-tests=error --parallel "$(nproc)" --timeout 600 "$@"
