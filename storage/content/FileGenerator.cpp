/*
 * Creates a file of seeded content by refilling one buffer and writing it at ascending offsets.
 * The request is validated before the file is opened, so a rejected request does not truncate an
 * existing file. The file offset is also the content offset, which makes the bytes independent of
 * the chunk size. The measured time runs from before the first fill until fsync has returned, and
 * the explicit close comes last so that its error can still be reported.
 */
#include "storage/content/FileGenerator.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "platform/files/PositionalIO.hpp"
#include "storage/content/DeterministicContent.hpp"
#include "storage/core/AlignedBuffer.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {

void FileGenerationRequest::validate() const {
    if (path.empty()) throw StorageCoreError::invalidArgument("--path is required");
    if (sizeBytes == 0) throw StorageCoreError::invalidArgument("--size must be greater than zero");
    if (chunkBytes < 1) throw StorageCoreError::invalidArgument("--chunk must be greater than zero");
    // The limit itself is allowed: exactly 1 GiB passes, one byte more throws.
    if (chunkBytes > FileGenerator::maximumChunkBytes) {
        throw StorageCoreError::invalidArgument(
            "--chunk of " + ByteSize::format(static_cast<std::uint64_t>(chunkBytes)) + " exceeds the " +
            ByteSize::format(static_cast<std::uint64_t>(FileGenerator::maximumChunkBytes)) + " limit");
    }
}

namespace {

// Closes the descriptor on every way out; a failing close is reported only on the normal path.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    // A descriptor of -1 means already closed, so the destructor acts only when an exception or
    // early return skipped close().
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // The member is cleared before the call, so even after a failed close the destructor does not
    // close the same number again, which might by then belong to another open file.
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

}  // namespace

FileGenerationResult FileGenerator::generate(const FileGenerationRequest& request, const Progress& progress) {
    request.validate();

    // Existing content is gone from here on, even if a later step fails. The process umask can
    // narrow the 0644 mode.
    const int fd = openRetrying(request.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw StorageCoreError::posix("open", request.path, errno);
    Descriptor file(fd);

    // Chunks that meet the direct-I/O alignment bypass the page cache; the rest are written
    // normally and their pages dropped afterwards.
    const UncachedFile uncached = UncachedFile::overDescriptor(file.get(), request.path);
    // A small file gets a buffer of just its own size. Validation has made both values positive,
    // so the cast is exact and the buffer count is at least 1. For 10 MiB with 4 MiB chunks the
    // writes are 4, 4 and 2 MiB.
    const std::uint64_t chunk = std::min(request.sizeBytes, static_cast<std::uint64_t>(request.chunkBytes));
    const AlignedBuffer buffer(static_cast<std::int64_t>(chunk), systemPageSize());

    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    std::uint64_t written = 0;
    while (written < request.sizeBytes) {
        const std::uint64_t length = std::min(request.sizeBytes - written, chunk);
        DeterministicContent::fill(buffer.pointer(), static_cast<std::size_t>(length), request.seed, written);
        const UncachedTransfer done = uncached.write(buffer.pointer(), static_cast<std::size_t>(length), written);
        if (done.transfer.errorNumber != 0)
            throw StorageCoreError::posix("pwrite", request.path, done.transfer.errorNumber);
        // Reached only without an error number; the reported offset is the first byte that was not
        // written.
        if (done.transfer.bytes < length) {
            throw StorageCoreError::shortTransfer("pwrite", request.path, written + done.transfer.bytes,
                                                  static_cast<std::int64_t>(length - done.transfer.bytes), 0);
        }
        written += length;
        // An empty function is skipped; an exception thrown by the callback ends the generation,
        // and Descriptor closes the file.
        if (progress) progress(written, request.sizeBytes);
    }
    // Without this the write errors of cached pages could go unnoticed and the elapsed time would
    // leave out the flush.
    if (::fsync(file.get()) != 0) throw StorageCoreError::posix("fsync", request.path, errno);
    const std::uint64_t end = MonotonicClock::nowNanoseconds();

    FileGenerationResult result;
    result.path = request.path;
    result.sizeBytes = written;
    result.seed = request.seed;
    result.chunkBytes = static_cast<std::int64_t>(chunk);
    result.elapsedSeconds = MonotonicClock::secondsBetween(start, end);
    result.writeRoutes = uncached.counts();
    // EINTR is not treated as a failure: the data is already flushed, and a second close could hit
    // a reused descriptor.
    if (file.close() != 0 && errno != EINTR) throw StorageCoreError::posix("close", request.path, errno);
    return result;
}

}  // namespace corvane
