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

    // Checks that a descriptor the opener handed out for `path` still holds the file it opened
    // (throws naming the file when not). A loader registering the descriptor with a read pipeline
    // gives it there as the file's check (checkOf), so a file swapped, truncated or removed while
    // open is refused at its next pass's first read. Absent: nothing is rechecked.
    using Recheck = std::function<void(const std::string& path, int descriptor)>;

    IdentityAssurance identityAssurance = IdentityAssurance::pathReopen;
    Opener opener;
    Recheck recheck = {};

    // pathReopen, opening with O_RDONLY | O_CLOEXEC, and O_NONBLOCK for the open itself (kept
    // only when the path is not a regular file); a failed open throws StorageCoreError (posix,
    // "open", the path, errno).
    static ModelFileAccess defaultAccess();

    // One call of the opener; the access adds no retry, caching or checking.
    int open(const std::string& path) const { return opener(path); }
    // open() when the access has an opener, else the default access's.
    int openOrDefault(const std::string& path) const { return opener ? opener(path) : defaultAccess().open(path); }
    // The recheck of `path` as a check of one descriptor; empty without a recheck.
    std::function<void(int descriptor)> checkOf(const std::string& path) const {
        if (!recheck) return {};
        return [check = recheck, path](int descriptor) { check(path, descriptor); };
    }
};

}  // namespace corvane
