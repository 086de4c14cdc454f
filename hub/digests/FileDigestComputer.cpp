/*
 * Computes SHA-256 and git blob SHA-1 digests as lower-case hex. Each entry point sets up one
 * Hasher, feeds it and finishes it once; buffers go in with a single update, while file content
 * passes through streamDescriptor. The blob form hashes a header holding the content length first,
 * so a file's size has to be known before its content is read. Named files are opened and checked
 * by openRegularFile and then held by a DescriptorCloser, so a failed read or a cancellation still
 * closes them.
 */
#include "hub/digests/FileDigestComputer.hpp"

#include <cerrno>
#include <limits>
#include <memory>
#include <stdexcept>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors/CancellationError.hpp"
#include "platform/files/FileError.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

namespace {

// One message digest context, freed on every exit.
class Hasher {
public:
    // A destructor does not run for an object whose constructor throws, so the context is freed
    // here. EVP_MD_CTX_free accepts null, which lets one branch serve both failures.
    explicit Hasher(const EVP_MD* algorithm) : context_(EVP_MD_CTX_new()) {
        if (context_ == nullptr || EVP_DigestInit_ex(context_, algorithm, nullptr) != 1) {
            EVP_MD_CTX_free(context_);
            throw std::bad_alloc();
        }
    }
    // A copy would share the raw context pointer and free it a second time.
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;
    ~Hasher() { EVP_MD_CTX_free(context_); }

    void update(const void* data, std::size_t length) { EVP_DigestUpdate(context_, data, length); }

    // Ends the digest, so no update may follow. SHA-256 yields 32 bytes and 64 characters, SHA-1
    // yields 20 bytes and 40 characters.
    std::string finishHex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_, digest, &length);
        return lowercaseHexText(std::span<const unsigned char>(digest, length));
    }

private:
    EVP_MD_CTX* context_;
};

void checkCancellation(const CancellationTest& isCancelled) {
    // An empty function means the work cannot be cancelled; calling it would throw
    // std::bad_function_call.
    if (isCancelled && isCancelled()) throw CancellationError();
}

// The zero byte is appended as a one-character string because appending the literal "\0" would add
// nothing. For 11 bytes of content the header is "blob 11" and the zero byte, 8 bytes in all.
std::string blobHeader(std::uint64_t length) { return "blob " + std::to_string(length) + std::string(1, '\0'); }

// Feeds every byte the descriptor yields from offset 0 to end of file.
void streamDescriptor(int descriptor, Hasher& hasher, const CancellationTest& isCancelled, const std::string& path) {
    auto buffer = std::make_unique<unsigned char[]>(FileDigestComputer::readChunkBytes);
    checkCancellation(isCancelled);
    std::int64_t offset = 0;
    for (;;) {
        // pread takes its own offset, so reading starts at the beginning wherever the caller's
        // file position stands, and that position does not move.
        const ssize_t count = ::pread(descriptor, buffer.get(), FileDigestComputer::readChunkBytes, offset);
        if (count > 0) {
            hasher.update(buffer.get(), static_cast<std::size_t>(count));
            const auto next = checkedAdd(offset, static_cast<std::int64_t>(count));
            if (!next) throw FileError::fromErrno("pread", path, EOVERFLOW);
            offset = *next;
        } else if (count == 0) {
            return;
        } else if (errno != EINTR) {
            // An interrupted read does not end up here: it falls through to the cancellation check
            // and is then repeated at the same offset.
            throw FileError::fromErrno("pread", path, errno);
        }
        checkCancellation(isCancelled);
    }
}

// Closes a descriptor this unit opened, on every exit.
struct DescriptorCloser {
    int descriptor;
    ~DescriptorCloser() { ::close(descriptor); }
};

// Opens the named file and refuses anything but a regular file before reading.
int openRegularFile(const std::string& path) {
    const int descriptor = FileDigestComputer::openForReading(path);
    try {
        (void)FileDigestComputer::regularFileSize(descriptor, path);
        // The file is regular: reads need no non-blocking mode.
        const int flags = ::fcntl(descriptor, F_GETFL);
        // Clears just the non-blocking flag and keeps the others. A failure of either fcntl call
        // is ignored.
        if (flags >= 0) ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    } catch (...) {
        ::close(descriptor);
        // No DescriptorCloser owns the descriptor until this function returns, so it is closed by
        // hand before the error goes on.
        throw;
    }
    return descriptor;
}

}  // namespace

std::string lowercaseHexText(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        // The high half of the byte comes first and leading zeros stay: 0x0A becomes "0a".
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
    return out;
}

std::string sha256Hex(std::span<const std::byte> bytes) {
    Hasher hasher(EVP_sha256());
    hasher.update(bytes.data(), bytes.size());
    return hasher.finishHex();
}

std::string sha256Hex(std::string_view bytes) {
    return sha256Hex(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::string gitBlobSHA1Hex(std::span<const std::byte> bytes) {
    Hasher hasher(EVP_sha1());
    const std::string header = blobHeader(bytes.size());
    hasher.update(header.data(), header.size());
    hasher.update(bytes.data(), bytes.size());
    return hasher.finishHex();
}

std::string gitBlobSHA1Hex(std::string_view bytes) {
    return gitBlobSHA1Hex(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

std::string FileDigestComputer::sha256Hex(int descriptor, const CancellationTest& isCancelled) {
    Hasher hasher(EVP_sha256());
    // A bare descriptor has no path, so errors name it by number, as in "fd 7".
    streamDescriptor(descriptor, hasher, isCancelled, "fd " + std::to_string(descriptor));
    return hasher.finishHex();
}

std::string FileDigestComputer::gitBlobSHA1Hex(int descriptor, const CancellationTest& isCancelled) {
    const std::string name = "fd " + std::to_string(descriptor);
    // Also rejects pipes and devices, which have no fixed length to put in the header.
    const std::uint64_t size = regularFileSize(descriptor, name);
    Hasher hasher(EVP_sha1());
    const std::string header = blobHeader(size);
    hasher.update(header.data(), header.size());
    streamDescriptor(descriptor, hasher, isCancelled, name);
    return hasher.finishHex();
}

std::string FileDigestComputer::sha256Hex(const std::string& path, const CancellationTest& isCancelled) {
    DescriptorCloser file{openRegularFile(path)};
    Hasher hasher(EVP_sha256());
    streamDescriptor(file.descriptor, hasher, isCancelled, path);
    return hasher.finishHex();
}

std::string FileDigestComputer::gitBlobSHA1Hex(const std::string& path, const CancellationTest& isCancelled) {
    DescriptorCloser file{openRegularFile(path)};
    // Taken from the open descriptor and not from the path, so the size belongs to the file being
    // hashed even if the name now points to another one.
    const std::uint64_t size = regularFileSize(file.descriptor, path);
    Hasher hasher(EVP_sha1());
    const std::string header = blobHeader(size);
    hasher.update(header.data(), header.size());
    streamDescriptor(file.descriptor, hasher, isCancelled, path);
    return hasher.finishHex();
}

FileDigest FileDigestComputer::digestFile(const std::string& path, DigestAlgorithm algorithm,
                                          const CancellationTest& isCancelled) {
    // The factories keep text as given. The computed hex is already lower-case, so the result
    // equals one built with FileDigest::make.
    if (algorithm == DigestAlgorithm::sha256) return FileDigest::sha256(sha256Hex(path, isCancelled));
    return FileDigest::gitBlobSHA1(gitBlobSHA1Hex(path, isCancelled));
}

std::uint64_t FileDigestComputer::fileSize(const std::string& path) {
    struct stat facts {};
    if (::stat(path.c_str(), &facts) != 0) throw FileError::named(FileError::Kind::noSuchFile, path);
    return facts.st_size < 0 ? 0 : static_cast<std::uint64_t>(facts.st_size);
}

int FileDigestComputer::openForReading(const std::string& path) {
    // open stops at the first zero byte, so a path containing one would name a different, shorter
    // path.
    if (path.empty() || path.find('\0') != std::string::npos) {
        throw FileError::named(FileError::Kind::readUnknown, path);
    }
    int descriptor = -1;
    do {
        descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) throw FileError::fromErrno("open", path, errno);
    return descriptor;
}

std::uint64_t FileDigestComputer::regularFileSize(int descriptor, const std::string& path) {
    struct stat facts {};
    if (::fstat(descriptor, &facts) != 0) throw FileError::fromErrno("fstat", path, errno);
    // A negative size is refused because the cast below would turn it into an enormous length.
    if (!S_ISREG(facts.st_mode) || facts.st_size < 0) throw FileError::fromErrno("regular file", path, EINVAL);
    return static_cast<std::uint64_t>(facts.st_size);
}

}  // namespace corvane
