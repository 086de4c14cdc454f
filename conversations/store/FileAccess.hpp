// The file operations of the conversation and session stores, behind one seam: list a folder,
// read a document under a cap, replace a file atomically, rename, remove and make folders. The
// system implementation reports each step of a write to an optional observer; tests substitute
// an implementation that fails any call with a chosen errno.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/files/AtomicWrite.hpp"
#include "platform/files/WholeFile.hpp"

namespace corvane {

// A step of writing a document, in order: the folder made (only when it was missing), then the
// steps of the atomic replacement.
enum class FileWriteStep { directoryCreated, temporaryCreated, written, flushed, renamed, folderFlushed };

class FileAccess {
public:
    virtual ~FileAccess() = default;

    // The entry names of a folder (not recursive; "." and ".." left out), in listing order. Throws
    // FileError.
    virtual std::vector<std::string> list(const std::string& folder) = 0;
    // A regular file's bytes: never through a final symbolic link, without blocking on a FIFO, at
    // most `cap` bytes. Throws FileError.
    virtual std::string read(const std::string& path, const FileReadCap& cap) = 0;
    // Replaces or creates `path` atomically with permission bits `mode`. Throws FileError.
    virtual void writeAtomically(const std::string& path, std::string_view bytes, mode_t mode) = 0;
    // Renames an entry (a link itself, never its target). Throws FileError.
    virtual void rename(const std::string& from, const std::string& to) = 0;
    // Removes an entry (a link itself, never its target). Throws FileError (ENOENT when missing).
    virtual void remove(const std::string& path) = 0;
    // Creates the folder and any missing parents with permission bits `mode`, flushing each new
    // folder's parent; true when a folder was made, false when it already existed. Throws FileError
    // (ENOTDIR when a file stands in the way).
    virtual bool makeDirectories(const std::string& path, mode_t mode) = 0;
};

// The real file system, with POSIX calls retried on EINTR.
class SystemFileAccess final : public FileAccess {
public:
    explicit SystemFileAccess(std::function<void(FileWriteStep)> afterStep = {});

    std::vector<std::string> list(const std::string& folder) override;
    std::string read(const std::string& path, const FileReadCap& cap) override;
    void writeAtomically(const std::string& path, std::string_view bytes, mode_t mode) override;
    void rename(const std::string& from, const std::string& to) override;
    void remove(const std::string& path) override;
    bool makeDirectories(const std::string& path, mode_t mode) override;

private:
    std::function<void(FileWriteStep)> afterStep_;
};

// One shared instance without an observer.
std::shared_ptr<FileAccess> systemFileAccess();

}  // namespace corvane
