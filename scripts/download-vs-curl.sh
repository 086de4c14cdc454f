#!/usr/bin/env bash
# Downloads a 2 GiB file from the hub stand-in on loopback with our transport (ranged requests
# through download sinks) and with curl (the same URL into a file), alternating run by run, and
# prints JSON with both medians and the ratio ours / curl.
#
# Environment: CORVANE_BUILD_DIR (default build/), FILE (default /var/tmp/corvane-download-2g.bin,
# generated from /dev/urandom when missing and never committed), RUNS (default 5), CHUNK_MIB
# (default 256: the bytes of each ranged request).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVANE_BUILD_DIR:-$root/build}"
tool="$build/tools/download-vs-curl"
file="${FILE:-/var/tmp/corvane-download-2g.bin}"
runs="${RUNS:-5}"
chunk="${CHUNK_MIB:-256}"
size=$((2 * 1024 * 1024 * 1024))

command -v curl >/dev/null 2>&1 || { echo "download-vs-curl: curl is not installed" >&2; exit 1; }
if [[ ! -x "$tool" ]]; then
  cmake -S "$root" -B "$build" -G Ninja >&2
  cmake --build "$build" --target download-vs-curl >&2
fi

folder="$(dirname "$file")"
# The source plus two downloaded copies live in the folder at once.
need=$((3 * size + 512 * 1024 * 1024))
free=$(($(df --output=avail -B1 "$folder" | tail -1)))
have=0
[[ -f "$file" ]] && have=$(stat -c %s "$file")
if ((have != size)); then
  if ((free < need)); then
    echo "download-vs-curl: $folder has $free bytes free; $need are needed" >&2
    exit 1
  fi
  echo "download-vs-curl: generating $file" >&2
  head -c "$size" /dev/urandom >"$file.tmp"
  mv "$file.tmp" "$file"
elif ((free < need - size)); then
  echo "download-vs-curl: $folder has $free bytes free; $((need - size)) are needed" >&2
  exit 1
fi

"$tool" --file "$file" --runs "$runs" --chunk-mib "$chunk" --out-dir "$folder"
