#!/usr/bin/env bash
# The read benchmark scenario's two shapes beside fio at the same file size, depth and pattern,
# both around the page cache: sequential 8 MiB reads and random 864 KiB (whole-expert) reads. Prints
# one JSON object: per shape our GB/s, fio's GB/s and their ratio.
#
# scripts/read-scenario-vs-fio.sh [--build DIR] [--size MiB] [--depth N] [--seconds S] [--folder DIR]
# Needs fio (scripts/fio-install.sh) and the corvane-scenario program of the build.
set -euo pipefail

build=build
size_mib=1024
depth=4
seconds=10
folder=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --size) size_mib="$2"; shift 2 ;;
    --depth) depth="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --folder) folder="$2"; shift 2 ;;
    *) echo "read-scenario-vs-fio: unknown option $1" >&2; exit 2 ;;
  esac
done
command -v fio >/dev/null || { echo "read-scenario-vs-fio: fio is not installed (scripts/fio-install.sh)" >&2; exit 2; }
host="$build/tools/corvane-scenario"
[[ -x "$host" ]] || { echo "read-scenario-vs-fio: $host is missing (cmake --build $build --target corvane-scenario)" >&2; exit 2; }

own_folder=""
if [[ -z "$folder" ]]; then
  own_folder=$(mktemp -d "${TMPDIR:-/var/tmp}/read-vs-fio.XXXXXX")
  folder="$own_folder"
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/read-vs-fio-work.XXXXXX")
cleanup() {
  rm -rf "$work"
  [[ -n "$own_folder" ]] && rm -rf "$own_folder"
  return 0
}
trap cleanup EXIT

file="$folder/read-vs-fio.bin"
# Written data, not a sparse file: a hole is answered without touching the device.
fio --name=prepare --filename="$file" --rw=write --bs=8M --size="${size_mib}M" --direct=1 \
  --ioengine=psync --output-format=terse >/dev/null

"$host" --scenario read-benchmark --working "$work/host" --directory "$folder" \
  --shapes sequential,whole-expert --seconds "$seconds" --depth "$depth" >"$work/ours.json" 2>"$work/ours.log"
ours_file=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["writtenFiles"][0])' "$work/ours.json")

run_fio() {  # name rw bs
  fio --name="$1" --filename="$file" --rw="$2" --bs="$3" --size="${size_mib}M" --direct=1 \
    --ioengine=io_uring --iodepth="$depth" --time_based --runtime="$seconds" --ramp_time=1 \
    --randseed=42 --output-format=json >"$work/fio-$1.json"
}
run_fio sequential read 8388608
run_fio whole-expert randread 884736

python3 - "$work/host/$ours_file" "$work" "$size_mib" "$depth" "$seconds" <<'PY'
import json, sys, platform
ours_path, work, size_mib, depth, seconds = sys.argv[1:6]
ours = {run["shape"]: run["result"]["io"]["throughput_mb_per_second"] if "throughput_mb_per_second" in run["result"]["io"]
        else run["result"]["io"]["throughputMbPerSecond"] for run in json.load(open(ours_path))["runs"]}
cpu = "unknown"
try:
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
except OSError:
    pass
out = {"fileMiB": int(size_mib), "depth": int(depth), "seconds": float(seconds), "cpu": cpu, "shapes": {}}
for shape in ("sequential", "whole-expert"):
    fio = json.load(open(f"{work}/fio-{shape}.json"))["jobs"][0]["read"]["bw_bytes"] / 1e9
    mine = ours[shape] / 1000
    out["shapes"][shape] = {"oursGBps": round(mine, 3), "fioGBps": round(fio, 3),
                            "ratio": round(mine / fio, 3) if fio > 0 else None}
print(json.dumps(out, indent=2))
PY
