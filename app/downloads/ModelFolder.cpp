/*
 * Walks an absolute path from the root one component at a time, creating what is absent and
 * opening each folder relative to the descriptor of its parent. Holding the parent open means a
 * later rename of it cannot divert the next step. A failure ends the walk with the system's error
 * text, and folders already made stay in place.
 */
#include "app/downloads/ModelFolder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/paths/PathNormaliser.hpp"

namespace corvane {
namespace {

// Sole owner of one descriptor, with a negative value meaning none; moving resets the source to -1
// so that it is closed once.
class FolderDescriptor {
public:
    explicit FolderDescriptor(int fd) : fd_(fd) {}
    FolderDescriptor(FolderDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FolderDescriptor& operator=(FolderDescriptor&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    ~FolderDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// Retries when a signal interrupts the call. On failure errno is left for the caller to read.
int openFolderAt(int parent, const std::string& name, bool followLink) {
    int fd;
    do {
        fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

std::optional<std::string> createModelFolder(const std::string& path) {
    const std::string normalised = normalisePathLexically(path);
    if (normalised.empty() || normalised.front() != '/') return std::string("the path is not absolute");
    std::vector<std::string> pieces;
    // Starts after the leading slash: "/data/models/m" yields data, models and m. The root alone
    // yields no pieces, so the walk is skipped and the call succeeds.
    for (std::size_t start = 1; start < normalised.size();) {
        const std::size_t end = normalised.find('/', start);
        pieces.push_back(normalised.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    FolderDescriptor current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) return std::string(std::strerror(errno));
    // Folders that already lead to the chosen one are the user's (a link there is followed); a
    // folder made here, and the model folder itself, is opened without following a link.
    bool created = false;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const bool last = i + 1 == pieces.size();
        if (::mkdirat(current.get(), pieces[i].c_str(), 0755) == 0) {
            // Stays true for the rest of the walk, so links are refused below the first folder
            // made too.
            created = true;
        } else if (errno != EEXIST) {
            // An existing entry may be a file or a link; the open below decides whether it is
            // acceptable.
            return std::string(std::strerror(errno));
        }
        FolderDescriptor next(openFolderAt(current.get(), pieces[i], !created && !last));
        if (next.get() < 0) return std::string(std::strerror(errno));
        // Closes the parent, which is no longer needed once the child is open.
        current = std::move(next);
    }
    return std::nullopt;
}

}  // namespace corvane
