#!/usr/bin/env python3
"""The least budget at which corvane-chat admits one scripted turn, and the process's resident peak
read from outside at that budget.

For each prompt length asked for, a prompt of about that many ids (the chat template included) is
made from a repeated phrase; the chat is started at budgets between --low and --high, each in a
fresh process, and a start counts as admitted once the run begins its prefill (the chat's verbose
"phase prefill" line; the probe is stopped there). Bisection to --step MiB finds the least admitted
budget; one whole turn then runs at it, and the outside peak is the larger of /usr/bin/time's %M
and a 5 ms VmRSS poll of the chat. The table gives the prompt's ids, that budget, the outside peak,
the peak the chat printed, the outcome and its exit status.

Usage: scripts/chat-least-budget.py --tools DIR --model DIR [--ids N ...] [--low MiB] [--high MiB]
       [--step MiB] [--max-new-tokens N] [--json FILE]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

from chat_prompt import MIB, prompt_ids, prompt_of



def chat_command(tools, model, budget, prompt, extra):
    return [os.path.join(tools, "corvane-chat"), "--model", model, "--budget", str(budget), "--anchor-seconds", "0",
            "--prompt", prompt, *extra]


def admitted(tools, model, budget, prompt, new_tokens):
    """Whether a chat at `budget` reaches its prefill; stopped there."""
    process = subprocess.Popen(chat_command(tools, model, budget, prompt, ["--verbose", "--max-new-tokens",
                                                                          str(new_tokens)]),
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
    reached = False
    for line in process.stderr:
        if line.startswith("[chat] phase prefill"):
            reached = True
            break
    process.kill()
    process.wait()
    return reached


class RssPoll(threading.Thread):
    """The largest VmRSS of the process under /usr/bin/time, read every 5 ms."""

    def __init__(self, time_pid):
        super().__init__(daemon=True)
        self.time_pid = time_pid
        self.peak_kib = 0
        self.done = False

    def child(self):
        try:
            with open(f"/proc/{self.time_pid}/task/{self.time_pid}/children") as f:
                ids = f.read().split()
            return int(ids[0]) if ids else None
        except OSError:
            return None

    def run(self):
        pid = None
        while not self.done:
            pid = pid or self.child()
            if pid:
                try:
                    with open(f"/proc/{pid}/status") as f:
                        for line in f:
                            if line.startswith("VmRSS:"):
                                self.peak_kib = max(self.peak_kib, int(line.split()[1]))
                except OSError:
                    pass
            time.sleep(0.005)


def measured_turn(tools, model, budget, prompt, new_tokens):
    with tempfile.TemporaryDirectory() as work:
        record = os.path.join(work, "turn.json")
        timing = os.path.join(work, "time.txt")
        command = ["/usr/bin/time", "-f", "%M", "-o", timing,
                   *chat_command(tools, model, budget, prompt, ["--json", record, "--max-new-tokens", str(new_tokens)])]
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   errors="replace")
        poll = RssPoll(process.pid)
        poll.start()
        out, err = process.communicate()
        poll.done = True
        poll.join()
        with open(timing) as f:
            time_kib = int(f.read().strip().splitlines()[-1])
        printed = None
        outcome = "refused" if process.returncode else "finished"
        if os.path.exists(record):
            turns = json.load(open(record))["turns"]
            if turns:
                figures = turns[0]["figures"]
                printed = figures.get("peakFootprintBytes")
                outcome = figures.get("outcome", outcome)
                if not figures.get("budgetRespected", True):
                    outcome += " (budget not respected)"
        if "exceeded the declared budget" in err or "budgetExceeded" in err:
            outcome = "stopped over budget"
        return {"outsidePeakBytes": max(time_kib, poll.peak_kib) * 1024, "timeKiB": time_kib,
                "pollKiB": poll.peak_kib, "printedPeakBytes": printed, "outcome": outcome,
                "status": process.returncode, "stderrTail": err.strip().splitlines()[-1:] if err.strip() else []}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools", required=True)
    parser.add_argument("--model", required=True)
    parser.add_argument("--ids", type=int, nargs="+", default=[10, 500, 2000, 3485])
    parser.add_argument("--low", type=float, default=32)
    parser.add_argument("--high", type=float, default=1024)
    parser.add_argument("--step", type=float, default=0.25)
    parser.add_argument("--max-new-tokens", type=int, default=32)
    parser.add_argument("--json")
    args = parser.parse_args()
    rows = []
    print(f"{'ids':>6} {'least admitted':>15} {'outside peak':>13} {'printed peak':>13}  outcome (status)", flush=True)
    for target in args.ids:
        chat = os.path.join(args.tools, "corvane-chat")
        prompt = prompt_of(chat, args.model, target)
        ids = prompt_ids(chat, args.model, prompt)
        lo, hi = int(args.low * MIB), int(args.high * MIB)
        if not admitted(args.tools, args.model, hi, prompt, args.max_new_tokens):
            print(f"{ids:>6} {'> ' + str(args.high) + ' MiB':>15}", flush=True)
            rows.append({"ids": ids, "leastAdmittedBytes": None})
            continue
        while hi - lo > args.step * MIB:
            mid = (lo + hi) // 2
            (lo, hi) = (lo, mid) if admitted(args.tools, args.model, mid, prompt, args.max_new_tokens) else (mid, hi)
        # What the process holds moves a little from start to start: a measured turn refused at the
        # budget its probe was admitted at is tried again one step higher.
        turn = measured_turn(args.tools, args.model, hi, prompt, args.max_new_tokens)
        for _ in range(8):
            if turn["outcome"] != "refused":
                break
            hi += int(args.step * MIB)
            turn = measured_turn(args.tools, args.model, hi, prompt, args.max_new_tokens)
        printed = turn["printedPeakBytes"]
        print(f"{ids:>6} {hi / MIB:>11.2f} MiB {turn['outsidePeakBytes'] / MIB:>9.1f} MiB "
              f"{(printed / MIB if printed is not None else float('nan')):>9.1f} MiB  {turn['outcome']} "
              f"({turn['status']})", flush=True)
        rows.append({"ids": ids, "leastAdmittedBytes": hi, **turn})
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=2)


if __name__ == "__main__":
    main()
