#!/usr/bin/env python3
"""The budget promise of the terminal chat on every family's generated chat preset, as a new user
tries it: each (family, prompt length, budget) case runs one scripted turn in a fresh corvane-chat,
and must either be refused before its run begins (status 1, the refusal in words, no prefill
started) or finish with the chat process's own resident high-water mark (its whole life, read by
wait4 as ru_maxrss) within the budget, and its figures saying the budget held. The cases hold the
prompts and budgets where the runners were once admitted and then passed their budgets.

A turn the budget refuses reads no weight byte first: each refused V4, V4.1 and Qwen4 case runs
again on a copy of its model whose documents (configuration, index, manifests, tokenizer, licence)
are the model's and whose every weight file is a named pipe with no writer, so that reading one
blocks or is refused as not a regular file (and the verification finds files missing). That copy
must get the same refusal, in words, within the time limit. And every refused case of every family
runs again on its own model under strace, where strace can trace: the bytes it reads of the
model's weight files, counted at the system calls, must be none but the expert containers' headers
(K3's floor is priced from them), through no mapping of a weight file and no io_uring (whose reads
the count would not see).

The price from the documents must not lie below the runner's own, or a turn between the two would
be admitted by the first and refused by the second only after the verification had read the model.
So each of those families also runs turns at budgets just above its documents' least price (found
by following the refusals' stated needs up from 64 MiB): each must run within its budget, or be
refused, as every case, before a weight byte is read.

The presets are generated once per build tree into the tests' artifact cache (shared with the chat
reference checks). Usage: scripts/chat-budget-cases.py [--build DIR] [--family NAME ...]
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

from chat_presets import preset
from chat_prompt import MIB, prompt_of

# (family, ids wanted, budget MiB). Qwen4: the prompts of about 500, 2,000 and 3,485 ids at the
# budgets it was admitted at and then passed (79, 80, 100, 110 MiB) or stopped mid-run (92, 105
# MiB); V4.1 at 64 and 66 MiB; the longest prompts just above their prices (where the prices once
# fell short); K3 and V4 at their README minimums and a budget well above; K3 where its plan pins
# some of its layers and all of them (its pinned layers held for the run, within the budget).
CASES = [
    ("qwen4", 10, 77), ("qwen4", 500, 79), ("qwen4", 500, 80), ("qwen4", 2000, 92), ("qwen4", 2000, 100),
    ("qwen4", 3485, 105), ("qwen4", 3485, 110), ("qwen4", 500, 160), ("qwen4", 3485, 174),
    ("v41", 10, 64), ("v41", 500, 64), ("v41", 500, 66), ("v41", 2000, 66), ("v41", 3485, 66), ("v41", 500, 128),
    ("v41", 3485, 94),
    ("v4", 10, 76), ("v4", 10, 96), ("v4", 500, 192),
    ("k3", 10, 64), ("k3", 10, 96), ("k3", 500, 160), ("k3", 10, 165), ("k3", 10, 192), ("k3", 500, 420),
    # Just above the least budget the documents' price admits (None: found when the case runs).
    ("qwen4", 10, None), ("qwen4", 3485, None), ("v41", 10, None), ("v41", 3485, None), ("v4", 10, None),
]
# How far above the documents' least price those cases run: less than what the verification and the
# admission add to the process, so a documents' price that left that growth out would admit the
# turn and the runner would refuse it.
ABOVE_DOCUMENTS_PRICE = 128 << 10


# Families whose chat prices a turn from the model's documents before it reads a weight file.
PRICED_FROM_DOCUMENTS = {"qwen4", "v41", "v4"}
DOCUMENT_SUFFIXES = (".json", ".model")
WEIGHTLESS_SECONDS = 120


def weightless_copy(model, work):
    """A copy of `model` with its documents and a writerless named pipe for every other file."""
    copy = os.path.join(work, os.path.basename(model) + ".weightless")
    if os.path.isdir(copy):
        return copy
    for folder, _, files in os.walk(model):
        target = os.path.join(copy, os.path.relpath(folder, model))
        os.makedirs(target, exist_ok=True)
        for name in files:
            source = os.path.join(folder, name)
            if name.endswith(DOCUMENT_SUFFIXES) or name == "LICENSE":
                shutil.copyfile(source, os.path.join(target, name))
            else:
                os.mkfifo(os.path.join(target, name))
    return copy


def refusal_of(err):
    lines = [line for line in err.splitlines() if line.startswith("corvane-chat: ") and
             "verified" not in line and "seeded random" not in line]
    return lines[-1][len("corvane-chat: "):] if lines else None


def refused_without_weights(build, model, budget, prompt, refusal, work):
    """Whether the weightless copy of `model` gets a refusal of the same kind as `refusal`, and it."""
    try:
        done = subprocess.run(chat(build, weightless_copy(model, work), budget, prompt), stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, errors="replace", timeout=WEIGHTLESS_SECONDS)
    except subprocess.TimeoutExpired:
        return False, f"still running after {WEIGHTLESS_SECONDS} s: it opened a weight file"
    words = refusal_of(done.stderr)
    # The figures in the words (what the process holds) differ from run to run; the rule does not.
    same = words is not None and re.sub(r"[0-9.]+", "#", words) == re.sub(r"[0-9.]+", "#", refusal)
    return done.returncode == 1 and same, f"status {done.returncode}: {words or 'without words'}"


# What a refused turn may read of a weight file: an expert container's header, at its start.
CONTAINER_HEADER_BYTES = 16 << 10
CONTAINER_SUFFIX = ".mxfp4tile"
TRACED_CALLS = "read,pread64,readv,preadv,preadv2,mmap,io_uring_setup"
TRACE_LINE = re.compile(r"^(\d+) +(\w+)\((.*)\) += (-?\d+|0x[0-9a-f]+)")
DESCRIPTOR = re.compile(r"^(-?\d+)<([^>]*)>")


def strace_usable():
    """Whether strace is installed and may trace a child here (a container may forbid ptrace)."""
    if not shutil.which("strace"):
        return False
    done = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "true"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    return done.returncode == 0


def traced_calls(trace):
    """(call, arguments, result) of each finished call in an strace -f log, an interrupted call's
    two halves joined."""
    pending = {}
    with open(trace, errors="replace") as lines:
        for line in lines:
            line = line.rstrip("\n")
            pid, _, rest = line.partition(" ")
            rest = rest.lstrip()
            if rest.endswith("<unfinished ...>"):
                pending[pid] = rest[:-len("<unfinished ...>")].rstrip()
                continue
            resumed = re.match(r"^<\.\.\. \w+ resumed>(.*)$", rest)
            if resumed:
                rest = pending.pop(pid, "") + resumed.group(1)
            found = TRACE_LINE.match(f"{pid} {rest}")
            if found:
                yield found.group(2), found.group(3), found.group(4)


def weight_reads(build, model, budget, prompt, work):
    """What a turn of `prompt` at `budget` reads of `model`'s weight files, counted at the system
    calls: (bytes past the containers' headers, notes on mappings and io_uring, the refusal)."""
    trace = os.path.join(work, "turn.strace")
    done = subprocess.run(["strace", "-f", "-qq", "-y", "-s", "0", "-e", "trace=" + TRACED_CALLS, "-e",
                           "signal=none", "-o", trace, *chat(build, model, budget, prompt)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
    root = os.path.realpath(model) + os.sep
    weight_bytes = 0
    notes = set()
    for call, arguments, result in traced_calls(trace):
        if call == "io_uring_setup":
            notes.add("an io_uring was set up")
            continue
        parts = [part.strip() for part in arguments.split(",")]
        found = DESCRIPTOR.match(parts[4] if call == "mmap" and len(parts) > 4 else parts[0])
        if not found or not found.group(2).startswith(root):
            continue
        path = found.group(2)
        name = os.path.basename(path)
        if name.endswith(DOCUMENT_SUFFIXES) or name == "LICENSE":
            continue
        if call == "mmap":
            notes.add("mapped " + os.path.relpath(path, root))
            continue
        count = int(result) if result.lstrip("-").isdigit() else 0
        if count <= 0:
            continue
        header = (call == "pread64" and name.endswith(CONTAINER_SUFFIX) and parts[-1] == "0" and
                  count <= CONTAINER_HEADER_BYTES)
        if not header:
            weight_bytes += count
    os.remove(trace)
    return weight_bytes, sorted(notes), refusal_of(done.stderr)


def stated_need(words):
    """The bytes a refusal says the turn needs ("needs X MiB (N bytes)", "needs at least N B",
    "requires at least N"), or None."""
    found = re.search(r"(?:needs|requires) (?:at least )?(?:[0-9.]+ [KMGT]?i?B \()?(\d+)(?: bytes| B\b|$)", words)
    return int(found.group(1)) if found else None


def documents_least_price(build, model, prompt):
    """The least budget the chat's price from the documents admits for `prompt`, to the byte at
    which it stops refusing: each refusal's stated need (which grows with the budget, as the cache
    term does) is tried next, from 64 MiB up."""
    budget = 64 * MIB
    for _ in range(12):
        process = subprocess.Popen(chat(build, model, budget, prompt), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, errors="replace")
        # Admitted once the verification begins (its line comes first on standard output).
        admitted = any(line.startswith("corvane-chat: verified ") for line in process.stdout)
        if admitted:
            process.kill()
        err = process.stderr.read()
        process.wait()
        if admitted:
            return budget
        words = refusal_of(err) or ""
        need = stated_need(words)
        if need is None or need <= budget:
            raise RuntimeError(f"no stated need above {budget} B in the refusal: {words[:300]}")
        budget = need
    raise RuntimeError("the documents' price did not settle in 12 refusals")


def chat(build, model, budget, prompt, extra=()):
    return [os.path.join(build, "tools", "corvane-chat"), "--model", model, "--budget", str(budget),
            "--anchor-seconds", "0", "--prompt", prompt, *extra]


def run_case(build, model, budget, prompt, work):
    record = os.path.join(work, "turn.json")
    if os.path.exists(record):
        os.remove(record)
    out_path = os.path.join(work, "turn.out")
    with open(out_path, "w") as out:
        process = subprocess.Popen(chat(build, model, budget, prompt, ["--verbose", "--json", record]), stdout=out,
                                   stderr=subprocess.PIPE, text=True, errors="replace")
        err = process.stderr.read()
        _, status, usage = os.wait4(process.pid, 0)
    with open(out_path, errors="replace") as out:
        verified = any(line.startswith("corvane-chat: verified ") for line in out)
    process.returncode = os.waitstatus_to_exitcode(status)
    figures = None
    if os.path.exists(record):
        turns = json.load(open(record))["turns"]
        figures = turns[0]["figures"] if turns else None
    return process.returncode, usage.ru_maxrss * 1024, err, figures, verified


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--family", nargs="*", default=None)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    failures = 0
    ran = 0
    prompts = {}
    traced = strace_usable()
    if not traced:
        print("strace cannot trace here: the refused turns' weight reads are not counted", flush=True)
    with tempfile.TemporaryDirectory(prefix="chat-budget-cases-") as work:
        for family, wanted, mib in CASES:
            if args.family and family not in args.family:
                continue
            model = preset(build, family)
            if (family, wanted) not in prompts:
                prompts[(family, wanted)] = prompt_of(os.path.join(build, "tools", "corvane-chat"), model, wanted)
            prompt = prompts[(family, wanted)]
            near_price = mib is None
            if near_price:
                budget = documents_least_price(build, model, prompt) + ABOVE_DOCUMENTS_PRICE
                mib = f"{budget / MIB:.2f} (just above the documents' price)"
            else:
                budget = mib * MIB
            ran += 1
            status, peak, err, figures, verified = run_case(build, model, budget, prompt, work)
            started = "[chat] phase prefill" in err
            ids = re.search(r"turn 1: (\d+) prompt ids", err)
            case = f"{family}, {ids.group(1) if ids else '?'} ids, {mib} MiB"
            if status == 1 and not started and figures is None:
                refusal = refusal_of(err)
                ok = refusal is not None
                outcome = "refused: " + (refusal[:200] if refusal else "without words")
                if ok and family in PRICED_FROM_DOCUMENTS and verified:
                    ok = False
                    outcome += " | only after the verification had read the model"
                elif ok and family in PRICED_FROM_DOCUMENTS and not near_price:
                    # (Near the price a rerun may fall on either side of it.)
                    ok, without = refused_without_weights(build, model, budget, prompt, refusal, work)
                    if not ok:
                        outcome += " | without its weights: " + without[:300]
                if ok and traced and not near_price:
                    weight_bytes, notes, again = weight_reads(build, model, budget, prompt, work)
                    if weight_bytes or notes or again is None:
                        ok = False
                        outcome += (f" | under strace: {weight_bytes} weight bytes read past the containers' headers"
                                    f"{'; ' + '; '.join(notes) if notes else ''}"
                                    f"{'' if again is not None else '; not refused in words'}")
            elif status == 0 and figures is not None:
                ok = peak <= budget and figures["budgetRespected"] and figures["peakFootprintBytes"] <= budget
                outcome = (f"ran: peak {peak / MIB:.1f} MiB from outside, {figures['peakFootprintBytes'] / MIB:.1f} "
                           f"MiB printed ({figures['peakSource']})")
            else:
                ok = False
                outcome = f"status {status}, prefill {'started' if started else 'not started'}: " + \
                    " | ".join(err.strip().splitlines()[-2:])[:300]
            failures += 0 if ok else 1
            print(f"{'ok  ' if ok else 'FAIL'} {case}: {outcome}", flush=True)
    print(f"{ran - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
