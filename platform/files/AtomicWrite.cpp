#include "platform/files/AtomicWrite.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/FileError.hpp"
#include "platform/files/PositionalIO.hpp"

namespace corvane {

namespace {

// Owns the temporary file until it has been renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& target) {
        const auto slash = target.find_last_of('/');
        const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
        const std::string pattern = target.substr(0, nameStart) + "." + target.substr(nameStart) + ".tmp-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        fd_ = ::mkostemp(buffer.data(), O_CLOEXEC);
        if (fd_ < 0) throw FileError::fromErrno("mkostemp", target, errno);
        path_.assign(buffer.data());
    }
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!renamed_) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    void closeChecked() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) throw FileError::fromErrno("close", path_, errno);
    }
    void markRenamed() { renamed_ = true; }

private:
    int fd_ = -1;
    std::string path_;
    bool renamed_ = false;
};

}  // namespace

std::string parentFolder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void syncFolder(const std::string& folder) {
    const int fd = openRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw FileError::fromErrno("open", folder, errno);
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    // Some filesystems cannot flush a folder; the rename itself has still happened.
    if (result != 0 && error != EINVAL && error != EROFS) throw FileError::fromErrno("fsync", folder, error);
}

void writeFileAtomically(const std::string& path, std::span<const std::byte> data, mode_t mode) {
    TemporaryFile temporary(path);
    const PositionalTransfer written = pwriteFull(temporary.fd(), data.data(), data.size(), 0);
    if (written.errorNumber != 0) throw FileError::fromErrno("pwrite", temporary.path(), written.errorNumber);
    if (written.bytes != data.size()) throw FileError::fromErrno("pwrite", temporary.path(), EIO);
    if (::fchmod(temporary.fd(), mode) != 0) throw FileError::fromErrno("fchmod", temporary.path(), errno);
    if (::fsync(temporary.fd()) != 0) throw FileError::fromErrno("fsync", temporary.path(), errno);
    temporary.closeChecked();
    if (::rename(temporary.path().c_str(), path.c_str()) != 0) throw FileError::fromErrno("rename", path, errno);
    temporary.markRenamed();
    syncFolder(parentFolder(path));
}

void writeFileAtomically(const std::string& path, std::string_view text, mode_t mode) {
    writeFileAtomically(path, std::as_bytes(std::span<const char>(text.data(), text.size())), mode);
}

}  // namespace corvane
