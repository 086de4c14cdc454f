// Artifacts that tests generate (checkpoints, published artifacts, rank files, ...), built once per
// build tree and shared by every test process: one folder per key in the cache's current generation,
// filled by the first process that asks for it while it holds an exclusive lock, written to a
// temporary folder and renamed into place so that no process sees half of one, then only read. Its
// files are made read-only; a test that changes an artifact works on its own copy (copyTestArtifact).
//
// Clearing the cache never removes files a process reads: the root's symbolic link "current" names the
// generation folder that processes join, each joining process holds a shared lock on the generation's
// ".readers.lock" until it ends, and a clear makes a new generation current (the link replaced by
// rename) and removes only the earlier generations whose lock it can take exclusively.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace corvane::testing_support {

// The cache root: $CORVANE_TEST_ARTIFACTS when set ("%p" in it replaced by the process id, so that
// every process has a cache of its own), else the build tree's "test-artifacts" folder (cleared by
// CTest's set-up fixture at the start of a run when a library was rebuilt since the last one).
std::filesystem::path testArtifactRoot();

// The generation of the cache at testArtifactRoot() that this process reads and fills: the one
// "current" named when the process first asked (made when there was none), held until the process
// ends. Throws FileError when the root cannot be made or locked.
std::filesystem::path testArtifactGeneration();

// Clears the cache at `root` for every process that joins after it: a new empty generation becomes
// current, then sweepTestArtifacts. Clears and the making of a first generation are serialised by the
// root's ".lock".
void clearTestArtifacts(const std::filesystem::path& root);

// Removes every generation of the cache at `root` that is not current and that no process holds, and
// what an interrupted clear or an older layout of the cache left in the root. Generations still held
// stay for a later sweep.
void sweepTestArtifacts(const std::filesystem::path& root);

struct TestArtifactKey {
    // A short name for the folder: "k3-published", ...
    std::string family;
    // Every input that changes the artifact's bytes (generator version, preset, seed, options), as
    // text. Two keys of equal text name the same artifact.
    std::string inputs;

    // "<family>-<16 hex digits of the inputs' 64-bit FNV-1a hash>".
    std::string folderName() const;
};

// The folder holding the artifact of `key`. When it is missing, `build` writes the artifact into the
// empty folder it is given, while this process holds the key's lock; the folder then gets the inputs
// as "key.txt", its files become read-only and it is renamed into place. A build that throws leaves
// nothing behind and the exception passes on. Throws std::runtime_error when the cached folder's
// "key.txt" differs from the inputs (two inputs of one hash), and FileError from the lock.
std::filesystem::path cachedTestArtifact(const TestArtifactKey& key,
                                         const std::function<void(const std::filesystem::path&)>& build);

// A writable copy of the folder `from` at `to` (created), for a test that changes the artifact: each file
// is cloned where the file system shares extents (reflink), copied otherwise.
void copyTestArtifact(const std::filesystem::path& from, const std::filesystem::path& to);

// The folder `from` at `to` (created) for a test that changes only the files named in `changed` (paths
// relative to `from`): those are writable copies of their own, every other file is a hard link to the
// shared one (a copy where linking fails) and stays read-only, so that a write to it fails instead of
// reaching the cache.
void linkTestArtifact(const std::filesystem::path& from, const std::filesystem::path& to,
                      const std::vector<std::string>& changed);

}  // namespace corvane::testing_support
