#!/usr/bin/env python3
"""Checks the terminal chat on Qwen4 containers against the float64 reference, teacher-forced.

Each seeded Qwen4 chat preset container (model tensors) is generated once per build tree, into the
build's test-artifacts folder (which CTest clears when a library was rebuilt), and only read after
that. corvane-chat runs two scripted turns over it (--json, --logits-dump); turn 2 must continue the
held state. For each turn, qwen4-reference is teacher-forced over the ids the held model state
consumed before it (turn 1: its prompt; turn 2: turn 1's prompt and generated ids, the end-of-turn
id when the reply did not end with it, and the continuation ids read from turn 2's prompt) followed
by the turn's own generated ids: step k scores the logits after the first k of them,
the logits the runner's pass k chose generated[k] from. The chat runs in bfloat16, so the reference
runs with bfloat16 activations (--activations bfloat16): it rounds where the runner rounds, so the
two part only where a float32 sum and its float64 counterpart round to different bfloat16 values.
Every pass is held to its step (scripts/logits_comparison.py): the largest logit difference over
the reference's largest logit magnitude within TOLERANCE, and an id other than the reference's only
where the reference's margin is below twice that. A pass whose new position the reference routes or
selects by a near tie (ROUTER_TIE_STEPS, INDEX_TIE_GAP) is reported but not held: the runner's
rounding may decide that choice the other way, and its logits then follow another expert or other
groups. Each turn must still hold at least MIN_HELD_SHARE of its passes.

With --faults, the reference is also run with each planted fault over the first conversation's
turns, and each must fail the comparison: the check sees a swapped expert or a dropped norm.
Exit 0 when every turn matches and every planted fault was caught.

Usage: scripts/qwen4-chat-reference-check.py [--build DIR] [--tokens N] [--budget SIZE]
                                             [--faults swapped-experts,dropped-norm]
"""
import argparse
import fcntl
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import logits_comparison  # noqa: E402
import test_artifact_cache  # noqa: E402

END_OF_TURN = 248046
# (seed of the chat preset, the two turns): the conversations the chat is held to. Seed 9's turns
# once parted from the reference's free-running ids at their second token.
CONVERSATIONS = [
    (5, ["hello", "again"]),
    (9, ["Hello there", "Go on."]),
]
# Largest logit difference allowed, as a share of the reference's largest logit magnitude at that
# pass. The runner and the reference round to bfloat16 at the same points, so upstream of the head
# they agree but where a float32 sum and the float64 one round to neighbouring bfloat16 values, and
# the head's logits are bfloat16 themselves: one step of a logit at the largest magnitude m is
# 2^(floor(log2 m) - 7), between 2^-8 and 2^-7 of m. A logit rounded the other way is one step; the
# bound is two such steps at the worst, 2^-6 = 1.6e-2 (the clean runs measured up to 9.1e-3). The
# float64 reference this replaced stood 5.4e-2 to 5.3e-1 away from the same runs, past the dropped
# norm's difference, which against the bfloat16 reference is 7.1e-2 or more (a swapped expert 0.56
# or more). An id other than the reference's is then allowed only where the reference's margin is
# below 2^-5 of the largest logit, four bfloat16 steps of it.
TOLERANCE = 2.0 ** -6
# A routing choice decided by at most this many bfloat16 steps of the router's scores (between a
# layer's k-th and (k+1)-th expert at the new position), or a sparse-attention selection whose
# weakest chosen and strongest left group scores lie within INDEX_TIE_GAP of the largest score (a
# bfloat16 step of an index query moves a score by about that), is a near tie.
ROUTER_TIE_STEPS = 2
INDEX_TIE_GAP = 2.0 ** -8
# The share of each turn's passes that must be held (so that near ties cannot thin the check out).
MIN_HELD_SHARE = 0.5


def fail(message):
    print("qwen4-chat-reference-check: " + message, file=sys.stderr)
    sys.exit(1)


def chat_preset(tools, build, seed):
    """The generated chat preset container, made once per build tree: in the tests' artifact cache
    ($CORVANE_TEST_ARTIFACTS, "%p" the process id, else the build's test-artifacts)."""
    root = test_artifact_cache.generation(build)
    os.makedirs(root, exist_ok=True)
    folder = os.path.join(root, f"qwen4-chat-preset-seed{seed}")
    with open(folder + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.isfile(os.path.join(folder, "manifest.json")):
            return folder
        work = tempfile.mkdtemp(prefix="qwen4-chat-preset.", dir=root)
        try:
            subprocess.run([os.path.join(tools, "qwen4-tiny-generate"), "--seed", str(seed), "--preset", "chat",
                            "--format", "container", "--tensors", "model", "--out", work], check=True,
                           stdout=subprocess.DEVNULL)
            os.rename(work, folder)
        except BaseException:
            shutil.rmtree(work, ignore_errors=True)
            raise
    return folder


def run_chat(tools, tree, turns, tokens, budget, work):
    """The chat's two turns: their records, and the prefix of their logits dumps."""
    record = os.path.join(work, "chat.json")
    dump = os.path.join(work, "logits")
    command = [os.path.join(tools, "corvane-chat"), "--model", tree, "--budget", budget, "--max-new-tokens",
               str(tokens), "--anchor-seconds", "0", "--json", record, "--logits-dump", dump]
    for turn in turns:
        command += ["--prompt", turn]
    chat = subprocess.run(command, capture_output=True)
    out = chat.stdout.decode("utf-8", "replace")
    if chat.returncode != 0:
        fail("corvane-chat exited %d:\n%s%s" % (chat.returncode, out, chat.stderr.decode("utf-8", "replace")))
    records = json.load(open(record))["turns"]
    if len(records) != 2:
        fail("the chat recorded %d turns, not 2" % len(records))
    if "continued from the held state" not in out:
        fail("turn 2 did not continue from the held state:\n" + out)
    return records, dump


def consumed_before(records):
    """The ids the held state had consumed before each turn's generated ids."""
    first, second = records
    prompt2 = second["promptTokenIds"]
    closings = [i for i, t in enumerate(prompt2) if t == END_OF_TURN]
    if len(closings) < 2:
        fail("turn 2's prompt holds no closed answer")
    fed2 = first["promptTokenIds"] + first["generatedTokenIds"]
    if first["generatedTokenIds"][-1] != END_OF_TURN:
        fed2.append(END_OF_TURN)
    fed2 += prompt2[closings[-2] + 1:]
    return [first["promptTokenIds"], fed2]


def run_references(tools, tree, records, work, fault):
    """Both turns' teacher-forced references at once; each turn's reference logits per step."""
    running = []
    for number, (prompt, record) in enumerate(zip(consumed_before(records), records), start=1):
        logits = os.path.join(work, f"reference-{fault}.turn{number}.f64")
        process = subprocess.Popen([os.path.join(tools, "qwen4-reference"), "--container", tree, "--prompt",
                                    ",".join(map(str, prompt)), "--forced",
                                    ",".join(map(str, record["generatedTokenIds"])), "--logits-out", logits,
                                    "--fault", fault, "--activations", "bfloat16"], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        running.append((number, prompt, logits, process))
    results = []
    for number, prompt, logits, process in running:
        stdout, stderr = process.communicate()
        if process.returncode != 0:
            fail("qwen4-reference (%s) exited %d for turn %d: %s" % (fault, process.returncode, number,
                                                                     stderr.decode("utf-8", "replace")))
        out = json.loads(stdout)
        results.append((number, len(prompt), int(out["vocabulary"]), logits, [near_tie(step) for step in out["steps"]]))
    return results


def near_tie(step):
    """Why the reference's step was decided by a near tie upstream of its logits, or None."""
    router, index = step.get("router_boundary_steps"), step.get("index_boundary_gap")
    if router is not None and router <= ROUTER_TIE_STEPS:
        return f"router scores {router:g} bfloat16 steps apart"
    if index is not None and index <= INDEX_TIE_GAP:
        return f"sparse-attention group scores {index:.1e} apart"
    return None


def compare(records, references, dump):
    """Each turn's verdicts against the references of run_references."""
    turns = []
    for (number, consumed, vocabulary, logits, ties), record in zip(references, records):
        runner = logits_comparison.float32_passes(f"{dump}.turn{number}.f32", vocabulary)
        reference = logits_comparison.float64_passes(logits, vocabulary)
        turns.append((number, consumed, record["generatedTokenIds"],
                      logits_comparison.compare_turn(runner, reference, record["generatedTokenIds"], ties)))
    return turns


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--build", default=os.environ.get("CORVANE_BUILD_DIR", os.path.join(here, "..", "build")))
    parser.add_argument("--tokens", type=int, default=6)
    parser.add_argument("--budget", default="160MiB")
    parser.add_argument("--faults", default="", help="planted faults the comparison must catch, comma-separated")
    args = parser.parse_args()
    if args.tokens < 1:
        fail("--tokens must be positive")
    faults = [f for f in args.faults.split(",") if f]
    for fault in faults:
        if fault not in ("swapped-experts", "dropped-norm"):
            fail(f"unknown fault {fault!r}")
    build = os.path.abspath(args.build)
    tools = os.path.join(build, "tools")
    failed = False
    with tempfile.TemporaryDirectory(prefix="qwen4-chat-check-") as work:
        for index, (seed, turns) in enumerate(CONVERSATIONS):
            tree = chat_preset(tools, build, seed)
            folder = os.path.join(work, f"seed{seed}")
            os.makedirs(folder)
            records, dump = run_chat(tools, tree, turns, args.tokens, args.budget, folder)
            for number, consumed, generated, verdicts in compare(
                    records, run_references(tools, tree, records, folder, "none"), dump):
                enough = len(logits_comparison.held(verdicts)) >= MIN_HELD_SHARE * len(verdicts)
                ok = logits_comparison.judge(verdicts, TOLERANCE) and enough
                failed |= not ok
                print(f"seed {seed}, turn {number}: {consumed} ids consumed before it, chat {generated}; "
                      + logits_comparison.describe(verdicts, TOLERANCE)
                      + ("" if enough else "; too few passes held") + ("" if ok else "  <-- MISMATCH"))
            if index > 0:
                continue
            for fault in faults:
                turns = compare(records, run_references(tools, tree, records, folder, fault), dump)
                caught = any(not logits_comparison.judge(verdicts, TOLERANCE) for _, _, _, verdicts in turns)
                worst = ", ".join(
                    f"turn {number} {max((v.difference for v in logits_comparison.held(verdicts)), default=0):.2e}"
                    for number, _, _, verdicts in turns)
                print(f"seed {seed}, planted fault {fault}: largest differences {worst}: "
                      + ("caught" if caught else "NOT CAUGHT  <-- the comparison misses this fault"))
                failed |= not caught
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
