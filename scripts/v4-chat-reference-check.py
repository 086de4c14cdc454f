#!/usr/bin/env python3
"""Checks the terminal chat on a DeepSeek V4 artifact against the independent float64 reference.

The seeded V4 chat preset and its published artifact are generated once per build tree (into the
build's test-artifacts folder, which CTest clears when a library was rebuilt). corvane-chat runs a
fixed conversation of scripted turns over the artifact on the V4 decode runner, after verifying the
folder as it stands, and writes every turn's prompt ids, generated ids and reply ids (--json) and
every pass's last-position logits (--logits-dump). For each turn, v4-reference is teacher-forced
over the same prompt ids and the turn's generated ids: step k scores the logits after the first k
of them, the logits the runner's pass k chose generated[k] from. Every pass is held to its step
(scripts/logits_comparison.py): the largest logit difference over the reference's largest logit
magnitude within TOLERANCE, and an id other than the reference's only where the reference's margin
is below twice that. The reply's ids must be the generated ids cut before the first
end-of-sentence. A turn whose reference has a routing margin below MIN_ROUTING_MARGIN fails loudly:
the runner's rounding may route it to other experts, so the prompt cannot be compared.

With --faults, the reference is also run with each planted fault, and each must fail the
comparison: the check sees a swapped expert or a dropped norm.

Usage: scripts/v4-chat-reference-check.py [--build DIR] [--seed N] [--tokens N]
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

# The first turn of the conversation is the fixed prompt; the second re-sends it with its reply.
CONVERSATION = [
    "Hello there",
    "Go on.",
]
# Largest logit difference allowed, as a share of the reference's largest logit magnitude at that
# pass. The runner keeps its activations in float32 and rounds where the reference rounds (the FP8
# and FP4 round trips, the bfloat16 products), so the two part by float32 accumulation order, about
# 6e-8 of a value per rounding, a few hundred roundings deep (an independent float64 check found the
# runner's logits within 6.4e-7 of the reference's). That order depends on the kernels the machine
# runs (AVX2 and AVX-512 sum in other orders), and an FP8 round-trip input one float32 step from an
# E4M3 midpoint then rounds the other way: one E4M3 step of one value moves the logits by up to a few
# percent (9.4e-3 of the largest logit on this conversation under the AVX2 kernels, 2.5e-7 where no
# input sits that close). So the bound is the runner's own rounding drift, 2^-5, the bound the V4.1
# check uses for the same FP8 rounding; both planted faults stay well above it (2.9e-1 and 6e-2).
TOLERANCE = 2.0 ** -5
# The smallest router (and index) score margin accepted. A chat prompt starts with the template's
# controls: on the chat preset every conversation measured has a router margin of 3e-4 to 5e-4 (at
# the template's own positions) and the runner chose the reference's experts there; 1e-4 still
# refuses the 1e-5 margins some prompts have.
MIN_ROUTING_MARGIN = 1e-4


def fail(message):
    print(f"v4-chat-reference-check: {message}", file=sys.stderr)
    sys.exit(1)


def chat_preset(build, seed):
    """The generated chat preset (checkpoint and "artifact"), made once per build tree: in the tests'
    artifact cache ($CORVANE_TEST_ARTIFACTS, "%p" the process id, else the build's test-artifacts)."""
    root = test_artifact_cache.generation(build)
    os.makedirs(root, exist_ok=True)
    name = "v4-chat-preset" if seed is None else f"v4-chat-seed{seed}"
    folder = os.path.join(root, name)
    with open(folder + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.isfile(os.path.join(folder, "artifact", "index.json")):
            return folder
        work = tempfile.mkdtemp(prefix=name + ".", dir=root)
        seeded = [] if seed is None else ["--seed", str(seed)]
        try:
            subprocess.run([os.path.join(build, "tools", "v4-tiny-generate"), *seeded, "--preset", "chat",
                            "--out", work, "--artifact"], check=True, stdout=subprocess.DEVNULL)
            os.rename(work, folder)
        except BaseException:
            shutil.rmtree(work, ignore_errors=True)
            raise
    return folder


def references(build, model, turns, work, fault):
    """Each turn's teacher-forced reference: its JSON record and its logits per step."""
    running = []
    for number, turn in enumerate(turns, start=1):
        logits = os.path.join(work, f"reference-{fault}.turn{number}.f64")
        process = subprocess.Popen(
            [os.path.join(build, "tools", "v4-reference"), "--checkpoint", model, "--prompt-ids",
             ",".join(map(str, turn["promptTokenIds"])), "--forced", ",".join(map(str, turn["generatedTokenIds"])),
             "--logits", "none", "--logits-out", logits, "--fault", fault],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        running.append((number, logits, process))
    results = []
    for number, logits, process in running:
        stdout, stderr = process.communicate()
        if process.returncode != 0:
            fail(f"v4-reference ({fault}) exited {process.returncode} for turn {number}: {stderr}")
        record = json.loads(stdout)
        results.append((record, logits_comparison.float64_passes(logits, record["vocabulary"])))
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--build", default=os.environ.get("CORVANE_BUILD_DIR", os.path.join(here, "..", "build")))
    parser.add_argument("--seed", type=int, default=None, help="the chat preset's seed (default: the preset's own)")
    parser.add_argument("--tokens", type=int, default=6, help="new tokens per turn")
    parser.add_argument("--faults", default="", help="planted faults the comparison must catch, comma-separated")
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    if arguments.tokens < 1:
        fail("--tokens must be positive")
    faults = [f for f in arguments.faults.split(",") if f]
    for fault in faults:
        if fault not in ("swapped-experts", "dropped-norm"):
            fail(f"unknown fault {fault!r}")

    model = chat_preset(build, arguments.seed)
    configuration = json.load(open(os.path.join(model, "artifact", "config.json")))
    end_of_sentence = configuration["eos_token_id"]

    with tempfile.TemporaryDirectory(prefix="v4-chat-check.") as work:
        record = os.path.join(work, "chat.json")
        dump = os.path.join(work, "logits")
        command = [os.path.join(build, "tools", "corvane-chat"), "--model", model, "--budget", "2GiB",
                   "--max-new-tokens", str(arguments.tokens), "--anchor-seconds", "0", "--json", record,
                   "--logits-dump", dump]
        for prompt in CONVERSATION:
            command += ["--prompt", prompt]
        chat = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if chat.returncode != 0:
            fail(f"corvane-chat exited {chat.returncode}:\n{chat.stdout}{chat.stderr}")
        verified = [line for line in chat.stdout.splitlines() if "not against the hub" in line]
        if len(verified) != 1:
            fail("corvane-chat did not say in one line that it verified the folder locally:\n" + chat.stdout)
        turns = json.load(open(record))["turns"]
        if len(turns) != len(CONVERSATION):
            fail(f"corvane-chat finished {len(turns)} of {len(CONVERSATION)} turns")

        def verdicts_of(results):
            out = []
            for number, (turn, (exact, reference)) in enumerate(zip(turns, results), start=1):
                vocabulary = exact["vocabulary"]
                runner = logits_comparison.float32_passes(f"{dump}.turn{number}.f32", vocabulary)
                out.append((number, turn, exact,
                            logits_comparison.compare_turn(runner, reference, turn["generatedTokenIds"])))
            return out

        failed = False
        for number, turn, exact, verdicts in verdicts_of(references(build, model, turns, work, "none")):
            generated = turn["generatedTokenIds"]
            margins = [m for m in (exact["router_margin"], exact["index_margin"]) if m is not None]
            if margins and min(margins) < MIN_ROUTING_MARGIN:
                print(f"turn {number}: NEAR TIE in the reference's routing (margins {margins}): the turn cannot be "
                      "compared; change the conversation or the tokens")
                failed = True
                continue
            cut = generated.index(end_of_sentence) if end_of_sentence in generated else len(generated)
            ok = logits_comparison.judge(verdicts, TOLERANCE) and turn["replyTokenIds"] == generated[:cut]
            print(f"turn {number}: {len(turn['promptTokenIds'])} prompt ids; chat {generated} (reply "
                  f"{turn['replyTokenIds']}); " + logits_comparison.describe(verdicts, TOLERANCE)
                  + ("" if ok else "  <-- MISMATCH"))
            failed = failed or not ok
        for fault in faults:
            results = verdicts_of(references(build, model, turns, work, fault))
            caught = any(not logits_comparison.judge(verdicts, TOLERANCE) for _, _, _, verdicts in results)
            worst = ", ".join(f"turn {number} {max(v.difference for v in verdicts):.2e}"
                              for number, _, _, verdicts in results)
            print(f"planted fault {fault}: largest differences {worst}: "
                  + ("caught" if caught else "NOT CAUGHT  <-- the comparison misses this fault"))
            failed = failed or not caught
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
