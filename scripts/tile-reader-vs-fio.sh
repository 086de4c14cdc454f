#!/usr/bin/env bash
# Measures the tile reader's uncached read bandwidth beside fio's on the same generated file, at the
# same read sizes and queue depths (fio: --direct=1 --ioengine=psync --numjobs=<queue depth>, each
# job reading its own slice sequentially), alternating the two run by run, and prints JSON with
# both medians and their ratio per case. When huge pages can be reserved (root), fio also runs with
# huge-page buffers (--iomem=shmhuge), as the tile reader's pool has: "fioHugePages..." members.
# The tile reader's own pool reports which pages back it ("oursHugePageShare"); the load average
# as each run began is kept beside the figures, since other work on the machine moves them.
#
# Environment: CORVANE_BUILD_DIR (default build/), SIZE (default 4GiB), RUNS (default 5),
# REGION_BYTES (default "262144 1048576 4194304 16777216"), QUEUE_DEPTHS (default "1 4 8"),
# WORK_PARENT (folder for the generated file, default $TMPDIR or /tmp; it is deleted afterwards).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVANE_BUILD_DIR:-$root/build}"
bench="$build/tools/tile-reader-bench"
size="${SIZE:-4GiB}"
runs="${RUNS:-5}"
read -r -a regions <<<"${REGION_BYTES:-262144 1048576 4194304 16777216}"
read -r -a depths <<<"${QUEUE_DEPTHS:-1 4 8}"
parent="${WORK_PARENT:-${TMPDIR:-/tmp}}"

source "$root/scripts/fio-install.sh"
ensure_fio
if [[ ! -x "$bench" ]]; then
  cmake -S "$root" -B "$build" -G Ninja >&2
  cmake --build "$build" --target tile-reader-bench >&2
fi

work="$(mktemp -d "$parent/tile-reader-vs-fio-XXXXXX")"
source "$root/scripts/huge-page-reservation.sh"
trap 'rm -rf "$work"; release_huge_pages' EXIT
# The larger of the two at the largest case: the tile reader's pool (twice the queue depth read
# ahead, one slot for the consumer) and fio's buffers (one region per job).
largest_region=$(printf '%s\n' "${regions[@]}" | sort -n | tail -1)
largest_depth=$(printf '%s\n' "${depths[@]}" | sort -n | tail -1)
reserve_huge_pages $(((2 * largest_depth + 1) * largest_region))
file="$work/content.bin"
"$bench" --generate "$file" --size "$size" >/dev/null
file_bytes="$(stat -c %s "$file")"

for ((run = 1; run <= runs; run++)); do
  for r in "${regions[@]}"; do
    for q in "${depths[@]}"; do
      cat /proc/loadavg >"$work/load-$r-qd$q-run$run.txt"
      "$bench" --file "$file" --region-bytes "$r" --queue-depths "$q" --runs 1 >"$work/ours-$r-qd$q-run$run.json"
      # Each fio job reads a disjoint slice of whole regions, as many bytes in all as the tile reader.
      slice=$((file_bytes / r / q * r))
      fio --name=tile-read --filename="$file" --rw=read --bs="$r" --direct=1 --ioengine=psync \
        --numjobs="$q" --size="$slice" --offset_increment="$slice" --group_reporting \
        --output-format=json --output="$work/fio-$r-qd$q-run$run.json" >/dev/null
      if ((fio_huge_pages)); then
        fio --name=tile-read --filename="$file" --rw=read --bs="$r" --direct=1 --ioengine=psync --iomem=shmhuge \
          --numjobs="$q" --size="$slice" --offset_increment="$slice" --group_reporting \
          --output-format=json --output="$work/fiohuge-$r-qd$q-run$run.json" >/dev/null
      fi
      echo "run $run region $r qd $q done" >&2
    done
  done
done
"$bench" --report "$work"
