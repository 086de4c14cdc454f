// How a model loader opens weight files: what the access asserts about the files' identity and
// the opener that turns a path into an open read-only descriptor. A loader stores the access it is
// given in every container and stream it builds, so later opens of those files go the same way.
#pragma once

#include <functional>
#include <string>

namespace corvane {

struct ModelFileAccess {
    enum class IdentityAssurance {
        // Each open resolves the path again.
        pathReopen,
        // Opens go through a verified root whose files are rechecked by descriptor.
        rootedDescriptorIdentity,
    };

    // Opens one file read-only and hands the descriptor to the caller, who closes it. May throw;
    // loaders pass its errors on unchanged. Called from whichever thread opens a file.
    using Opener = std::function<int(const std::string& path)>;

    IdentityAssurance identityAssurance = IdentityAssurance::pathReopen;
    Opener opener;

    // pathReopen, opening regular files only: O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, with
    // O_NONBLOCK for the open itself (cleared before the descriptor is returned). A failed open
    // throws StorageCoreError (posix, "open", the path, errno); a final symbolic link throws
    // invalidArgument "'<path>' is a symbolic link, which a weight file may not be", and a FIFO,
    // folder, device or socket invalidArgument "'<path>' is a FIFO, not a regular file" (or the
    // kind it is), nothing left open.
    static ModelFileAccess defaultAccess();

    // One call of the opener; the access adds no retry, caching or checking.
    int open(const std::string& path) const { return opener(path); }
};

}  // namespace corvane
