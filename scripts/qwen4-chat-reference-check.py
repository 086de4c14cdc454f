#!/usr/bin/env python3
"""Checks two turns of the terminal chat on a Qwen4 container against the float64 reference.

The seeded Qwen4 chat preset container (model tensors) is generated once per build tree, into the
build's test-artifacts folder (which CTest clears when a library was rebuilt), and only read after
that. corvane-chat runs over it with two scripted turns (--json), and holds each turn's generated ids to the
greedy ids of qwen4-reference over the ids the held model state has consumed: turn 1 over its
prompt; turn 2, which continues the held state, over turn 1's prompt and generated ids, the
end-of-turn id when the reply did not end with it, and the continuation ids (the line feed after
the answer's closing marker, the user block and the generation prompt, read from turn 2's prompt).
Exit 0 when both turns match and turn 2 continued from the held state.

Usage: scripts/qwen4-chat-reference-check.py [--build DIR] [--tokens N] [--budget SIZE]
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

END_OF_TURN = 248046
TURNS = ["hello", "again"]


def fail(message):
    print("qwen4-chat-reference-check: " + message, file=sys.stderr)
    sys.exit(1)


def chat_preset(tools, build):
    """The generated chat preset container, made once per build tree: in the tests' artifact cache
    ($CORVANE_TEST_ARTIFACTS, "%p" the process id, else the build's test-artifacts)."""
    root = test_artifact_cache.generation(build)
    os.makedirs(root, exist_ok=True)
    folder = os.path.join(root, "qwen4-chat-preset-seed5")
    with open(folder + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.isfile(os.path.join(folder, "manifest.json")):
            return folder
        work = tempfile.mkdtemp(prefix="qwen4-chat-preset.", dir=root)
        try:
            subprocess.run([os.path.join(tools, "qwen4-tiny-generate"), "--seed", "5", "--preset", "chat", "--format",
                            "container", "--tensors", "model", "--out", work], check=True, stdout=subprocess.DEVNULL)
            os.rename(work, folder)
        except BaseException:
            shutil.rmtree(work, ignore_errors=True)
            raise
    return folder


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--build", default=os.environ.get("CORVANE_BUILD_DIR", os.path.join(here, "..", "build")))
    parser.add_argument("--tokens", type=int, default=6)
    parser.add_argument("--budget", default="360MiB")
    args = parser.parse_args()
    if args.tokens < 1:
        fail("--tokens must be positive")
    build = os.path.abspath(args.build)
    tools = os.path.join(build, "tools")
    tree = chat_preset(tools, build)
    with tempfile.TemporaryDirectory(prefix="qwen4-chat-check-") as work:
        record = os.path.join(work, "chat.json")
        command = [os.path.join(tools, "corvane-chat"), "--model", tree, "--budget", args.budget,
                   "--max-new-tokens", str(args.tokens), "--anchor-seconds", "0", "--json", record]
        for turn in TURNS:
            command += ["--prompt", turn]
        chat = subprocess.run(command, capture_output=True)
        out = chat.stdout.decode("utf-8", "replace")
        if chat.returncode != 0:
            fail("corvane-chat exited %d:\n%s%s" % (chat.returncode, out, chat.stderr.decode("utf-8", "replace")))
        turns = json.load(open(record))["turns"]
        if len(turns) != 2:
            fail("the chat recorded %d turns, not 2" % len(turns))
        if "continued from the held state" not in out:
            fail("turn 2 did not continue from the held state:\n" + out)

        first, second = turns
        prompt2 = second["promptTokenIds"]
        closings = [i for i, t in enumerate(prompt2) if t == END_OF_TURN]
        if len(closings) < 2:
            fail("turn 2's prompt holds no closed answer")
        continuation = prompt2[closings[-2] + 1:]
        generated1 = first["generatedTokenIds"]
        fed2 = first["promptTokenIds"] + generated1
        if generated1[-1] != END_OF_TURN:
            fed2.append(END_OF_TURN)
        fed2 += continuation

        # Both turns' references at once: each reads and dequantises the whole container itself.
        checks = []
        for name, prompt, turn in (("turn 1", first["promptTokenIds"], first), ("turn 2", fed2, second)):
            ids = turn["generatedTokenIds"]
            reference = subprocess.Popen([os.path.join(tools, "qwen4-reference"), "--container", tree, "--prompt",
                                          ",".join(map(str, prompt)), "--steps", str(len(ids))],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            checks.append((name, prompt, ids, reference))
        failed = False
        for name, prompt, ids, reference in checks:
            stdout, stderr = reference.communicate()
            if reference.returncode != 0:
                fail("qwen4-reference exited %d for %s: %s" % (reference.returncode, name,
                                                               stderr.decode("utf-8", "replace")))
            greedy = json.loads(stdout)["greedy_tokens"][:len(ids)]
            verdict = "match" if greedy == ids else "DIFFER"
            failed |= greedy != ids
            print("%s: %d ids consumed before it, chat %s, reference %s: %s" % (name, len(prompt), ids, greedy,
                                                                                   verdict))
        sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
