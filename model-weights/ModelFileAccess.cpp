#include "model-weights/ModelFileAccess.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>

#include "platform/files/PositionalIO.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {

ModelFileAccess ModelFileAccess::defaultAccess() {
    return ModelFileAccess{IdentityAssurance::pathReopen, [](const std::string& path) {
                               // Opened without blocking, so a FIFO with no writer cannot stall the open;
                               // a regular file goes back to blocking reads (io_uring would otherwise
                               // answer EAGAIN for pages not yet cached), anything else keeps it and
                               // is refused by whoever checks the file's type.
                               const int descriptor = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
                               if (descriptor < 0) throw StorageCoreError::posix("open", path, errno);
                               struct stat facts {};
                               if (::fstat(descriptor, &facts) == 0 && S_ISREG(facts.st_mode)) {
                                   const int flags = ::fcntl(descriptor, F_GETFL);
                                   if (flags >= 0) ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
                               }
                               return descriptor;
                           }};
}

}  // namespace corvane
