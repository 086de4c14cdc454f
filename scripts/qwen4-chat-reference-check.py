#!/usr/bin/env python3
"""Checks two turns of the terminal chat on a Qwen4 container against the float64 reference.

Generates the seeded Qwen4 chat preset container (model tensors) into a temporary folder, runs
corvane-chat over it with two scripted turns (--json), and holds each turn's generated ids to the
greedy ids of qwen4-reference over the ids the held model state has consumed: turn 1 over its
prompt; turn 2, which continues the held state, over turn 1's prompt and generated ids, the
end-of-turn id when the reply did not end with it, and the continuation ids (the line feed after
the answer's closing marker, the user block and the generation prompt, read from turn 2's prompt).
Exit 0 when both turns match and turn 2 continued from the held state.

Usage: scripts/qwen4-chat-reference-check.py [--build DIR] [--tokens N] [--budget SIZE]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

END_OF_TURN = 248046
TURNS = ["hello", "again"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--tokens", type=int, default=6)
    parser.add_argument("--budget", default="360MiB")
    args = parser.parse_args()
    tools = os.path.join(args.build, "tools")
    with tempfile.TemporaryDirectory(prefix="qwen4-chat-check-") as work:
        tree = os.path.join(work, "qwen4")
        subprocess.run([os.path.join(tools, "qwen4-tiny-generate"), "--seed", "5", "--preset", "chat", "--format",
                        "container", "--tensors", "model", "--out", tree], check=True, stdout=subprocess.DEVNULL)
        record = os.path.join(work, "chat.json")
        command = [os.path.join(tools, "corvane-chat"), "--model", tree, "--budget", args.budget,
                   "--max-new-tokens", str(args.tokens), "--anchor-seconds", "0", "--json", record]
        for turn in TURNS:
            command += ["--prompt", turn]
        chat = subprocess.run(command, check=True, capture_output=True)
        out = chat.stdout.decode("utf-8", "replace")
        turns = json.load(open(record))["turns"]
        if len(turns) != 2:
            sys.exit("the chat recorded %d turns, not 2" % len(turns))
        if "continued from the held state" not in out:
            sys.exit("turn 2 did not continue from the held state:\n" + out)

        first, second = turns
        prompt2 = second["promptTokenIds"]
        closings = [i for i, t in enumerate(prompt2) if t == END_OF_TURN]
        if len(closings) < 2:
            sys.exit("turn 2's prompt holds no closed answer")
        continuation = prompt2[closings[-2] + 1:]
        generated1 = first["generatedTokenIds"]
        fed2 = first["promptTokenIds"] + generated1
        if generated1[-1] != END_OF_TURN:
            fed2.append(END_OF_TURN)
        fed2 += continuation

        failed = False
        for name, prompt, turn in (("turn 1", first["promptTokenIds"], first), ("turn 2", fed2, second)):
            ids = turn["generatedTokenIds"]
            ref = subprocess.run([os.path.join(tools, "qwen4-reference"), "--container", tree, "--prompt",
                                  ",".join(map(str, prompt)), "--steps", str(len(ids))],
                                 check=True, capture_output=True)
            greedy = json.loads(ref.stdout)["greedy_tokens"][:len(ids)]
            verdict = "match" if greedy == ids else "DIFFER"
            failed |= greedy != ids
            print("%s: %d ids consumed before it, chat %s, reference %s: %s" % (name, len(prompt), ids, greedy,
                                                                                   verdict))
        sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
