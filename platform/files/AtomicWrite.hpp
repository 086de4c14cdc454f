// Durable whole-file replacement: the new content is written to a temporary file in the same folder,
// flushed, renamed over the target and the folder flushed, so a crash leaves the old or the new file.
// For content too large to hold in memory, AtomicReplacement hands out the temporary file to write.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace corvane {

// The steps of an atomic write, in order, for callers that watch one (tests that stop a process
// between two of them).
enum class AtomicWriteStep { temporaryCreated, written, flushed, renamed, folderFlushed };
using AtomicWriteObserver = std::function<void(AtomicWriteStep)>;

// Replaces or creates `path` with `data` and permission bits `mode`. Throws FileError; on failure
// the target is untouched and the temporary file removed. `afterStep`, when set, is called after
// each step has succeeded.
void writeFileAtomically(const std::string& path, std::span<const std::byte> data, mode_t mode = 0644,
                         const AtomicWriteObserver& afterStep = {});
void writeFileAtomically(const std::string& path, std::string_view text, mode_t mode = 0644,
                         const AtomicWriteObserver& afterStep = {});

// A file built under a temporary name in its target's folder (".<name>.tmp-XXXXXX") and moved over
// the target only when complete: until commit() the target keeps its previous content or stays
// absent, and a replacement destroyed before its commit removes the temporary file.
class AtomicReplacement {
public:
    // Creates the temporary file with permission bits `mode`. Throws FileError ("mkostemp" naming
    // the target, "fchmod" naming the temporary file).
    explicit AtomicReplacement(std::string target, mode_t mode = 0644);
    ~AtomicReplacement();
    AtomicReplacement(const AtomicReplacement&) = delete;
    AtomicReplacement& operator=(const AtomicReplacement&) = delete;

    // The temporary file's descriptor, open for reading and writing; -1 once committed.
    int descriptor() const noexcept { return descriptor_; }
    const std::string& target() const noexcept { return target_; }
    const std::string& temporaryPath() const noexcept { return temporaryPath_; }

    // Flushes the file, renames it over the target, flushes the folder and closes the file. Throws
    // FileError ("fsync" naming the temporary file, "rename" or "close" naming the target, or the
    // folder's "open"/"fsync"); the temporary file is removed unless the rename happened.
    void commit();
    // As commit(), but the descriptor stays open (now naming the target) and passes to the caller,
    // who closes it.
    int commitKeepingDescriptor();

    // Called after the flush, the rename and the folder's flush of the commit.
    void observeSteps(AtomicWriteObserver afterStep) { afterStep_ = std::move(afterStep); }

private:
    void flushAndRename();

    std::string target_;
    std::string temporaryPath_;
    int descriptor_ = -1;
    bool renamed_ = false;
    AtomicWriteObserver afterStep_;
};

// Flushes a folder's entries (creations, renames, removals) to stable storage. Throws FileError.
void syncFolder(const std::string& folder);

// The folder that holds `path` ("." for a bare name).
std::string parentFolder(const std::string& path);

}  // namespace corvane
