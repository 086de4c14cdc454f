#!/usr/bin/env python3
"""The terminal chat over a plain K3 checkpoint folder (no published artifact in it) chats through
the K3 decode runner over the checkpoint's translation: the same ids and bit for bit the same
logits, turn by turn, as the chat over the published artifact of the same model. The first chat
translates the checkpoint into the translation cache, the next reuses it ("reused the translation").

Usage: scripts/k3-checkpoint-chat-check.py [--build DIR]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

from chat_presets import preset

BUDGET = str(256 << 20)
PROMPTS = ["Hello! What happens when a model is larger than memory?", "And how fast can it go?"]


def chat(build, model, work, name, cache):
    command = [os.path.join(build, "tools", "corvane-chat"), "--model", model, "--budget", BUDGET,
               "--max-new-tokens", "4", "--anchor-seconds", "0", "--verbose", "--translation-cache", cache,
               "--json", os.path.join(work, name + ".json"), "--logits-dump", os.path.join(work, name)]
    for prompt in PROMPTS:
        command += ["--prompt", prompt]
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"the chat over {model} ended with {done.returncode}: {done.stderr[-800:]}")
    turns = json.load(open(os.path.join(work, name + ".json")))["turns"]
    logits = [open(os.path.join(work, f"{name}.turn{i + 1}.f32"), "rb").read() for i in range(len(turns))]
    return [turn["generatedTokenIds"] for turn in turns], logits, done.stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    build = parser.parse_args().build
    published = preset(build, "k3")
    failed = []
    with tempfile.TemporaryDirectory(prefix="k3-checkpoint-chat-") as work:
        checkpoint = os.path.join(work, "checkpoint")
        os.mkdir(checkpoint)
        # The checkpoint's own files, linked (copied across file systems); the chat follows no link.
        os.mkdir(os.path.join(checkpoint, "experts"))
        names = ["config.json", "model.safetensors", "tiktoken.model"]
        names += [os.path.join("experts", name) for name in os.listdir(os.path.join(published, "experts"))]
        for name in names:
            try:
                os.link(os.path.join(published, name), os.path.join(checkpoint, name))
            except OSError:
                shutil.copyfile(os.path.join(published, name), os.path.join(checkpoint, name))
        cache = os.path.join(work, "cache")
        ids, logits, _ = chat(build, published, work, "artifact", cache)
        for run, said in [("translated", "translated the checkpoint"), ("reused", "reused the translation")]:
            their_ids, their_logits, err = chat(build, checkpoint, work, run, cache)
            if said not in err:
                failed.append(f"{run}: the chat did not say '{said}'")
            if their_ids != ids:
                failed.append(f"{run}: ids {their_ids}, over the artifact {ids}")
            if their_logits != logits or not all(logits):
                failed.append(f"{run}: the logits differ from the artifact's")
            if "K3 decode runner" not in err:
                failed.append(f"{run}: not the K3 decode runner")
        print(f"{len(ids)} turns, ids {ids}; over the checkpoint: "
              + ("the same ids and logits, translated once and then reused" if not failed else "; ".join(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
