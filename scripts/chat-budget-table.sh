#!/usr/bin/env bash
# The chat's budget promise over prompts of growing length: one scripted turn of the chat preset per
# prompt (each in a fresh corvane-chat) at one stated budget, and a table of the prompt's ids, the
# working reserve the run computed, the run's peak (the kernel's high-water mark of resident memory
# over the run), the budget and the outcome. Every turn must either finish with its peak within the
# budget or be refused before any weight byte is read: before anything of the artifact is read when
# the part of the floor known then already leaves no room, else once the layer manifests (and the
# expert containers' headers) give the whole floor; exit status 1 otherwise.
# Usage: scripts/chat-budget-table.sh [budget, default 96MiB] [repeats of the phrase...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVANE_BUILD_DIR:-$root/build}"
model="${CORVANE_CHAT_MODEL:-$build/k3-chat}"
budget="${1:-96MiB}"
shift || true
repeats=("$@")
((${#repeats[@]})) || repeats=(1 4 5 6 7 8 16 32 64 128)
if [[ ! -f "$model/generator.json" || ! -f "$model/artifact/global/final.bin" ]]; then
  "$build/tools/k3-tiny-generate" --seed 1 --preset chat --out "$model" --artifact plain >/dev/null
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
printf '%-8s %-14s %-14s %-10s %s\n' tokens reserve "true peak" budget outcome
failed=0
for count in "${repeats[@]}"; do
  prompt=$(python3 -c 'import sys; print(" ".join(["How much memory does a long conversation need?"] * int(sys.argv[1])))' "$count")
  status=0
  "$build/tools/corvane-chat" --model "$model" --budget "$budget" --anchor-seconds 0 --max-new-tokens 8 \
    --json "$work/turn.json" --prompt "$prompt" >"$work/out.txt" 2>"$work/err.txt" || status=$?
  python3 - "$work" "$status" "$budget" <<'PY' || failed=1
import json, re, sys
work, status, budget = sys.argv[1], int(sys.argv[2]), sys.argv[3]
err = open(f"{work}/err.txt").read()
refusal = re.search(r"this prompt of (\d+) tokens needs (at least )?.*?working reserve ([0-9.]+ \w+)\)", err)
if refusal:
    when = ("refused before the artifact was read" if refusal.group(2)
            else "refused on the manifests' floor, before any weight was read")
    print(f"{refusal.group(1):<8} {refusal.group(3):<14} {'-':<14} {budget:<10} {when}")
    sys.exit(0 if status == 1 else 1)
turn = json.load(open(f"{work}/turn.json"))["turns"][0]
figures = turn["figures"]
mib = lambda b: f"{b / 1048576:.1f} MiB"
ok = figures["budgetRespected"] and figures["peakSource"] == "VmHWM" and status == 0
print(f"{len(turn['promptTokenIds']):<8} {mib(figures.get('workingReserveBytes', 0)):<14} "
      f"{mib(figures['peakFootprintBytes']) + ' ' + figures['peakSource']:<14} {budget:<10} "
      f"{figures['outcome'] if ok else 'OVER BUDGET or not measured: ' + err.strip()}")
sys.exit(0 if ok else 1)
PY
done
exit "$failed"
