/*
 * Keeps a hash context in step with a growing part file. advance reads the bytes not yet hashed
 * and stores the file's identity; checkUnchanged and finish compare that stored identity with the
 * current one. restart resets context, count and identity together, so they describe the same
 * prefix of the file. Call checkUnchanged before writing more bytes and advance after: the write
 * itself changes the identity, and a later check would force a restart.
 */
#include "downloads/transfer/RunningDigest.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/errors/CancellationError.hpp"
#include "platform/files/FileError.hpp"
#include "verification/filesystem/FilesystemProbes.hpp"

namespace corvane {

RunningDigest::RunningDigest(DigestAlgorithm algorithm, std::uint64_t sizeBytes)
    : algorithm_(algorithm), sizeBytes_(sizeBytes), context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!context_) throw std::bad_alloc();
    restart();
}

void RunningDigest::restart() {
    const EVP_MD* md = algorithm_ == DigestAlgorithm::gitBlobSHA1 ? EVP_sha1() : EVP_sha256();
    if (EVP_DigestInit_ex(context_.get(), md, nullptr) != 1) throw std::runtime_error("digest initialisation failed");
    // Git hashes a blob with a header in front: for 5 bytes it is "blob 5" and one zero byte. The
    // header is not counted in digested_, which therefore doubles as the next file offset.
    if (algorithm_ == DigestAlgorithm::gitBlobSHA1) {
        const std::string header = "blob " + std::to_string(sizeBytes_) + std::string(1, '\0');
        EVP_DigestUpdate(context_.get(), header.data(), header.size());
    }
    digested_ = 0;
    left_.reset();
}

void RunningDigest::checkUnchanged(const ArtifactFilesystemIdentity& current) {
    // With nothing hashed there is nothing to lose. Bytes without a stored identity come from a
    // first advance that threw midway, and they are dropped.
    if (digested_ > 0 && (!left_ || !(*left_ == current))) restart();
}

void RunningDigest::advance(int descriptor, const std::string& path, const CancellationTest& isCancelled) {
    const ArtifactFilesystemIdentity before = filesystemIdentity(descriptor, path, false);
    // Shorter than what was added, or longer than planned: those bytes cannot be the file's.
    if (before.sizeBytes < digested_ || before.sizeBytes > sizeBytes_) restart();
    std::vector<unsigned char> buffer(FileDigestComputer::readChunkBytes);
    while (digested_ < before.sizeBytes) {
        if (isCancelled && isCancelled()) throw CancellationError();
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), before.sizeBytes - digested_));
        // The explicit offset leaves the descriptor's own position alone.
        const ssize_t count = ::pread(descriptor, buffer.data(), want, static_cast<off_t>(digested_));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw FileError::fromErrno("pread", path, errno);
        // The file became shorter after its size was taken. End of file sets no errno, so EIO is
        // supplied.
        if (count == 0) throw FileError::fromErrno("pread", path, EIO);
        EVP_DigestUpdate(context_.get(), buffer.data(), static_cast<std::size_t>(count));
        digested_ += static_cast<std::uint64_t>(count);
    }
    const ArtifactFilesystemIdentity after = filesystemIdentity(descriptor, path, false);
    // Written to while it was read: nothing added here can be trusted.
    if (!(after == before)) {
        restart();
        return;
    }
    left_ = after;
}

std::optional<std::string> RunningDigest::finish(const ArtifactFilesystemIdentity& current) {
    // An empty file also needs one advance, since the identity is set only there.
    if (digested_ != sizeBytes_ || !left_ || !(*left_ == current)) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) return std::nullopt;
    // A finalised context takes no more data. After this a second finish returns nothing until the
    // file has been read again.
    restart();
    return lowercaseHexText(std::span<const unsigned char>(digest, length));
}

}  // namespace corvane
