#!/usr/bin/env bash
# Checks the terminal chat against the independent float64 K3 reference: the chat preset answers
# two scripted turns through corvane-chat on the K3 decode runner (the second re-sends the first
# turn and its reply), and for each turn the ids the chat's run chose must equal the reference's
# greedy ids for the same prompt ids. Needs a build (scripts/setup.sh); generates the chat preset when it is absent.
# Usage: scripts/chat-reference-check.sh [tokens per turn, default 8]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVANE_BUILD_DIR:-$root/build}"
model="${CORVANE_CHAT_MODEL:-$build/k3-chat}"
tokens="${1:-8}"
[[ "$tokens" =~ ^[1-9][0-9]*$ ]] || { echo "chat-reference-check: tokens must be a positive integer" >&2; exit 2; }

# The same checkpoint and published artifact as scripts/run.sh: the chat runs the artifact on the
# decode runner, the reference reads the checkpoint's own files.
if [[ ! -f "$model/generator.json" || ! -f "$model/artifact/global/final.bin" ]]; then
  echo "chat-reference-check: generating the seeded K3 chat checkpoint and its artifact into $model" >&2
  "$build/tools/k3-tiny-generate" --seed 1 --preset chat --out "$model" --artifact plain >/dev/null
fi
model_bytes=$(du -sb "$model/artifact" | cut -f1)
budget=$((96 * 1024 * 1024))
if ((budget > model_bytes / 2)); then budget=$((model_bytes / 2)); fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/tools/corvane-chat" --model "$model" --budget "$budget" --max-new-tokens "$tokens" --anchor-seconds 0 \
  --json "$work/chat.json" --prompt "Hello! What happens when a model is larger than memory?" \
  --prompt "And how fast can it go?" >/dev/null

turns=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["turns"]))' "$work/chat.json")
((turns == 2)) || { echo "chat-reference-check: the chat finished $turns of 2 turns" >&2; exit 1; }
failed=0
for turn in 0 1; do
  ids() { python3 -c 'import json,sys; print(",".join(map(str, json.load(open(sys.argv[1]))["turns"][int(sys.argv[2])][sys.argv[3]])))' "$work/chat.json" "$turn" "$1"; }
  prompt_ids="$(ids promptTokenIds)"
  chat_ids="$(ids generatedTokenIds)"
  "$build/tools/k3-reference" --checkpoint "$model" --prompt "$prompt_ids" --steps $((tokens - 1)) \
    >"$work/reference-$turn.json"
  reference_ids=$(python3 -c 'import json,sys; print(",".join(map(str, json.load(open(sys.argv[1]))["greedy_ids"])))' \
    "$work/reference-$turn.json")
  prompt_count=$(tr ',' '\n' <<<"$prompt_ids" | wc -l)
  if [[ "$chat_ids" == "$reference_ids" ]]; then
    echo "turn $((turn + 1)): $prompt_count prompt ids; chat and float64 reference chose [$chat_ids]"
  else
    echo "turn $((turn + 1)): $prompt_count prompt ids; chat chose [$chat_ids], float64 reference [$reference_ids]" >&2
    failed=1
  fi
done
exit "$failed"
