// Opening an n-gram table file.
#include "qwen4/ngram/Qwen4NGramTable.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "platform/files/PositionalIO.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {
namespace {

// Opens a table file, reads its layout and ties the descriptor to the object's life. The
// destructor does not run when construction throws, so the layout step closes the descriptor
// itself on failure.
int openTable(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO.
    const int descriptor = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) throw StorageCoreError::posix("open", path, errno);
    return descriptor;
}

EngramRowPageContainer::AffineLayout layoutClosingOnFailure(int descriptor, const std::string& path) {
    try {
        return EngramRowPageContainer::readAffineLayout(descriptor, path);
    } catch (...) {
        ::close(descriptor);
        throw;
    }
}

}  // namespace

// The layout is read with path_, because path has already been moved from; this relies on path_
// being declared before layout_.
Qwen4NGramTable::Qwen4NGramTable(int descriptor, std::string path)
    : path_(std::move(path)), layout_(layoutClosingOnFailure(descriptor, path_)), descriptor_(descriptor) {}

Qwen4NGramTable::Qwen4NGramTable(const std::string& path) : Qwen4NGramTable(openTable(path), path) {}

Qwen4NGramTable::~Qwen4NGramTable() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

}  // namespace corvane
