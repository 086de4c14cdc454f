"""The current generation of a build tree's shared test-artifact cache, joined as the C++ tests join it
(platform/testing/TestArtifactCache.hpp): the root's "current" link names the generation folder, and
this process holds a shared lock on its ".readers.lock" until it ends, so that a CTest run clearing the
cache meanwhile leaves the folder to it."""
import fcntl
import os
import time

_held = {}


def _root(build):
    """$CORVANE_TEST_ARTIFACTS ("%p" the process id), else the build's test-artifacts."""
    root = os.environ.get("CORVANE_TEST_ARTIFACTS") or os.path.join(build, "test-artifacts")
    return root.replace("%p", str(os.getpid()))


def _make_current(root):
    """A new empty generation made current; the caller holds the root's lock."""
    name = f"generation-{time.time_ns()}-{os.getpid()}"
    os.mkdir(os.path.join(root, name))
    with open(os.path.join(root, name, ".readers.lock"), "x"):
        pass
    link = os.path.join(root, "current.new")
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(name, link)
    os.rename(link, os.path.join(root, "current"))


def generation(build):
    """The generation folder this process reads and fills, joined on the first call."""
    root = _root(build)
    if root in _held:
        return _held[root][0]
    os.makedirs(root, exist_ok=True)
    for _ in range(1000):
        try:
            name = os.readlink(os.path.join(root, "current"))
        except FileNotFoundError:
            with open(os.path.join(root, ".lock"), "a") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)
                if not os.path.lexists(os.path.join(root, "current")):
                    _make_current(root)
            continue
        folder = os.path.join(root, os.path.basename(name))
        readers = os.path.join(folder, ".readers.lock")
        try:
            held = open(readers, "r")
        except FileNotFoundError:
            continue
        fcntl.flock(held, fcntl.LOCK_SH)
        try:
            named = os.stat(readers)
        except FileNotFoundError:
            named = None
        opened = os.fstat(held.fileno())
        if named is not None and (named.st_dev, named.st_ino) == (opened.st_dev, opened.st_ino):
            _held[root] = (folder, held)
            return folder
        held.close()
    raise RuntimeError(f"the test artifact cache {root} changed generation on every one of 1000 attempts to join it")
