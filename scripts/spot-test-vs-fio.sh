#!/usr/bin/env bash
# Runs the volume assessment's read spot test and fio side by side on one file and prints, as
# JSON, the spot test's sequential rate beside fio's (sequential 1 MiB reads, --direct=1, psync,
# over the same bytes), medians of several alternating runs, with the ratio and the CPU.
#   scripts/spot-test-vs-fio.sh [FILE] [SIZE] [RUNS]
# Defaults: /var/tmp/corvane-spot-fio.bin, 2GiB (the standard spot test reads 2,000,000,000 bytes
# sequentially), 5 runs. A file made here is removed afterwards; an existing one is only read.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVANE_BUILD_DIR:-$root/build}"
file="${1:-/var/tmp/corvane-spot-fio.bin}"
size="${2:-2GiB}"
runs="${3:-5}"
spot="$build/tools/volume-assessment"
bench="$build/tools/storage-benchmark"
source "$root/scripts/fio-install.sh"
ensure_fio
[[ -x "$spot" && -x "$bench" ]] || { echo "build first: ninja -C build volume-assessment storage-benchmark" >&2; exit 2; }

created=0
if [[ ! -f "$file" ]]; then
  "$bench" --generate "$file" --size "$size" >&2
  created=1
fi
work=$(mktemp -d)
trap '[[ $created == 1 ]] && rm -f "$file"; rm -rf "$work"' EXIT
bytes=$(stat -c %s "$file")
sequential=$((bytes < 2000000000 ? bytes : 2000000000))

run_spot() { "$spot" --spot-only "$file" >"$work/$1.spot.json"; }
run_fio() {
  fio --name=spot --filename="$file" --readonly --direct=1 --rw=read --bs=1M --ioengine=psync \
    --size="$sequential" --output-format=json >"$work/$1.fio.json" 2>/dev/null
}
# The two take turns going first, so neither always meets the disk right after the other.
for run in $(seq 1 "$runs"); do
  cat /proc/loadavg >"$work/$run.load"
  if ((run % 2)); then run_spot "$run"; run_fio "$run"; else run_fio "$run"; run_spot "$run"; fi
done

python3 - "$work" "$runs" "$file" <<'PY'
import json, os, statistics, sys
work, runs, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ours, fio, bypassed, loads = [], [], [], []
for run in range(1, runs + 1):
    spot = json.load(open(os.path.join(work, f"{run}.spot.json")))
    if "refused" in spot:
        sys.exit("spot test refused: " + spot["refused"])
    ours.append(spot["sequentialBytesPerSecond"])
    bypassed.append(spot["cacheBypassed"])
    cpu = spot.get("cpu", "unknown")
    job = json.load(open(os.path.join(work, f"{run}.fio.json")))["jobs"][0]["read"]
    fio.append(float(job["bw_bytes"]))
    loads.append(float(open(os.path.join(work, f"{run}.load")).read().split()[0]))
m = statistics.median
print(json.dumps({
    "file": path, "runs": runs, "cpu": cpu,
    "spot_test_sequential_bytes_per_s": round(m(ours)),
    "fio_sequential_1MiB_direct_psync_bytes_per_s": round(m(fio)),
    "ratio": round(m(ours) / m(fio), 3),
    "spot_test_runs": [round(x) for x in ours], "fio_runs": [round(x) for x in fio],
    "cache_bypassed_every_run": all(bypassed), "load_averages": loads,
}, indent=2))
PY
