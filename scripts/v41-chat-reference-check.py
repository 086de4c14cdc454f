#!/usr/bin/env python3
"""Checks the terminal chat on a DeepSeek V4.1 artifact against the independent float64 reference.

The seeded V4.1 chat preset is generated once per build tree (into the current generation of the
build's test-artifacts folder, which CTest clears when a library was rebuilt). corvane-chat runs two
scripted turns over it on the V4.1 decode runner, after verifying the folder as it stands, keeping
the conversation's session file, and writes every turn's prompt ids, generated ids, reply ids and session lines (--json) and
every pass's last-position logits (--logits-dump). The second turn's prompt is the first prompt,
the first reply's generated ids and the new user turn, so its run must continue the session state
the first run wrote ("session: continued"). For each turn, v41-reference is teacher-forced over the
same prompt ids and the turn's generated ids: step k scores the logits after the first k of them,
the logits the runner's pass k chose generated[k] from. Every pass is held to its step (scripts/
logits_comparison.py): the largest logit difference over the reference's largest logit magnitude
within TOLERANCE, and an id other than the reference's only where the reference's margin is below
twice that. The reply's ids must be the generated ids cut before the first end-of-sentence.

With --faults, the reference is also run with each planted fault, and each must fail the
comparison: the check sees a swapped expert or a dropped norm (in the V4.1 check a swapped expert
once left every id equal).

Usage: scripts/v41-chat-reference-check.py [--build DIR] [--seed N] [--tokens N]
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

# The first turn is the fixed prompt; the second re-sends it with its reply's ids and a new turn.
CONVERSATION = [
    "Hello there",
    "Go on.",
]
# Largest logit difference allowed, as a share of the reference's largest logit magnitude at that
# pass. The runner rounds where the reference rounds (bfloat16 products and stream values, the FP8
# round trips, float32 router logits and logits), so the two part by the float32 accumulation order
# of the values between those roundings (an independent float64 check found them within float32
# precision), and a bfloat16 value that lands on the other side of a rounding boundary moves by
# 2^-8 of itself; 2e-3 allows about half of one such flip at the largest logit. A swapped expert
# moved the logits by 0.18 in that check.
TOLERANCE = 2e-3


def fail(message):
    print(f"v41-chat-reference-check: {message}", file=sys.stderr)
    sys.exit(1)


def chat_preset(build, seed):
    """The generated chat preset, made once per build tree: in the tests' artifact cache
    ($CORVANE_TEST_ARTIFACTS, "%p" the process id, else the build's test-artifacts)."""
    root = test_artifact_cache.generation(build)
    os.makedirs(root, exist_ok=True)
    folder = os.path.join(root, f"v41-chat-seed{seed}")
    with open(folder + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.isfile(os.path.join(folder, "index.json")):
            return folder
        work = tempfile.mkdtemp(prefix=os.path.basename(folder) + ".", dir=root)
        try:
            subprocess.run([os.path.join(build, "tools", "v41-tiny-generate"), "--seed", str(seed), "--preset",
                            "chat", "--out", work], check=True, stdout=subprocess.DEVNULL)
            os.rename(work, folder)
        except BaseException:
            shutil.rmtree(work, ignore_errors=True)
            raise
    return folder


def compare(build, model, turn, number, work, dump, fault):
    """One turn's verdicts against v41-reference teacher-forced over its prompt and generated ids."""
    logits = os.path.join(work, f"reference-{fault}.turn{number}.f64")
    reference = subprocess.run(
        [os.path.join(build, "tools", "v41-reference"), "--dir", model, "--prompt",
         ",".join(map(str, turn["promptTokenIds"])), "--forced", ",".join(map(str, turn["generatedTokenIds"])),
         "--logits", "none", "--logits-out", logits, "--fault", fault],
        stdout=subprocess.PIPE, check=True, text=True)
    vocabulary = json.loads(reference.stdout)["vocabulary"]
    runner = logits_comparison.float32_passes(f"{dump}.turn{number}.f32", vocabulary)
    return logits_comparison.compare_turn(runner, logits_comparison.float64_passes(logits, vocabulary),
                                          turn["generatedTokenIds"])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--build", default=os.environ.get("CORVANE_BUILD_DIR", os.path.join(here, "..", "build")))
    parser.add_argument("--seed", type=int, default=9,
                        help="the chat preset's seed (one whose turns compare at least MIN_COMPARED steps)")
    parser.add_argument("--tokens", type=int, default=5, help="new tokens per turn")
    parser.add_argument("--faults", default="", help="planted faults the comparison must catch, comma-separated")
    arguments = parser.parse_args()
    faults = [f for f in arguments.faults.split(",") if f]
    for fault in faults:
        if fault not in ("swapped-experts", "dropped-norm"):
            fail(f"unknown fault {fault!r}")
    build = os.path.abspath(arguments.build)
    if arguments.tokens < 1:
        fail("--tokens must be positive")

    model = chat_preset(build, arguments.seed)
    end_of_sentence = json.load(open(os.path.join(model, "config.json")))["eos_token_id"]

    with tempfile.TemporaryDirectory(prefix="v41-chat-check.") as work:
        record = os.path.join(work, "chat.json")
        dump = os.path.join(work, "logits")
        command = [os.path.join(build, "tools", "corvane-chat"), "--model", model, "--budget", "4GiB",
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

        failed = False
        previous = None
        for number, turn in enumerate(turns, start=1):
            prompt_ids = turn["promptTokenIds"]
            generated = turn["generatedTokenIds"]
            session = next((line for line in turn.get("familyLines", []) if line.startswith("session: ")), None)
            wanted = "session: first turn" if number == 1 else "session: continued"
            if session is None or not session.startswith(wanted):
                print(f"turn {number}: the run's session line is {session!r}, not {wanted!r}  <-- MISMATCH")
                failed = True
            if previous is not None:
                consumed = previous["promptTokenIds"] + previous["generatedTokenIds"][:-1]
                if prompt_ids[:len(consumed)] != consumed or len(prompt_ids) <= len(consumed):
                    print(f"turn {number}: the prompt does not extend the ids the previous run consumed  <-- MISMATCH")
                    failed = True
                reused = f"session: continued, {len(consumed)} positions reused"
                if session is not None and session.startswith("session: continued") and session != reused:
                    print(f"turn {number}: {session!r}, expected {reused!r}  <-- MISMATCH")
                    failed = True
            previous = turn
            cut = generated.index(end_of_sentence) if end_of_sentence in generated else len(generated)
            verdicts = compare(build, model, turn, number, work, dump, "none")
            ok = logits_comparison.judge(verdicts, TOLERANCE) and turn["replyTokenIds"] == generated[:cut]
            print(f"turn {number}: {len(prompt_ids)} prompt ids; {session}; chat {generated} (reply "
                  f"{turn['replyTokenIds']}); " + logits_comparison.describe(verdicts, TOLERANCE)
                  + ("" if ok else "  <-- MISMATCH"))
            failed = failed or not ok
        for fault in faults:
            results = [compare(build, model, turn, number, work, dump, fault)
                       for number, turn in enumerate(turns, start=1)]
            caught = any(not logits_comparison.judge(verdicts, TOLERANCE) for verdicts in results)
            worst = ", ".join(f"turn {number} {max(v.difference for v in verdicts):.2e}"
                              for number, verdicts in enumerate(results, start=1))
            print(f"planted fault {fault}: largest differences {worst}: "
                  + ("caught" if caught else "NOT CAUGHT  <-- the comparison misses this fault"))
            failed = failed or not caught
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
