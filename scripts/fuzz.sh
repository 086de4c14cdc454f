#!/usr/bin/env bash
# Fuzzes the targets of fuzz/targets.txt with libFuzzer under ASan and UBSan, on every core.
#   scripts/fuzz.sh [target|all] [minutes]   (default: all targets, 10 minutes each)
# Builds build-fuzz/ with clang (-DCORVANE_FUZZ=ON, only the fuzz programs and their libraries),
# writes the seeds, then runs each target with one job per core (FUZZ_JOBS to change) for the
# given minutes. The corpus grows in build-fuzz/fuzz/corpus/<target>/; crashes, leaks, timeouts
# and out-of-memory inputs land in build-fuzz/fuzz/findings/<target>/. A finding that a fix closes
# is kept as fuzz/regressions/<target>/<name> (small files), which CI replays.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVANE_FUZZ_BUILD_DIR:-$root/build-fuzz}"
target="${1:-all}"
minutes="${2:-10}"
jobs="${FUZZ_JOBS:-$(nproc)}"

# clang with its libFuzzer runtime, from Debian packages (only those missing).
missing=()
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [[ ! -f "$build/build.ninja" ]]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCORVANE_FUZZ=ON ${CORVANE_CMAKE_ARGS:-}
fi
cmake --build "$build" --target corvane_fuzz --parallel "${FUZZ_BUILD_JOBS:-$jobs}"
"$build/fuzz/fuzz-seeds" "$build/fuzz/seeds"

run_target() {
  local name="$1" max_len="$2" mutator="$3"
  local corpus="$build/fuzz/corpus/$name" findings="$build/fuzz/findings/$name"
  mkdir -p "$corpus" "$findings"
  local inputs=("$corpus" "$build/fuzz/seeds/$name")
  [[ -d "$root/fuzz/regressions/$name" ]] && inputs+=("$root/fuzz/regressions/$name")
  local dictionary=()
  [[ -f "$root/fuzz/dictionaries/$name.dict" ]] && dictionary=("-dict=$root/fuzz/dictionaries/$name.dict")
  echo "fuzz: $name for $minutes min on $jobs jobs (max_len $max_len, $mutator mutator)"
  (cd "$findings" && "$build/fuzz/fuzz-$name" "${inputs[@]}" "${dictionary[@]}" \
    -max_len="$max_len" -rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=10 \
    -max_total_time=$((minutes * 60)) -jobs="$jobs" -workers="$jobs" \
    -artifact_prefix="$findings/" -print_final_stats=1 2>&1 | tail -n 25) || true
}

found=0
while read -r name max_len mutator _; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  if [[ "$target" == all || "$target" == "$name" ]]; then
    run_target "$name" "$max_len" "$mutator"
    found=1
  fi
done <"$root/fuzz/targets.txt"
((found)) || { echo "fuzz: no target named $target (see fuzz/targets.txt)" >&2; exit 2; }
