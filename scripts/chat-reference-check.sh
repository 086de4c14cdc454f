#!/usr/bin/env bash
# Checks the terminal chat against the independent float64 K3 reference (k3-reference) on the chat
# preset of a seed the generator accepts for exact comparisons. Two conversations of two scripted
# turns each run through corvane-chat on the K3 decode runner (the second turn re-sends the first
# and its reply, so the two prompts share their last ids, the chat template's tail, and differ only
# far back). For each turn: the ids the chat chose must equal the reference's greedy ids for the
# same prompt ids, and every pass's last-position logits (dumped by the chat as float32) must equal
# the reference's within the stated tolerance. In each conversation the turns' first logits must
# differ by more than that tolerance: the comparison then depends on distant prompt positions, not
# only on the template's tail.
# Needs a build (scripts/setup.sh); generates the seeded chat preset when it is absent.
# Usage: scripts/chat-reference-check.sh [tokens per turn, default 8]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVANE_BUILD_DIR:-$root/build}"
# Seed 1 is refused by the generator for exact id comparisons (its probe's routing margin or logit
# gap is too narrow); this seed is accepted.
seed="${CORVANE_CHAT_REFERENCE_SEED:-5}"
model="${CORVANE_CHAT_REFERENCE_MODEL:-$build/k3-chat-seed$seed}"
tokens="${1:-8}"
[[ "$tokens" =~ ^[1-9][0-9]*$ ]] || { echo "chat-reference-check: tokens must be a positive integer" >&2; exit 2; }
# Largest difference allowed between the chat's logits and the float64 reference's, as a share of
# the reference's largest logit magnitude in that pass. The runner's products round to bfloat16
# where its operators do, so on the chat preset (seed 5) the two differ by 2.3e-3 to 2.7e-3 of the
# largest logit in every pass of both conversations, as noise (no common scale or offset); 4e-3
# leaves half again as much. Planted faults: a dropped MLA causal mask moves them 4.5e-3 to 6.7e-3
# apart; a missing expert weight renormalisation moves the first conversation's only up to 3.2e-3
# apart, but the second's up to 7.8e-3 (five passes of its first turn above 4e-3), so the second
# conversation is what catches it. Statistics other than the largest difference (differences
# relative to the top logit, root mean square, the residual after a fitted scale and offset, the 32
# largest logits) separate that fault from the noise no better.
tolerance="${CORVANE_CHAT_REFERENCE_TOLERANCE:-4e-3}"

if [[ ! -f "$model/generator.json" || ! -f "$model/artifact/global/final.bin" ]]; then
  echo "chat-reference-check: generating the seeded K3 chat checkpoint (seed $seed) and its artifact into $model" >&2
  "$build/tools/k3-tiny-generate" --seed "$seed" --preset chat --out "$model" --artifact plain >/dev/null
fi
accepted=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["probe"]["accepted"])' "$model/generator.json")
if [[ "$accepted" != "True" ]]; then
  echo "chat-reference-check: seed $seed is not accepted by the generator for exact comparisons" >&2
  exit 1
fi
model_bytes=$(du -sb "$model/artifact" | cut -f1)
# Half the artifact, so that the run streams its weights. The second turn (about 200 prompt ids
# with 8 tokens) is admitted at about 95 MiB, floor and reserve, with the floor's resident part
# moving by a few MiB from run to run: a budget of 96 MiB refused it now and then.
budget=$((model_bytes / 2))

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
conversations=(
  "Hello! What happens when a model is larger than memory?|And how fast can it go?"
  "Tell me a short story about a lighthouse keeper.|Why does the sea look blue at noon?"
)
failed=0
for index in "${!conversations[@]}"; do
  IFS='|' read -r first second <<<"${conversations[$index]}"
  run="$work/conversation-$index"
  mkdir -p "$run"
  "$build/tools/corvane-chat" --model "$model" --budget "$budget" --max-new-tokens "$tokens" --anchor-seconds 0 \
    --json "$run/chat.json" --logits-dump "$run/logits" --prompt "$first" --prompt "$second" >/dev/null
  turns=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["turns"]))' "$run/chat.json")
  ((turns == 2)) || { echo "chat-reference-check: conversation $((index + 1)) finished $turns of 2 turns" >&2; exit 1; }
  for turn in 0 1; do
    prompt_ids=$(python3 -c 'import json,sys; print(",".join(map(str, json.load(open(sys.argv[1]))["turns"][int(sys.argv[2])]["promptTokenIds"])))' \
      "$run/chat.json" "$turn")
    "$build/tools/k3-reference" --checkpoint "$model" --prompt "$prompt_ids" --steps $((tokens - 1)) \
      >"$run/reference-$turn.json"
  done
  echo "conversation $((index + 1)):"
  python3 - "$run" "$tolerance" <<'PY' || failed=1
import json, struct, sys
work, tolerance = sys.argv[1], float(sys.argv[2])
chat = json.load(open(f"{work}/chat.json"))
failed = False
first_logits = []
for turn in range(2):
    entry = chat["turns"][turn]
    reference = json.load(open(f"{work}/reference-{turn}.json"))
    data = open(f"{work}/logits.turn{turn + 1}.f32", "rb").read()
    vocabulary = len(reference["logits"][0])
    values = struct.unpack(f"<{len(data) // 4}f", data)
    passes = [values[i:i + vocabulary] for i in range(0, len(values), vocabulary)]
    ours, theirs = entry["generatedTokenIds"], reference["greedy_ids"]
    worst = 0.0
    compared = 0
    for index, (mine, exact) in enumerate(zip(passes, reference["logits"])):
        if index > 0 and ours[index - 1] != theirs[index - 1]:
            break  # the passes were fed different ids from here on
        scale = max(abs(v) for v in exact)
        worst = max(worst, max(abs(a - b) for a, b in zip(mine, exact)) / scale)
        compared += 1
    first_logits.append((passes[0], max(abs(v) for v in reference["logits"][0])))
    ok = ours == theirs and worst <= tolerance and compared == len(theirs)
    print(f"  turn {turn + 1}: {len(entry['promptTokenIds'])} prompt ids; chat {ours}, reference {theirs}; "
          f"logits of {compared} passes within {worst:.2e} of the largest logit (tolerance {tolerance:g})"
          + ("" if ok else "  <-- MISMATCH"))
    failed = failed or not ok
(a, scale_a), (b, scale_b) = first_logits
apart = max(abs(x - y) for x, y in zip(a, b)) / max(scale_a, scale_b)
print(f"  the two turns' first logits differ by {apart:.2e} of the largest logit: "
      + ("the comparison sees distant prompt positions" if apart > tolerance else "NOT MORE THAN THE TOLERANCE"))
failed = failed or apart <= tolerance
sys.exit(1 if failed else 0)
PY
done
exit "$failed"
