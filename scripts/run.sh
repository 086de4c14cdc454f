#!/usr/bin/env bash
# Sets up, builds and runs Corvane's main job.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVANE_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh" >&2
exec "$build/tools/corvane" "$@"
