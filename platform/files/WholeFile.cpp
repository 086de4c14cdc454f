#include "platform/files/WholeFile.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/FileError.hpp"
#include "platform/files/PositionalIO.hpp"

namespace corvane {

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::string readWholeFile(const std::string& path) {
    Descriptor fd(openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw FileError::fromErrno("open", path, errno);
    struct stat facts {};
    if (::fstat(fd.get(), &facts) != 0) throw FileError::fromErrno("fstat", path, errno);

    std::string bytes;
    // The size is a hint: the file is read until a read returns nothing, so a file that grows or
    // shrinks while it is read yields what it held, never stale or missing tail bytes.
    std::size_t capacity = facts.st_size > 0 ? static_cast<std::size_t>(facts.st_size) : 0;
    bytes.resize(capacity + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() > bytes.max_size() / 2) throw FileError::fromErrno("read", path, EFBIG);
            bytes.resize(bytes.size() * 2);
        }
        const PositionalTransfer transfer = preadFull(fd.get(), bytes.data() + filled, bytes.size() - filled, filled);
        filled += transfer.bytes;
        if (transfer.errorNumber != 0) throw FileError::fromErrno("read", path, transfer.errorNumber);
        if (filled < bytes.size()) break;  // end of file
    }
    bytes.resize(filled);
    return bytes;
}

}  // namespace corvane
