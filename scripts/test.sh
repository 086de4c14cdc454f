#!/usr/bin/env bash
# Sets up, builds and runs every test through CTest. A run that finds no test fails. At the end it
# prints the ten slowest tests and, in CTest's label summary, each label's time, so that growth in
# test time shows when it happens.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVANE_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
cd "$build"
junit="$build/Testing/last-run.xml"
status=0
ctest --output-on-failure --no-tests=error --parallel "$(nproc)" --timeout 600 --output-junit "$junit" "$@" ||
  status=$?
if [[ -f "$junit" ]]; then
  python3 - "$junit" <<'PY'
import sys
import xml.etree.ElementTree as tree

cases = [(float(case.get("time", 0)), case.get("name", "")) for case in tree.parse(sys.argv[1]).iter("testcase")]
print("Ten slowest tests (seconds):")
for seconds, name in sorted(cases, reverse=True)[:10]:
    print(f"{seconds:9.2f}  {name}")
PY
fi
exit "$status"
