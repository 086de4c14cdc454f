#!/usr/bin/env python3
"""Checks the terminal chat on a DeepSeek V4.1 artifact against the independent float64 reference.

The seeded V4.1 chat preset is generated once per build tree (into the current generation of the
build's test-artifacts folder, which CTest clears when a library was rebuilt). corvane-chat runs two
scripted turns over it on the V4.1 decode runner, after verifying the folder as it stands, keeping the conversation's session
file, and writes every turn's prompt ids, generated ids, reply ids and session lines (--json). The
second turn's prompt is the first prompt, the first reply's generated ids and the new user turn, so
its run must continue the session state the first run wrote ("session: continued"). For each turn,
v41-reference decodes greedily after the same prompt ids. The chat's generated ids must equal the
reference's (up to its first end-of-sentence) at every step before the first near tie, a step whose
top-1/top-2 logit gap is below MIN_TOP_GAP: from there the runner's rounding may pick either id. The
reply's ids must be the generated ids cut before the first end-of-sentence. A turn whose first near
tie comes before MIN_COMPARED steps fails loudly: the prompt cannot be compared.

Usage: scripts/v41-chat-reference-check.py [--build DIR] [--seed N] [--tokens N]
"""
import argparse
import fcntl
import json
import os
import shutil
import subprocess
import sys
import tempfile

import test_artifact_cache

# The first turn is the fixed prompt; the second re-sends it with its reply's ids and a new turn.
CONVERSATION = [
    "Hello there",
    "Go on.",
]
# The top-1/top-2 gap (over the largest logit) below which a reference choice is a near tie.
MIN_TOP_GAP = 2e-2
# Steps each turn must compare before its first near tie.
MIN_COMPARED = 3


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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--build", default=os.environ.get("CORVANE_BUILD_DIR", os.path.join(here, "..", "build")))
    parser.add_argument("--seed", type=int, default=9,
                        help="the chat preset's seed (one whose turns compare at least MIN_COMPARED steps)")
    parser.add_argument("--tokens", type=int, default=5, help="new tokens per turn")
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    if arguments.tokens < 1:
        fail("--tokens must be positive")

    model = chat_preset(build, arguments.seed)
    end_of_sentence = json.load(open(os.path.join(model, "config.json")))["eos_token_id"]

    with tempfile.TemporaryDirectory(prefix="v41-chat-check.") as work:
        record = os.path.join(work, "chat.json")
        command = [os.path.join(build, "tools", "corvane-chat"), "--model", model, "--budget", "4GiB",
                   "--max-new-tokens", str(arguments.tokens), "--anchor-seconds", "0", "--json", record]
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
            reference = subprocess.run(
                [os.path.join(build, "tools", "v41-reference"), "--dir", model, "--prompt",
                 ",".join(map(str, prompt_ids)), "--steps", str(arguments.tokens - 1), "--logits", "none"],
                stdout=subprocess.PIPE, check=True, text=True)
            exact = json.loads(reference.stdout)
            expected = exact["ids"]
            if end_of_sentence in expected:
                expected = expected[:expected.index(end_of_sentence) + 1]
            gaps = exact["topMargins"][:len(expected)]
            compared = next((step for step, gap in enumerate(gaps) if gap < MIN_TOP_GAP), len(expected))
            if compared < min(MIN_COMPARED, len(expected)):
                print(f"turn {number}: NEAR TIE in the reference ({compared} steps before a top gap below "
                      f"{MIN_TOP_GAP:g}; gaps {['%.2e' % g for g in gaps]}): the turn cannot be compared; change "
                      "the conversation, the seed or the tokens")
                failed = True
                continue
            cut = generated.index(end_of_sentence) if end_of_sentence in generated else len(generated)
            ok = generated[:compared] == expected[:compared] and turn["replyTokenIds"] == generated[:cut]
            if compared == len(expected):
                ok = ok and generated == expected
            print(f"turn {number}: {len(prompt_ids)} prompt ids; {session}; chat {generated} (reply "
                  f"{turn['replyTokenIds']}), reference {expected}; {compared} of {len(expected)} steps compared "
                  f"(top gaps {' '.join('%.2e' % g for g in gaps)})" + ("" if ok else "  <-- MISMATCH"))
            failed = failed or not ok
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
