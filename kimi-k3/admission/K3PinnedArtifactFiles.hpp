// The files of a K3 artifact folder as they stood when a chat began, and the one way its runs open
// them: below the folder's descriptor without following a link, regular files only (a FIFO or a
// device opens without blocking and is refused), each compared with the identity (device, inode,
// size, modification and status-change times) recorded when the folder was pinned. A file
// replaced, renamed over, written, truncated, deleted or made unreadable since is refused in words
// naming it, before any of its bytes are read; and a file a run holds open is rechecked against the
// same identity (its descriptor and its path) at the first read of every pass.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hub/verification-report/ArtifactVerifiedFile.hpp"
#include "model-weights/ModelFileAccess.hpp"
#include "verification/filesystem/OwnedDescriptor.hpp"

namespace corvane {

class K3PinnedArtifactFiles : public std::enable_shared_from_this<K3PinnedArtifactFiles> {
public:
    // Records every regular file a run reads below `root` (standardised; a link as the folder
    // itself is refused): "config.json", "global/" and the "layerNN/" folders, as the rooted
    // mirror takes them. Links, FIFOs, devices and sockets are not recorded, so no run opens them.
    // Throws RunError artifactNotReady naming the folder or the file that cannot be pinned (a file
    // with more than one hard link, one that cannot be opened or examined).
    static std::shared_ptr<const K3PinnedArtifactFiles> pin(const std::string& root);

    // A new read-only descriptor (blocking reads) of the pinned file at `path` (an absolute path
    // below the folder, or one relative to it), owned by the caller. Throws RunError
    // artifactNotReady naming the file when it is not among the pinned files, is missing, is a
    // link, a FIFO, a device or a folder, cannot be opened, or is not the pinned file.
    int open(const std::string& path) const;

    // Opens and checks every pinned file as `open` does (closing each again): the first one that
    // fails throws. Reads no byte of any file.
    void requireAllCurrent() const;

    // Checks that `descriptor`, opened by `open` for `path`, still holds the pinned file and that
    // the file still stands at its path: one fstat of the descriptor and one fstatat of the path
    // below the folder. Throws RunError artifactNotReady naming the file, in `open`'s words, when
    // it was deleted, renamed over, truncated, written or had its mode changed since it was pinned.
    void recheck(const std::string& path, int descriptor) const;

    // The access every weight file of a run over this folder opens through (`open`), with
    // `recheck` as its recheck. Labelled pathReopen: the pin proves which file is read, not its
    // content, which the artifact's own digests check.
    ModelFileAccess fileAccess() const;

    const std::string& root() const noexcept { return root_; }
    // The pinned files' paths relative to the folder, in ascending byte order.
    std::vector<std::string> paths() const;

private:
    K3PinnedArtifactFiles() = default;

    // The path relative to the folder, or an artifactNotReady refusal for one outside it.
    std::string relativePathOf(const std::string& path) const;

    std::string root_;
    OwnedDescriptor rootDescriptor_;
    std::map<std::string, ArtifactFilesystemIdentity> files_;
};

}  // namespace corvane
