#!/usr/bin/env python3
"""The reply markdown reader's inline runs against cmark-gfm's (with the strikethrough extension)
over seeded, generated one-line inputs: for each line both readers must give the same runs of text
with the same emphasis, strong emphasis, code, strikethrough and link address.

usage: answer-markdown-cmark-check.py --program PATH [--count N] [--seed S]
Prints the first differing lines and exits 1 when any line differs; 0 otherwise."""
import argparse
import json
import random
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

# Pieces the lines are made of. Lines start and end with a word, so that cmark-gfm reads each as a
# plain paragraph (no block syntax, no stripped spaces), and use only entities and autolinks that
# both readers know; raw HTML is left out (the reply reader keeps it as text).
PIECES = ["word", "a", "b", " ", " ", "  ", "*", "**", "***", "_", "__", "~", "~~", "`", "``", "[", "]", "(", ")",
          "](http://x.test)", "](<http://y.test/a b>)", "](http://x.test \"t\")", "<http://x.test/p>", "< ",
          "<me@x.test>", "\\*", "\\_", "\\[", "\\`", "&amp;", "&lt;", "&copy;", "&#65;", "&#x42;", ".", ",",
          "!", "-", "x_y", "2*3"]


def generated_lines(count, seed):
    rng = random.Random(seed)
    made = 0
    while made < count:
        middle = "".join(rng.choice(PIECES) for _ in range(rng.randint(1, 12)))
        # cmark-gfm's strikethrough extension does not count a "~" right beside a "*" or "_" run as
        # punctuation when it decides whether the run can open or close; CommonMark does, and so
        # does the reply reader. Such lines are left out.
        if re.search(r"[*_]~|~[*_]", middle):
            continue
        made += 1
        yield "word " + middle + " end"


def cmark_runs(line):
    xml = subprocess.run(["cmark-gfm", "-e", "strikethrough", "-t", "xml"], input=line.encode(),
                         capture_output=True, check=True).stdout
    root = ET.fromstring(xml)
    ns = root.tag[: root.tag.index("}") + 1] if root.tag.startswith("{") else ""
    runs = []

    def add(text, style):
        if not text:
            return
        if runs and runs[-1][1:] == style:
            runs[-1][0] += text
        else:
            runs.append([text] + style)

    def walk(node, emphasis, strong, strike, link):
        tag = node.tag[len(ns):]
        if tag == "text":
            add(node.text or "", [emphasis, strong, False, strike, link])
        elif tag == "code":
            add(node.text or "", [emphasis, strong, True, strike, link])
        elif tag in ("softbreak", "linebreak"):
            add("\n", [emphasis, strong, False, strike, link])
        else:
            emphasis = emphasis or tag == "emph"
            strong = strong or tag == "strong"
            strike = strike or tag == "strikethrough"
            if tag == "link":
                link = node.get("destination")
            for child in node:
                walk(child, emphasis, strong, strike, link)

    for child in root:
        walk(child, False, False, False, None)
    return runs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--count", type=int, default=400)
    parser.add_argument("--seed", type=int, default=64)
    args = parser.parse_args()
    lines = list(generated_lines(args.count, args.seed))
    ours = subprocess.run([args.program], input="\n".join(lines).encode() + b"\n", capture_output=True,
                          check=True).stdout.decode().splitlines()
    differing = 0
    for line, mine in zip(lines, ours):
        theirs = cmark_runs(line)
        mine = json.loads(mine)
        if mine != theirs:
            differing += 1
            if differing <= 10:
                print(f"differs: {line!r}\n  ours:      {mine}\n  cmark-gfm: {theirs}")
    print(f"answer-markdown-cmark-check: {len(lines) - differing} of {len(lines)} lines agree")
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
