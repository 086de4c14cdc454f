#!/usr/bin/env python3
"""Sums a finished build's step seconds per kind of target: libraries, test executables, tools,
fuzz programs, the fuzz replay's sanitized copies, and the Qt targets (views, their tests and the
Qt programs) apart from the others, with the slowest steps of each kind.

    scripts/build-categories.py [build-dir] [--top N]

Reads build-dir/cpu-times.log (processor time per step, written by `scripts/build-time.sh
--clean`) when there is one, else build-dir/.ninja_log (wall time per step). Two cores take about
the sum divided by two.
"""
import json
import re
import sys
from pathlib import Path


def read_steps(build: Path):
    """Seconds per output (relative to the build folder), the last record of an output winning."""
    cpu = build / "cpu-times.log"
    steps = {}
    if cpu.is_file() and cpu.stat().st_size:
        clock = re.compile(r"(\d+)m([\d.]+)s")
        prefix = str(build.resolve()) + "/"
        for line in cpu.read_text().splitlines():
            times, _, out = line.partition("\t")
            user, sys_ = (int(m) * 60 + float(s) for m, s in clock.findall(times))
            steps[out.removeprefix(prefix)] = user + sys_
        return "processor seconds (cpu-times.log)", steps
    seen = set()
    log = (build / ".ninja_log").read_text().splitlines()
    last = {}
    for line in log:
        if line.startswith("#"):
            continue
        start, end, _, out, command_hash = line.split("\t")
        last[out] = ((int(end) - int(start)) / 1000.0, command_hash)
    for out, (seconds, command_hash) in last.items():
        if command_hash not in seen:  # the outputs of one command share its hash
            seen.add(command_hash)
            steps[out] = seconds
    return "wall seconds (.ninja_log)", steps


def qt_targets(build: Path):
    """Targets that compile against Qt, from the compile database."""
    names = set()
    database = build / "compile_commands.json"
    if database.is_file():
        for entry in json.loads(database.read_text()):
            if "QtWidgets" in entry.get("command", ""):
                match = re.search(r"CMakeFiles/([^/]+)\.dir/", entry.get("output", entry["command"]))
                if match:
                    names.add(match.group(1))
    return names


def target_of(out: str) -> str:
    match = re.search(r"CMakeFiles/([^/]+)\.dir/", out)
    if match:
        return match.group(1)
    name = out.rsplit("/", 1)[-1]
    return re.sub(r"^lib(.*)\.a$", r"\1", name)


def category(out: str, qt: set) -> str:
    target = target_of(out)
    if target.startswith("corvane_sanitized_") or target == "corvane_pch_sanitized":
        return "sanitized copies"
    if out.startswith("fuzz/"):
        return "fuzz programs"
    if target in qt or target.startswith("corvane_ui") or target.startswith("corvane_pch_qt"):
        return "Qt targets"
    if out.startswith("tools/"):
        return "tools"
    if target.endswith("_tests") or target == "corvane_pch_tests":
        return "test executables"
    return "libraries"


def main():
    args = sys.argv[1:]
    top = 5
    if "--top" in args:
        at = args.index("--top")
        top = int(args[at + 1])
        del args[at : at + 2]
    build = Path(args[0] if args else "build")
    source, steps = read_steps(build)
    qt = qt_targets(build)
    kinds = {}
    for out, seconds in steps.items():
        kinds.setdefault(category(out, qt), []).append((seconds, out))
    total = sum(steps.values())
    print(f"{build}: {len(steps)} steps, {total:.0f} {source}; two cores about {total / 2 / 60:.1f} min")
    for kind, items in sorted(kinds.items(), key=lambda kv: -sum(s for s, _ in kv[1])):
        kind_total = sum(s for s, _ in items)
        print(f"  {kind:18s} {kind_total:8.0f} s  {len(items):5d} steps")
        for seconds, out in sorted(items, reverse=True)[:top]:
            print(f"      {seconds:7.1f}  {out}")


if __name__ == "__main__":
    main()
