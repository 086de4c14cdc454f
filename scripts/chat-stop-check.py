#!/usr/bin/env python3
"""A terminal chat stopped from outside, and a save that fails, on every family's generated chat
preset, each chat with a temporary folder of its own (TMPDIR):

- SIGTERM mid-decode (and SIGHUP for one family): the chat exits by itself with 128 + the signal
  (not killed by it), the turn is cancelled and its figures printed, the conversation file holds
  the cancelled turn, and nothing is left in the temporary folder. SIGTERM while the chat waits for
  its next line of input ends it as well.
- SIGKILL mid-decode of a family that holds temporary folders (K3, V4.1) leaves them; the next chat,
  of a family that holds none, removes them, and keeps the folders whose lock a living process holds.
- A save onto a full filesystem (a small tmpfs in a private mount namespace; skipped when mounting
  is refused) and a save past a file-size limit (RLIMIT_FSIZE, always): V4.1's session state, the
  conversation file (--json) and the logits (--logits-dump) each report what was not saved, naming
  the file and the system's words (the session state in the figures too); nothing reads as saved.

Usage: scripts/chat-stop-check.py [--build DIR] [--family NAME ...]
"""
import argparse
import fcntl
import json
import os
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from chat_presets import preset

FAMILIES = ["k3", "v4", "v41", "qwen4"]
BUDGET = str(512 << 20)
DECODE_MARK = "[chat] phase decode"
START_SECONDS = 240
STOP_SECONDS = 60
WORKING_FOLDER = f"corvane-chat-{os.getuid()}"
# The families whose chats hold temporary folders (K3's translated manifests, V4.1's session folder),
# each killed and followed by a chat of a family that holds none.
KILL_CASES = [("k3", "v4"), ("v41", "qwen4")]


def chat(build, model, *extra):
    return [os.path.join(build, "tools", "corvane-chat"), "--model", model, "--budget", BUDGET, "--anchor-seconds",
            "0", *extra]


def environment(tmp):
    env = dict(os.environ)
    env["TMPDIR"] = tmp
    return env


def left_in(tmp):
    """Every entry below `tmp` but the chats' (empty) working folder."""
    found = []
    for folder, folders, files in os.walk(tmp):
        for name in folders + files:
            path = os.path.relpath(os.path.join(folder, name), tmp)
            if path != WORKING_FOLDER:
                found.append(path)
    return sorted(found)


def start_until_decoding(build, model, tmp, record):
    """A chat of two long scripted turns, once its first reply is decoding; (process, stderr so far)."""
    process = subprocess.Popen(chat(build, model, "--max-new-tokens", "400", "--verbose", "--json", record,
                                    "--prompt", "Tell me a long story", "--prompt", "And another one"),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=environment(tmp))
    err = b""
    deadline = time.monotonic() + START_SECONDS
    while DECODE_MARK.encode() not in err:
        if time.monotonic() > deadline or process.poll() is not None:
            process.kill()
            out, rest = process.communicate()
            raise RuntimeError("the reply did not start decoding: " + (err + rest).decode(errors="replace")[-600:])
        ready, _, _ = select.select([process.stderr], [], [], 1)
        if ready:
            err += os.read(process.stderr.fileno(), 65536)
    # A few decode passes in.
    time.sleep(0.3)
    return process, err


def stop_case(build, family, number, work):
    """SIGTERM (or SIGHUP) mid-decode: a clean exit with nothing left behind."""
    tmp = os.path.join(work, f"{family}-{number}-tmp")
    os.makedirs(tmp)
    record = os.path.join(work, f"{family}-{number}.json")
    process, err = start_until_decoding(build, preset(build, family), tmp, record)
    process.send_signal(number)
    try:
        out, rest = process.communicate(timeout=STOP_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        return [f"still running {STOP_SECONDS} s after the signal"]
    out = out.decode(errors="replace")
    problems = []
    if process.returncode != 128 + number:
        problems.append(f"status {process.returncode}, not {128 + number}" +
                        (" (ended by the signal itself)" if process.returncode < 0 else ""))
    if "[cancelled] " not in out:
        problems.append("no cancelled summary on standard output")
    if "  -- cancelled: " not in out:
        problems.append("no figures of the cancelled turn")
    try:
        turns = json.load(open(record))["turns"]
        if len(turns) != 1 or turns[0]["figures"]["outcome"] != "cancelled":
            problems.append(f"the conversation holds {[t['figures']['outcome'] for t in turns]}, not the cancelled turn")
    except (OSError, ValueError, KeyError) as error:
        problems.append(f"no conversation written ({error})")
    left = left_in(tmp)
    if left:
        problems.append("left in the temporary folder: " + ", ".join(left[:6]))
    return problems


def waiting_case(build, family, work):
    """SIGTERM while the chat waits for its next line of input after a finished turn: it ends at
    once with 143, its conversation and session folder gone from the temporary folder."""
    tmp = os.path.join(work, f"{family}-waiting-tmp")
    os.makedirs(tmp)
    process = subprocess.Popen(chat(build, preset(build, family), "--max-new-tokens", "4"), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment(tmp))
    process.stdin.write(b"Hello there\n")
    process.stdin.flush()
    out = b""
    deadline = time.monotonic() + START_SECONDS
    while b"  -- finished: " not in out and time.monotonic() < deadline and process.poll() is None:
        ready, _, _ = select.select([process.stdout], [], [], 1)
        if ready:
            out += os.read(process.stdout.fileno(), 65536)
    time.sleep(0.5)
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=STOP_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return [f"still waiting for input {STOP_SECONDS} s after the signal"]
    process.stdin.close()
    problems = []
    if b"  -- finished: " not in out:
        problems.append("the turn did not finish")
    if process.returncode != 143:
        problems.append(f"status {process.returncode}, not 143" +
                        (" (ended by the signal itself)" if process.returncode < 0 else ""))
    left = left_in(tmp)
    if left:
        problems.append("left in the temporary folder: " + ", ".join(left[:6]))
    return problems


def held_folder(tmp, name):
    """A scratch folder whose lock this process holds (a living chat's); the open lock file."""
    folder = os.path.join(tmp, WORKING_FOLDER, name)
    os.makedirs(folder)
    lock = open(os.path.join(folder, ".lock"), "w")
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return lock


def kill_case(build, family, next_family, work):
    """SIGKILL mid-decode, then a chat of `next_family` in the same temporary folder."""
    tmp = os.path.join(work, f"{family}-kill-tmp")
    os.makedirs(tmp)
    process, _ = start_until_decoding(build, preset(build, family), tmp, os.path.join(work, f"{family}-kill.json"))
    process.kill()
    process.communicate()
    left = left_in(tmp)
    living = [held_folder(tmp, "k3-translated-5A1E0000-0000-4000-8000-00000000CAFE"),
              held_folder(tmp, "v41-session-5A1E0000-0000-4000-8000-00000000CAFE")]
    kept = sorted(left_in(tmp))
    nxt = subprocess.run(chat(build, preset(build, next_family), "--max-new-tokens", "1", "--prompt", "Hi"),
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         env=environment(tmp), timeout=START_SECONDS)
    after = left_in(tmp)
    for lock in living:
        lock.close()
    problems = []
    if nxt.returncode != 0:
        problems.append(f"the next chat ({next_family}) ended {nxt.returncode}: "
                        f"{nxt.stderr.decode(errors='replace')[-300:]}")
    stale = [path for path in left if path in after]
    if stale:
        problems.append("left by the killed chat and kept by the next: " + ", ".join(stale[:6]))
    held = [path for path in kept if path not in left]
    gone = [path for path in held if path not in after]
    if gone:
        problems.append("a living owner's folder was removed: " + ", ".join(gone))
    return problems, left


def file_size_limit(limit):
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
    return apply


MOUNT_SCRIPT = ('mount -t tmpfs -o size=256k tmpfs "$0" || exit 97; '
                'dd if=/dev/zero of="$0/filler" bs=4k 2>/dev/null; exec "$@"')


def mount_usable(work):
    """Whether a private mount namespace with a tmpfs can be made here (root, or an unprivileged
    user namespace); the command prefix that makes it."""
    if not shutil.which("unshare"):
        return None
    probe = os.path.join(work, "mount-probe")
    os.makedirs(probe, exist_ok=True)
    for prefix in (["unshare", "-m"], ["unshare", "-rm"]):
        done = subprocess.run([*prefix, "sh", "-c", MOUNT_SCRIPT, probe, "true"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        if done.returncode == 0:
            return prefix
    return None


def errno_words(code):
    return f"{os.strerror(code)} (errno {code})"


def save_case(build, family, where, work, mount_prefix):
    """One failing save: `where` is "session" (V4.1's session state) or "conversation" (--json);
    the failure is a full tmpfs (mount_prefix given) or a file-size limit."""
    name = f"{family}-{where}-{'full' if mount_prefix else 'limit'}"
    tmp = os.path.join(work, name + "-tmp")
    full = os.path.join(work, name + "-full")
    os.makedirs(tmp)
    os.makedirs(full)
    record = os.path.join(full if where == "conversation" else work, name + ".json")
    arguments = chat(build, preset(build, family), "--max-new-tokens", "8", "--prompt", "Hello there", "--json",
                     record)
    logits = os.path.join(full, name + ".logits")
    if where == "conversation":
        arguments += ["--logits-dump", logits]
    env = environment(full if where == "session" and mount_prefix else tmp)
    if mount_prefix:
        command, limit, code = [*mount_prefix, "sh", "-c", MOUNT_SCRIPT, full, *arguments], None, 28
    else:
        # Past the conversation file's first bytes, or past a first turn's V4.1 session state (about 28
        # KiB) but not its conversation file.
        command, limit, code = arguments, (1 << 10) if where == "conversation" else (16 << 10), 27
        if where == "session":
            env = environment(tmp)
    done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                          preexec_fn=file_size_limit(limit) if limit else None, timeout=START_SECONDS)
    out, err = done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")
    if done.returncode == 97:
        return None
    problems = []
    words = errno_words(code)
    if where == "session":
        files = [line.split("session file: ", 1)[1] for line in out.splitlines() if "-- session file: " in line]
        if len(files) != 1:
            return [f"status {done.returncode}, {len(files)} session file lines: {err[-300:]}"]
        line = files[0]
        target = line.split(" (", 1)[0]
        expected = f"write failed for '{target}': {words}"
        if line != f"{target} (not written: {expected})":
            problems.append("the session line says: " + line)
        if f"corvane-chat: not saved: the session state: {expected}" not in err:
            problems.append("standard error does not say it: " + err[-300:])
        try:
            saves = json.load(open(record))["turns"][0]["figures"].get("failedSaves")
            if saves != [f"the session state: {expected}"]:
                problems.append(f"the figures' failed saves are {saves}")
        except (OSError, ValueError, KeyError, IndexError) as error:
            problems.append(f"no conversation written ({error})")
        if done.returncode != 0:
            problems.append(f"status {done.returncode}")
    else:
        for what, target in (("the conversation was", record), ("the logits were", logits + ".turn1.f32")):
            said = [line for line in err.splitlines()
                    if line.startswith(f"corvane-chat: {what} not saved to {target}: ")]
            if not said or words not in said[0]:
                problems.append(f"standard error does not say {what} not saved, naming the file and why: " +
                                err[-300:])
        if done.returncode != 1:
            problems.append(f"status {done.returncode}, not 1")
        if os.path.exists(record) or os.path.exists(logits + ".turn1.f32"):
            problems.append("a conversation or logits file exists")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--family", nargs="*", default=None)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    families = [family for family in FAMILIES if not args.family or family in args.family]
    failures = 0
    ran = 0

    def report(case, problems):
        nonlocal failures, ran
        ran += 1
        failures += 1 if problems else 0
        print(f"{'FAIL' if problems else 'ok  '} {case}{': ' + '; '.join(problems) if problems else ''}", flush=True)

    with tempfile.TemporaryDirectory(prefix="chat-stop-check-") as work:
        for family in families:
            report(f"{family}, SIGTERM mid-decode", stop_case(build, family, signal.SIGTERM, work))
        if "v41" in families:
            report("v41, SIGHUP mid-decode", stop_case(build, "v41", signal.SIGHUP, work))
            report("v41, SIGTERM while waiting for input", waiting_case(build, "v41", work))
        for family, next_family in KILL_CASES:
            if family not in families:
                continue
            problems, left = kill_case(build, family, next_family, work)
            report(f"{family}, SIGKILL mid-decode ({len(left)} entries left), then a {next_family} chat", problems)
        mount_prefix = mount_usable(work)
        if not mount_prefix:
            print("skipped: no tmpfs can be mounted here; the full-filesystem saves are not tried", flush=True)
        for family, where, saved in (("v41", "session", "the session state"),
                                     ("v4", "conversation", "the conversation and logits")):
            if family not in families:
                continue
            report(f"{family}, {saved} saved past a file-size limit", save_case(build, family, where, work, None))
            if mount_prefix:
                problems = save_case(build, family, where, work, mount_prefix)
                if problems is None:
                    print(f"skipped: {family}, {saved} saved onto a full filesystem (mount refused)", flush=True)
                else:
                    report(f"{family}, {saved} saved onto a full filesystem", problems)
    print(f"{ran - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
