#!/usr/bin/env bash
# Sets up, builds and runs Corvane's main command over a seeded tiny model (generated on first use)
# whose routed experts stream from disk under a stated memory budget. --family k3|v4|v41|qwen4
# picks the family (K3 by default): each family's generated chat preset is prepared as the
# application's sample model of that family.
#
# On a desktop it opens the application window with that model as its sample model, keeping the
# window's settings, chats and caches under build/desktop-home. Otherwise it runs one scripted turn
# of the terminal chat (a K3 model at a budget of at most half its size), and says why on standard error
# in one line: --terminal or --prompt among the arguments, no DISPLAY or WAYLAND_DISPLAY, or a
# display that does not open within 5 s. Arguments go to corvane-chat (all but --terminal); unless
# one of them is --prompt, the scripted question is asked.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVANE_BUILD_DIR:-$root/build}"
# Why the terminal chat runs instead of the window; empty when the window opens.
terminal=""
family=k3
chat_arguments=()
arguments=("$@")
for ((i = 0; i < ${#arguments[@]}; i++)); do
  argument="${arguments[i]}"
  case "$argument" in
    --terminal) terminal="--terminal was given"; continue ;;
    --family)
      family="${arguments[i + 1]:-}"
      i=$((i + 1))
      case "$family" in
        k3 | v4 | v41 | qwen4) ;;
        *) echo "run.sh: --family must be k3, v4, v41 or qwen4" >&2; exit 2 ;;
      esac
      continue ;;
    --prompt) [[ -n "$terminal" ]] || terminal="--prompt was given" ;;
  esac
  chat_arguments+=("$argument")
done
if [[ -z "$terminal" && -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  terminal="there is no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"
fi

# Only the programs this script runs, and the libraries they link: the terminal chat and the
# generator when the window is out of the question, the window and the sample tool as well when a
# display may open. The tests, fuzz seeds and benchmarks are built by scripts/test.sh.
# Each family's generator, the folder its chat preset goes to, the file written last (a folder
# without it is an unfinished generation and is made again, and so is its sample-model record,
# which describes the artifact's files), and the generator's arguments.
case "$family" in
  k3) generator=k3-tiny-generate; default_model="$build/k3-chat"; last_file=artifact/global/final.bin
    generate=(--seed 1 --preset chat --artifact plain) ;;
  v4) generator=v4-tiny-generate; default_model="$build/v4-chat"; last_file=artifact/index.json
    generate=(--preset chat --artifact) ;;
  v41) generator=v41-tiny-generate; default_model="$build/v41-chat"; last_file=index.json
    generate=(--seed 9 --preset chat) ;;
  qwen4) generator=qwen4-tiny-generate; default_model="$build/qwen4-chat"; last_file=manifest.json
    generate=(--seed 5 --preset chat --format container --tensors model) ;;
esac
programs=(corvane-chat "$generator")
[[ -n "$terminal" ]] || programs+=(corvane sample-model)
"$root/scripts/setup.sh" "${programs[@]}" >&2

model="${CORVANE_CHAT_MODEL:-$default_model}"
if [[ ! -f "$model/generator.json" || ! -f "$model/$last_file" ]]; then
  echo "run.sh: generating the seeded $family chat checkpoint and its artifact into $model" >&2
  rm -f "$model/sample-model.json"
  "$build/tools/$generator" "${generate[@]}" --out "$model" >/dev/null
fi

# The probe opens the platform and exits; a display it cannot open aborts it (the braces keep the
# shell's own note of that off the terminal).
if [[ -z "$terminal" ]] && ! { timeout 5 "$build/tools/corvane" -CorvaneProbeDisplay YES; } >/dev/null 2>&1; then
  terminal="the display did not open within 5 s"
fi

if [[ -z "$terminal" ]]; then
  # The sample model: the artifact's tokenizer files and index.json, and the record of its files
  # that the application verifies the copy against.
  if [[ ! -f "$model/sample-model.json" ]]; then
    echo "run.sh: preparing $model as the application's sample model" >&2
    "$build/tools/sample-model" "$model" >/dev/null
  fi
  desktop="$build/desktop-home"
  mkdir -p "$desktop/data" "$desktop/config" "$desktop/cache" "$desktop/state"
  echo "run.sh: opening the Corvane window with the sample model in $model (its settings and chats in $desktop)" >&2
  XDG_DATA_HOME="$desktop/data" XDG_CONFIG_HOME="$desktop/config" XDG_CACHE_HOME="$desktop/cache" \
    XDG_STATE_HOME="$desktop/state" exec "$build/tools/corvane" -CorvaneSampleModel "$model"
fi

echo "run.sh: running the terminal chat because $terminal" >&2
artifact="$model/artifact"
[[ -d "$artifact" ]] || artifact="$model"
model_bytes=$(du -sb "$artifact" | cut -f1)
# K3 streams at half its size at most; the others at budgets their chats are known to run at.
case "$family" in
  k3) budget=$((96 * 1024 * 1024))
    if ((budget > model_bytes / 2)); then budget=$((model_bytes / 2)); fi ;;
  qwen4) budget=$((160 * 1024 * 1024)) ;;
  *) budget=$((4 * 1024 * 1024 * 1024)) ;;
esac
echo "run.sh: model $model_bytes bytes on disk, budget $budget bytes" >&2

scripted=1
for argument in "${chat_arguments[@]}"; do
  [[ "$argument" == "--prompt" ]] && scripted=0
done
if ((scripted)); then
  chat_arguments+=(--prompt "Hello! What happens when a model is larger than memory?")
fi
exec "$build/tools/corvane-chat" --model "$model" --budget "$budget" "${chat_arguments[@]}"
