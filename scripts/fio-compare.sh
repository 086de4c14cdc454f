#!/usr/bin/env bash
# Runs the storage benchmark and fio with matching parameters on one file and prints
# ours / fio as JSON: bandwidth, IOPS and p50 latency, medians of several runs.
#   scripts/fio-compare.sh [FILE] [SIZE] [RUNS] [SECONDS]
# Defaults: /var/tmp/corvane-fio-compare.bin, 4GiB, 3 runs, 5 s per measurement.
# pread mode is compared with fio's psync engine (numjobs = queue depth) at sequential reads of
# 256 KiB, 1 MiB, 4 MiB and 16 MiB and random 64 KiB reads, the asynchronous mode with fio's
# io_uring engine (iodepth = queue depth) at 1 MiB sequential and 64 KiB random; all uncached
# (O_DIRECT), queue depths QUEUE_DEPTHS (default "1 4 8"). When huge pages can be reserved (root),
# fio also runs with huge-page buffers, like ours ("..._huge_pages"). Each row carries the share of
# our read buffers that huge pages backed and the load averages as its runs began.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVANE_BUILD_DIR:-$root/build}"
file="${1:-/var/tmp/corvane-fio-compare.bin}"
size="${2:-4GiB}"
runs="${3:-3}"
seconds="${4:-5}"
bench="$build/tools/storage-benchmark"
source "$root/scripts/fio-install.sh"
ensure_fio
[[ -x "$bench" ]] || { echo "build first: scripts/setup.sh" >&2; exit 2; }

created=0
if [[ ! -f "$file" ]]; then
  "$bench" --generate "$file" --size "$size" >&2
  created=1
fi
trap '[[ $created == 1 ]] && rm -f "$file"' EXIT
bytes=$(stat -c %s "$file")
work=$(mktemp -d)
source "$root/scripts/huge-page-reservation.sh"
trap '[[ $created == 1 ]] && rm -f "$file"; rm -rf "$work"; release_huge_pages' EXIT
read -r -a depths <<<"${QUEUE_DEPTHS:-1 4 8}"
# fio's buffers at the largest case (8 jobs of 16 MiB), with as much again to spare.
reserve_huge_pages $((8 * 16 * 1048576 * 2))

cases=()
for shape in "256KiB sequential 262144" "1MiB sequential 1048576" "4MiB sequential 4194304" \
  "16MiB sequential 16777216" "64KiB random 65536"; do
  cases+=("pread $shape")
done
for shape in "1MiB sequential 1048576" "64KiB random 65536"; do cases+=("dispatchio $shape"); done
for qd in "${depths[@]}"; do
  for c in "${cases[@]}"; do echo "$c $qd"; done
done >"$work/cases.txt"

for run in $(seq 1 "$runs"); do
  while read -r -u 3 mode label pattern bs qd; do
    out="$work/$mode-$label-$qd-$run"
    cat /proc/loadavg >"$out.load"
    "$bench" --path "$file" --mode "$mode" --pattern "$pattern" --read-size "$bs" --queue-depth "$qd" \
      --duration "$seconds" --warmup 1 --no-cache --json >"$out.ours.json" 2>/dev/null
    rw=$([[ $pattern == sequential ]] && echo read || echo randread)
    if [[ $mode == pread ]]; then
      engine=(--ioengine=psync --numjobs="$qd" --group_reporting)
      [[ $pattern == sequential ]] && engine+=(--size=$((bytes / qd / bs * bs)) --offset_increment=$((bytes / qd / bs * bs)))
    else
      engine=(--ioengine=io_uring --iodepth="$qd")
    fi
    fio --name=corvane --filename="$file" --readonly --direct=1 --rw="$rw" --bs="$bs" \
      --time_based --runtime="$seconds" --ramp_time=1 --randrepeat=0 "${engine[@]}" \
      --output-format=json >"$out.fio.json" 2>/dev/null
    if ((fio_huge_pages)); then
      fio --name=corvane --filename="$file" --readonly --direct=1 --rw="$rw" --bs="$bs" \
        --time_based --runtime="$seconds" --ramp_time=1 --randrepeat=0 --iomem=shmhuge "${engine[@]}" \
        --output-format=json >"$out.fiohuge.json" 2>/dev/null
    fi
  done 3<"$work/cases.txt"
done

python3 - "$work" "$runs" <<'PY'
import json, os, statistics, sys
work, runs = sys.argv[1], int(sys.argv[2])
rows = []
for line in open(os.path.join(work, "cases.txt")):
    mode, label, pattern, bs, qd = line.split()
    ours_bw, ours_iops, ours_p50, fio_bw, fio_iops, fio_p50 = [], [], [], [], [], []
    huge_bw, huge_iops, huge_p50 = [], [], []
    shares, loads = [], []
    for run in range(1, runs + 1):
        base = os.path.join(work, f"{mode}-{label}-{qd}-{run}")
        loads.append(float(open(base + ".load").read().split()[0]))
        ours = json.load(open(base + ".ours.json"))
        buffers = ours["memory"].get("readBuffers")
        shares.append(buffers["hugePageShare"] if buffers else 0.0)
        ours_bw.append(ours["io"]["throughputMibPerSecond"])
        ours_iops.append(ours["io"]["iops"])
        ours_p50.append(ours["latency"]["p50Us"])
        job = json.load(open(base + ".fio.json"))["jobs"][0]["read"]
        fio_bw.append(job["bw_bytes"] / 1048576.0)
        fio_iops.append(job["iops"])
        fio_p50.append(job["clat_ns"]["percentile"]["50.000000"] / 1000.0)
        if os.path.exists(base + ".fiohuge.json"):
            job = json.load(open(base + ".fiohuge.json"))["jobs"][0]["read"]
            huge_bw.append(job["bw_bytes"] / 1048576.0)
            huge_iops.append(job["iops"])
            huge_p50.append(job["clat_ns"]["percentile"]["50.000000"] / 1000.0)
    m = statistics.median
    ratio = lambda a, b: round(m(a) / m(b), 3) if b and m(b) else None
    row = {
        "mode": mode, "read": label, "queue_depth": int(qd),
        "ours_huge_page_share": min(shares), "load_averages": loads,
        "cache_mode": ours["workload"]["cacheMode"],
        "ours_mib_per_s": round(m(ours_bw), 1), "fio_mib_per_s": round(m(fio_bw), 1),
        "bandwidth_ratio": round(m(ours_bw) / m(fio_bw), 3) if m(fio_bw) else None,
        "ours_iops": round(m(ours_iops), 1), "fio_iops": round(m(fio_iops), 1),
        "iops_ratio": round(m(ours_iops) / m(fio_iops), 3) if m(fio_iops) else None,
        "ours_p50_us": round(m(ours_p50), 1), "fio_p50_us": round(m(fio_p50), 1),
        "p50_ratio": round(m(ours_p50) / m(fio_p50), 3) if m(fio_p50) else None,
    }
    if huge_bw:
        row.update({
            "fio_huge_pages_mib_per_s": round(m(huge_bw), 1), "bandwidth_ratio_huge_pages": ratio(ours_bw, huge_bw),
            "fio_huge_pages_iops": round(m(huge_iops), 1), "iops_ratio_huge_pages": ratio(ours_iops, huge_iops),
            "fio_huge_pages_p50_us": round(m(huge_p50), 1), "p50_ratio_huge_pages": ratio(ours_p50, huge_p50),
        })
    rows.append(row)
print(json.dumps({"runs": runs, "rows": rows}, indent=2))
PY
