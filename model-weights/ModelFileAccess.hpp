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

    // pathReopen, opening with O_RDONLY | O_CLOEXEC, and O_NONBLOCK for the open itself (kept
    // only when the path is not a regular file); a failed open throws StorageCoreError (posix,
    // "open", the path, errno).
    static ModelFileAccess defaultAccess();

    // One call of the opener; the access adds no retry, caching or checking.
    int open(const std::string& path) const { return opener(path); }
};

}  // namespace corvane
