#include "model-weights/ModelFileAccess.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <string>

#include "platform/files/PositionalIO.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {

namespace {

// What an object that is not a regular file is.
std::string notRegularWords(mode_t mode) {
    if (S_ISFIFO(mode)) return "is a FIFO, not a regular file";
    if (S_ISDIR(mode)) return "is a folder, not a regular file";
    return "is a device or socket, not a regular file";
}

int openRegularWeightFile(const std::string& path) {
    // Opened without blocking, so that a FIFO with no writer cannot stall the open, and without
    // following a final link, so that a weight file never leads out of its folder.
    const int descriptor = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (descriptor < 0) {
        const int error = errno;
        if (error == ELOOP) {
            throw StorageCoreError::invalidArgument("'" + path +
                                                    "' is a symbolic link, which a weight file may not be");
        }
        throw StorageCoreError::posix("open", path, error);
    }
    struct stat facts {};
    if (::fstat(descriptor, &facts) != 0) {
        const int error = errno;
        ::close(descriptor);
        throw StorageCoreError::posix("fstat", path, error);
    }
    if (!S_ISREG(facts.st_mode)) {
        ::close(descriptor);
        throw StorageCoreError::invalidArgument("'" + path + "' " + notRegularWords(facts.st_mode));
    }
    // Reads block again: io_uring would otherwise answer EAGAIN for pages not yet cached.
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(descriptor);
        throw StorageCoreError::posix("fcntl", path, error);
    }
    return descriptor;
}

}  // namespace

ModelFileAccess ModelFileAccess::defaultAccess() {
    return ModelFileAccess{IdentityAssurance::pathReopen, openRegularWeightFile};
}

}  // namespace corvane
