#!/usr/bin/env python3
"""Every kind of record the programs read, given as /dev/zero, as a FIFO with no writer and as a
file that keeps growing while it is read, under an address-space limit and with the output to a
pipe: each program must end within seconds with its worded refusal and exit status 1, never spin,
hang or die of a signal. The limits are the one a user tried (2,000,000 KiB) and a tighter one.

Usage: scripts/hostile-records-check.py --tools DIR
"""
import argparse
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time

LIMITS_KIB = [2_000_000, 600_000]
SECONDS = 10


def grow(path, stop):
    """Appends to `path` until told to stop (at most 256 MiB): a file that grows while read."""
    with open(path, "ab", buffering=0) as f:
        written = 0
        while not stop.is_set() and written < (256 << 20):
            f.write(b" " * 65536)
            written += 65536
            time.sleep(0.001)


def hostile(kind, path):
    """Makes `path` the hostile record; returns what stops its writer."""
    stop = threading.Event()
    if kind == "/dev/zero":
        # Given by its own name; a program that reads a folder finds a link to it there.
        os.symlink("/dev/zero", path)
        return stop, "/dev/zero"
    if kind == "FIFO":
        os.mkfifo(path, 0o600)
        return stop, path
    with open(path, "wb") as f:
        f.write(b"{")
    threading.Thread(target=grow, args=(path, stop), daemon=True).start()
    return stop, path


def limited(kib):
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (kib * 1024, kib * 1024))
    return apply


def run(command, kib):
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                               preexec_fn=limited(kib))
    try:
        out, err = process.communicate(timeout=SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        return None, time.monotonic() - start, out + err
    return process.returncode, time.monotonic() - start, out + err


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools", required=True)
    args = parser.parse_args()
    tool = lambda name: os.path.join(args.tools, name)
    failures = 0
    rows = 0
    with tempfile.TemporaryDirectory() as work:
        readers = [
            ("a V4 configuration", lambda p, d: [tool("model-config-check"), "deepseek-v4", p]),
            ("a Qwen4 configuration", lambda p, d: [tool("model-config-check"), "qwen4", p]),
            ("a V4.1 inference configuration", lambda p, d: [tool("model-config-check"), "deepseek-v41", p, p]),
            ("a chat model's config.json", lambda p, d: [tool("corvane-chat"), "--model", d, "--budget", "64MiB",
                                                          "--anchor-seconds", "0", "--prompt", "hi"]),
            ("a Qwen4 rank file", lambda p, d: [tool("tokenize"), "--qwen4", p, "encode", "hi"]),
            ("a download plan", lambda p, d: [tool("download-driver"), "start", "--state", os.path.join(d, "state"),
                                              "--endpoint", "http://127.0.0.1:9", "--plan", p, "--destination",
                                              os.path.join(d, "dest")]),
        ]
        for reader, command in readers:
            for kind in ["/dev/zero", "FIFO", "a growing file"]:
                for kib in LIMITS_KIB:
                    rows += 1
                    folder = os.path.join(work, f"case-{rows}")
                    os.makedirs(os.path.join(folder, "state"))
                    path = os.path.join(folder, "config.json")
                    stop, given = hostile(kind, path)
                    status, seconds, output = run(command(given, folder), kib)
                    stop.set()
                    text = output.decode("utf-8", "replace").strip().replace("\n", " | ")
                    ok = status == 1 and seconds < SECONDS and text != ""
                    failures += 0 if ok else 1
                    print(f"{'ok  ' if ok else 'FAIL'} {reader}, {kind}, {kib} KiB: status {status} in "
                          f"{seconds:.2f} s: {text[:200]}")
    print(f"{rows - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
