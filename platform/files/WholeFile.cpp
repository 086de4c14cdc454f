/*
 * Loads a regular file into a string under a byte cap, and says in words why a path is not a
 * regular file. Reading by path opens a descriptor, held by an owner that closes it on return or
 * throw, and hands it to the descriptor reader. Type and size are checked with fstat on the open
 * file, so a path replaced after the open cannot swap in an unchecked file.
 */
#include "platform/files/WholeFile.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/EntryKind.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/PositionalIO.hpp"

namespace corvane {

namespace {

// Copying is deleted because two owners would close the same number twice, and the second close
// could hit an unrelated file opened since. A negative number, from a failed open, is not closed.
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

std::string fileTypeText(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

[[noreturn]] void refuseSize(const std::string& path, const FileReadCap& cap) {
    throw FileError::named(
        FileError::Kind::tooLarge, path,
        std::string("a ") + cap.kind + " may hold at most " + std::to_string(cap.maximumBytes) + " bytes");
}

}  // namespace

// lstat examines a link itself, so even a link to a regular file yields a reason; nullopt means a
// regular file.
std::optional<std::string> notARegularFileReason(const std::string& path) {
    struct stat facts {};
    if (::lstat(path.c_str(), &facts) != 0) {
        if (errno == ENOENT) return "is missing";
        return "cannot be examined: " + systemErrorText(errno);
    }
    if (S_ISREG(facts.st_mode)) return std::nullopt;
    if (S_ISLNK(facts.st_mode)) return "is a symbolic link";
    const std::string type = fileTypeText(facts.st_mode);
    // The fallback text already says "not a regular file" and gets no second ending; a folder
    // gives "is a folder, not a regular file".
    return type.starts_with("not ") ? "is " + type : "is " + type + ", not a regular file";
}

std::string readWholeDescriptor(int descriptor, const std::string& path, const FileReadCap& cap) {
    struct stat facts {};
    if (::fstat(descriptor, &facts) != 0) throw FileError::fromErrno("fstat", path, errno);
    if (!S_ISREG(facts.st_mode)) {
        throw FileError::named(
            FileError::Kind::notARegularFile, path,
            std::string("a ") + cap.kind + " must be a regular file, this is " + fileTypeText(facts.st_mode));
    }
    if (facts.st_size < 0 || static_cast<std::uint64_t>(facts.st_size) > cap.maximumBytes) refuseSize(path, cap);

    // The size is a hint: the file is read until a read returns nothing, so a file that grows or
    // shrinks while it is read yields what it held, and one that grows past the cap is refused
    // once one byte beyond the cap has been seen.
    const std::uint64_t readLimit = cap.maximumBytes + 1;  // a cap of 2^64 - 1 is not a real cap
    std::string bytes;
    // One byte more than the reported size lets an unchanged file finish in one pass: 10 bytes
    // fill 10 of 11, and the short fill shows the end.
    bytes.resize(
        static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(facts.st_size) + 1, readLimit)));
    std::size_t filled = 0;
    for (;;) {
        const PositionalTransfer transfer = preadFull(descriptor, bytes.data() + filled, bytes.size() - filled, filled);
        filled += transfer.bytes;
        if (transfer.errorNumber != 0) throw FileError::fromErrno("read", path, transfer.errorNumber);
        if (filled > cap.maximumBytes) refuseSize(path, cap);
        if (filled < bytes.size()) break;  // end of file
        // A full buffer does not show the end, so it doubles, up to one byte past the cap. With a
        // cap of 16, 11 becomes 17 rather than 22; filling all 17 is refused above, so no pass
        // repeats without growth.
        const std::uint64_t grown = std::min<std::uint64_t>(static_cast<std::uint64_t>(bytes.size()) * 2, readLimit);
        bytes.resize(static_cast<std::size_t>(grown));
    }
    bytes.resize(filled);
    return bytes;
}

std::string readWholeFile(const std::string& path, const FileReadCap& cap, FinalLink link) {
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (link == FinalLink::refuse) flags |= O_NOFOLLOW;
    Descriptor fd(openRetrying(path.c_str(), flags));
    if (fd.get() < 0) {
        // Saved first, because the lstat below may overwrite errno.
        const int error = errno;
        // ELOOP also comes from too many links among the parent folders, so lstat confirms that
        // the last component is itself a link.
        if (error == ELOOP && link == FinalLink::refuse) {
            struct stat facts {};
            if (::lstat(path.c_str(), &facts) == 0 && S_ISLNK(facts.st_mode)) {
                throw FileError::named(FileError::Kind::symbolicLink, path,
                                       std::string("a ") + cap.kind + " is read only from the file itself");
            }
        }
        throw FileError::fromErrno("open", path, error);
    }
    return readWholeDescriptor(fd.get(), path, cap);
}

}  // namespace corvane
