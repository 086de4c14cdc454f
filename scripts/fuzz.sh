#!/usr/bin/env bash
# Fuzzes the targets of fuzz/targets.txt with libFuzzer under ASan and UBSan, on every core.
#   scripts/fuzz.sh [target|all] [minutes]   (default: all targets, 10 minutes each)
# Builds build-fuzz/ with clang (-DCORVANE_FUZZ=ON, only the fuzz programs and their libraries),
# writes the seeds, then runs each target with one job per core (FUZZ_JOBS to change) for the
# given minutes. The corpus grows in build-fuzz/fuzz/corpus/<target>/; crashes, leaks, timeouts
# and out-of-memory inputs land in build-fuzz/fuzz/findings/<target>/. A finding that a fix closes
# is kept as fuzz/regressions/<target>/<name> (small files), which CI replays.
# FUZZ_TARGETS_AT_ONCE=N (a campaign on a shared machine) instead runs N targets at a time, each
# as one libFuzzer process restarted after every finding until its minutes are spent; the logs
# land in build-fuzz/fuzz/logs/<target>.<run>.log.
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

# One libFuzzer process for the whole time, restarted after each finding (the corpus keeps what
# earlier runs found).
run_campaign_target() {
  local name="$1" max_len="$2"
  local corpus="$build/fuzz/corpus/$name" findings="$build/fuzz/findings/$name" logs="$build/fuzz/logs"
  mkdir -p "$corpus" "$findings" "$logs"
  local inputs=("$corpus" "$build/fuzz/seeds/$name")
  [[ -d "$root/fuzz/regressions/$name" ]] && inputs+=("$root/fuzz/regressions/$name")
  local dictionary=()
  [[ -f "$root/fuzz/dictionaries/$name.dict" ]] && dictionary=("-dict=$root/fuzz/dictionaries/$name.dict")
  local end=$(($(date +%s) + minutes * 60)) run=0 left
  echo "fuzz: $name for $minutes min, one process (max_len $max_len)"
  while left=$((end - $(date +%s))) && ((left > 5)); do
    (cd "$findings" && "$build/fuzz/fuzz-$name" "${inputs[@]}" "${dictionary[@]}" -max_len="$max_len" \
      -rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=10 -max_total_time="$left" \
      -artifact_prefix="$findings/" -print_final_stats=1) >"$logs/$name.$run.log" 2>&1 || true
    run=$((run + 1))
  done
  grep -h "stat::number_of_executed_units\|DONE" "$logs/$name".*.log 2>/dev/null | sed "s/^/fuzz: $name: /" || true
}

selected=()
while read -r name max_len mutator _; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  [[ "$target" == all || "$target" == "$name" ]] && selected+=("$name $max_len $mutator")
done <"$root/fuzz/targets.txt"
((${#selected[@]})) || { echo "fuzz: no target named $target (see fuzz/targets.txt)" >&2; exit 2; }

at_once="${FUZZ_TARGETS_AT_ONCE:-1}"
if ((at_once > 1)); then
  export -f run_campaign_target
  export build root minutes
  printf '%s\n' "${selected[@]}" | xargs -P "$at_once" -L 1 bash -c 'run_campaign_target "$0" "$1"'
else
  for line in "${selected[@]}"; do
    # shellcheck disable=SC2086
    run_target $line
  done
fi
