"""Every family's chat preset for the terminal chat's process checks: generated once per build tree
into the tests' artifact cache (shared with the chat reference checks), under a lock so that checks
running side by side make it once."""
import fcntl
import os
import shutil
import subprocess
import tempfile

import test_artifact_cache


def preset(build, family):
    """The family's chat preset in the artifact cache, made once."""
    tools = os.path.join(build, "tools")
    root = test_artifact_cache.generation(build)
    os.makedirs(root, exist_ok=True)
    name, ready, command = {
        "qwen4": ("qwen4-chat-preset-seed5", "manifest.json",
                  ["qwen4-tiny-generate", "--seed", "5", "--preset", "chat", "--format", "container", "--tensors",
                   "model"]),
        "v41": ("v41-chat-seed9", "index.json", ["v41-tiny-generate", "--seed", "9", "--preset", "chat"]),
        "v4": ("v4-chat-preset", os.path.join("artifact", "index.json"),
               ["v4-tiny-generate", "--preset", "chat", "--artifact"]),
        "k3": ("k3-chat-seed1", os.path.join("artifact", "global", "final.bin"),
               ["k3-tiny-generate", "--seed", "1", "--preset", "chat", "--artifact", "plain"]),
    }[family]
    folder = os.path.join(root, name)
    with open(folder + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.isfile(os.path.join(folder, ready)):
            return folder
        work = tempfile.mkdtemp(prefix=name + ".", dir=root)
        try:
            subprocess.run([os.path.join(tools, command[0]), *command[1:], "--out", work], check=True,
                           stdout=subprocess.DEVNULL)
            os.rename(work, folder)
        except BaseException:
            shutil.rmtree(work, ignore_errors=True)
            raise
    return folder
