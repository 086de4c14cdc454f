#!/usr/bin/env bash
# Runs the whole volume assessment and dd side by side on one file and prints, as JSON, the
# assessment's sequential rate (its spot test's sequential bytes over their read time) beside dd's
# (4 MiB reads, iflag=direct, over the same number of bytes), medians of several alternating runs,
# with the ratio and the CPU. Not part of CTest.
#   scripts/assessment-vs-dd.sh [FILE] [SIZE] [RUNS]
# Defaults: /var/tmp/corvane-assessment-dd.bin, 2GiB (the standard spot test reads 2,000,000,000
# bytes sequentially), 5 runs. A file made here is removed afterwards; an existing one is only read.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVANE_BUILD_DIR:-$root/build}"
file="${1:-/var/tmp/corvane-assessment-dd.bin}"
size="${2:-2GiB}"
runs="${3:-5}"
assess="$build/tools/volume-assessment"
bench="$build/tools/storage-benchmark"
[[ -x "$assess" && -x "$bench" ]] || { echo "build first: ninja -C build volume-assessment storage-benchmark" >&2; exit 2; }
command -v dd >/dev/null || { echo "dd is missing (coreutils)" >&2; exit 2; }

created=0
if [[ ! -f "$file" ]]; then
  "$bench" --generate "$file" --size "$size" >&2
  created=1
fi
work=$(mktemp -d)
trap '[[ $created == 1 ]] && rm -f "$file"; rm -rf "$work"' EXIT
bytes=$(stat -c %s "$file")
sequential=$((bytes < 2000000000 ? bytes : 2000000000))
blocks=$((sequential / 4194304))
((blocks > 0)) || { echo "the file must hold at least 4 MiB" >&2; exit 2; }

# The assessment reads the largest file below the folder it is given: the file's own folder would
# also take its neighbours, so it gets a folder holding only a hard link to it (else the file itself).
folder="$work/location"
mkdir "$folder"
ln "$file" "$folder/target.bin" 2>/dev/null || { rmdir "$folder"; folder="$file"; }

run_assessment() { "$assess" --standard "$folder" >"$work/$1.assessment.json"; }
run_dd() { dd if="$file" of=/dev/null bs=4M count="$blocks" iflag=direct 2>"$work/$1.dd.txt"; }
# The two take turns going first, so neither always meets the disk right after the other.
for run in $(seq 1 "$runs"); do
  cat /proc/loadavg >"$work/$run.load"
  if ((run % 2)); then run_assessment "$run"; run_dd "$run"; else run_dd "$run"; run_assessment "$run"; fi
done

python3 - "$work" "$runs" "$file" <<'PY'
import json, os, re, statistics, sys
work, runs, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ours, dd, bypassed, loads = [], [], [], []
cpu = "unknown"
for run in range(1, runs + 1):
    report = json.load(open(os.path.join(work, f"{run}.assessment.json")))
    spot = report.get("spot")
    if not spot:
        sys.exit("the assessment has no spot test: " + str(report.get("caution")))
    ours.append(spot["sequentialBytesRead"] / spot["sequentialSeconds"])
    bypassed.append(spot["cacheBypassed"])
    cpu = report.get("cpu", cpu)
    text = open(os.path.join(work, f"{run}.dd.txt")).read()
    found = re.search(r"^(\d+) bytes .* copied, ([0-9.e+-]+) s", text, re.M)
    if not found:
        sys.exit("dd said: " + text)
    dd.append(int(found.group(1)) / float(found.group(2)))
    loads.append(float(open(os.path.join(work, f"{run}.load")).read().split()[0]))
m = statistics.median
print(json.dumps({
    "file": path, "runs": runs, "cpu": cpu,
    "assessment_sequential_bytes_per_s": round(m(ours)),
    "dd_4MiB_iflag_direct_bytes_per_s": round(m(dd)),
    "ratio": round(m(ours) / m(dd), 3),
    "assessment_runs": [round(x) for x in ours], "dd_runs": [round(x) for x in dd],
    "cache_bypassed_every_run": all(bypassed), "load_averages": loads,
}, indent=2))
PY
