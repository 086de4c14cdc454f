#!/usr/bin/env bash
# Sets up, builds and runs Corvane's main command: one scripted turn of the terminal chat with a
# seeded tiny K3 model (generated on first use) whose routed experts stream from disk under a
# stated memory budget of at most half the model's size. Arguments go to corvane-chat; unless one
# of them is --prompt, the scripted question is asked.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVANE_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh" >&2

model="${CORVANE_CHAT_MODEL:-$build/k3-chat}"
# The checkpoint and its published artifact, which the K3 decode runner reads; the artifact's
# globals are written last, so a folder without them is an unfinished generation and is made again.
if [[ ! -f "$model/generator.json" || ! -f "$model/artifact/global/final.bin" ]]; then
  echo "run.sh: generating the seeded K3 chat checkpoint and its published artifact into $model" >&2
  "$build/tools/k3-tiny-generate" --seed 1 --preset chat --out "$model" --artifact plain >/dev/null
fi

model_bytes=$(du -sb "$model/artifact" | cut -f1)
budget=$((96 * 1024 * 1024))
if ((budget > model_bytes / 2)); then budget=$((model_bytes / 2)); fi
echo "run.sh: model $model_bytes bytes on disk, budget $budget bytes" >&2

scripted=1
for argument in "$@"; do
  [[ "$argument" == "--prompt" ]] && scripted=0
done
if ((scripted)); then
  set -- "$@" --prompt "Hello! What happens when a model is larger than memory?"
fi
exec "$build/tools/corvane-chat" --model "$model" --budget "$budget" "$@"
