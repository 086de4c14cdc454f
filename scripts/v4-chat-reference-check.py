#!/usr/bin/env python3
"""Checks the terminal chat on a DeepSeek V4 artifact against the independent float64 reference.

The seeded V4 chat preset and its published artifact are generated once per build tree (into the
build's test-artifacts folder, which CTest clears when a library was rebuilt). corvane-chat runs a
fixed conversation of scripted turns over the artifact on the V4 decode runner, after verifying the
folder as it stands, and writes every turn's prompt ids, generated ids and reply ids (--json). For
each turn, v4-reference decodes greedily after the same prompt ids. The chat's generated ids must
equal the reference's (up to its first end-of-sentence) at every step before the first near tie, a
step whose top-1/top-2 logit gap is below the one the generator accepts seeds with: from there the
runner's rounding may pick either id. The reply's ids must be the generated ids cut before the first
end-of-sentence. A turn whose first near tie comes before MIN_COMPARED steps, or whose reference has
a routing margin below MIN_ROUTING_MARGIN, fails loudly: the prompt cannot be compared.

Usage: scripts/v4-chat-reference-check.py [--build DIR] [--tokens N]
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

# The first turn of the conversation is the fixed prompt; the second re-sends it with its reply.
CONVERSATION = [
    "Hello there",
    "Go on.",
]
# The top-1/top-2 gap (over the largest logit) the generator requires of a seed's probe.
MIN_TOP_GAP = 2e-2
# The smallest router (and index) score margin accepted. The generator asks 1e-3 of its 32-id probe,
# but a chat prompt is longer and starts with the template's controls: on the chat preset every
# conversation measured has a router margin of 3e-4 to 5e-4 (at the template's own positions) and
# the runner chose the reference's ids there; 1e-4 still refuses the 1e-5 margins some prompts have.
MIN_ROUTING_MARGIN = 1e-4
# Steps each turn must compare before its first near tie.
MIN_COMPARED = 4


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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--build", default=os.environ.get("CORVANE_BUILD_DIR", os.path.join(here, "..", "build")))
    parser.add_argument("--seed", type=int, default=None, help="the chat preset's seed (default: the preset's own)")
    parser.add_argument("--tokens", type=int, default=6, help="new tokens per turn")
    arguments = parser.parse_args()
    build = os.path.abspath(arguments.build)
    if arguments.tokens < 1:
        fail("--tokens must be positive")

    model = chat_preset(build, arguments.seed)
    configuration = json.load(open(os.path.join(model, "artifact", "config.json")))
    end_of_sentence = configuration["eos_token_id"]

    with tempfile.TemporaryDirectory(prefix="v4-chat-check.") as work:
        record = os.path.join(work, "chat.json")
        command = [os.path.join(build, "tools", "corvane-chat"), "--model", model, "--budget", "2GiB",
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
        for number, turn in enumerate(turns, start=1):
            prompt_ids = turn["promptTokenIds"]
            reference = subprocess.run(
                [os.path.join(build, "tools", "v4-reference"), "--checkpoint", model, "--prompt-ids",
                 ",".join(map(str, prompt_ids)), "--decode", str(arguments.tokens - 1), "--logits", "none"],
                stdout=subprocess.PIPE, check=True, text=True)
            exact = json.loads(reference.stdout)
            expected = exact["ids"]
            if end_of_sentence in expected:
                expected = expected[:expected.index(end_of_sentence) + 1]
            gaps = exact["top_gaps"][:len(expected)]
            compared = next((step for step, gap in enumerate(gaps) if gap < MIN_TOP_GAP), len(expected))
            margins = [m for m in (exact["router_margin"], exact["index_margin"]) if m is not None]
            generated = turn["generatedTokenIds"]
            if compared < min(MIN_COMPARED, len(expected)) or (margins and min(margins) < MIN_ROUTING_MARGIN):
                print(f"turn {number}: NEAR TIE in the reference ({compared} steps before a top gap below "
                      f"{MIN_TOP_GAP:g}; gaps {['%.2e' % g for g in gaps]}, routing margins {margins}): the turn "
                      "cannot be compared; change the conversation or the tokens")
                failed = True
                continue
            cut = generated.index(end_of_sentence) if end_of_sentence in generated else len(generated)
            ok = generated[:compared] == expected[:compared] and turn["replyTokenIds"] == generated[:cut]
            if compared == len(expected):
                ok = ok and generated == expected
            print(f"turn {number}: {len(prompt_ids)} prompt ids; chat {generated} (reply {turn['replyTokenIds']}), "
                  f"reference {expected}; {compared} of {len(expected)} steps compared (top gaps "
                  f"{' '.join('%.2e' % g for g in gaps)})" + ("" if ok else "  <-- MISMATCH"))
            failed = failed or not ok
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
