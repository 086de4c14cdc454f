#!/usr/bin/env python3
"""The test launcher that gives every test a home of its own: each case runs a small shell command
under it and states what must hold inside (fresh folders, their modes) and afterwards (the folder
gone, the exit status or signal passed on)."""
import argparse
import os
import pathlib
import signal
import subprocess
import sys
import tempfile

FOLDERS = ["HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
           "XDG_RUNTIME_DIR", "TMPDIR"]


def run(launcher, script, environment):
    return subprocess.run([launcher, "sh", "-c", script], env=environment, capture_output=True, text=True,
                          timeout=60)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="check-test-home-") as held:
        return check(arguments.launcher, pathlib.Path(held))


def check(launcher, outer):
    environment = dict(os.environ, HOME=str(outer), XDG_CONFIG_HOME=str(outer / "config"), TMPDIR=str(outer))
    failures = []

    # Every folder exists, is writable, differs from the caller's and lies under one fresh root.
    shown = run(launcher,
                "for v in " + " ".join(FOLDERS) + "; do eval d=\\$$v; echo \"$v=$d\"; "
                "test -d \"$d\" && test -w \"$d\" || echo \"missing $v\"; done; "
                "stat -c 'runtime %a' \"$XDG_RUNTIME_DIR\"; stat -c 'tmp %a' \"$TMPDIR\"", environment)
    values = dict(line.split("=", 1) for line in shown.stdout.splitlines() if "=" in line)
    if shown.returncode != 0 or "missing" in shown.stdout:
        failures.append(f"folders not made: {shown.stdout} {shown.stderr}")
    roots = {pathlib.Path(values.get(name, "/")).parent for name in FOLDERS}
    if len(roots) != 1 or not all(values.get(name, "").startswith(str(outer) + "/") for name in FOLDERS):
        failures.append(f"the folders do not share one root under the caller's TMPDIR: {values}")
    if values.get("HOME") == str(outer) or values.get("XDG_CONFIG_HOME") == str(outer / "config"):
        failures.append("the caller's HOME or XDG_CONFIG_HOME came through")
    if "runtime 700" not in shown.stdout or "tmp 1777" not in shown.stdout:
        failures.append(f"runtime folder not private or TMPDIR not shared: {shown.stdout}")
    root = next(iter(roots))
    if root.exists():
        failures.append(f"{root} was left behind")

    # The exit status and the signal that ended the test come back unchanged; files left are removed.
    status = run(launcher, "touch \"$HOME/left\" \"$TMPDIR/left\"; exit 7", environment)
    if status.returncode != 7:
        failures.append(f"exit status 7 came back as {status.returncode}")
    killed = run(launcher, "kill -TERM $$", environment)
    if killed.returncode != -signal.SIGTERM:
        failures.append(f"a test ended by SIGTERM came back as {killed.returncode}")
    missing = subprocess.run([launcher, "/nonexistent/program"], env=environment, capture_output=True,
                             timeout=60)
    if missing.returncode == 0:
        failures.append("a program that cannot run came back as success")
    leftovers = [path for path in outer.glob("corvane-test-*")]
    if leftovers:
        failures.append(f"folders left behind: {leftovers}")

    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
