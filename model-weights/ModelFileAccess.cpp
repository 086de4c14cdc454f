#include "model-weights/ModelFileAccess.hpp"

#include <fcntl.h>
#include <cerrno>

#include "platform/files/PositionalIO.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {

ModelFileAccess ModelFileAccess::defaultAccess() {
    return ModelFileAccess{IdentityAssurance::pathReopen, [](const std::string& path) {
                               const int descriptor = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
                               if (descriptor < 0) throw StorageCoreError::posix("open", path, errno);
                               return descriptor;
                           }};
}

}  // namespace corvane
