#include "platform/files/KernelTextFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace corvane {

KernelTextFile::KernelTextFile(std::string path)
    : path_(std::move(path)), fd_(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)) {}

KernelTextFile::KernelTextFile(KernelTextFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

KernelTextFile& KernelTextFile::operator=(KernelTextFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

KernelTextFile::~KernelTextFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> KernelTextFile::read() const {
    if (fd_ < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        // The kernel renders the text again for a read at offset 0.
        const ssize_t got = ::pread(fd_, buffer, sizeof buffer, offset);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
            offset += got;
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            return std::nullopt;
        }
    }
    // A removed control group fails its reads; a removed or replaced ordinary file (a prepared
    // tree) still reads its old text, but is no longer linked.
    struct stat facts {};
    if (::fstat(fd_, &facts) != 0 || facts.st_nlink == 0) return std::nullopt;
    return text;
}

std::optional<std::string> KernelTextFile::readReopening() {
    if (fd_ < 0) return std::nullopt;
    if (auto text = read()) return text;
    *this = KernelTextFile(path_);
    return read();
}

}  // namespace corvane
