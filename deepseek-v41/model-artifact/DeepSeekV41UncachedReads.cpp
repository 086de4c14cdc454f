/*
 * Serves each read by looking up the descriptor's twin, choosing between a bounce buffer and the
 * twin's own read, and adding the outcome to the route counters. One mutex guards the twins, the
 * spare buffers and the counters. It is held only for bookkeeping, not during a transfer, so reads
 * on several threads can overlap.
 */
#include "deepseek-v41/model-artifact/DeepSeekV41UncachedReads.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace corvane {

namespace {

// Bounce buffers kept between reads: about one per reader thread of a pool.
constexpr std::size_t keptBounceBuffers = 8;

}  // namespace

// Returns null when the descriptor cannot be examined, which `read` reports as EBADF. The `fstat`
// runs on every call, since the number alone does not prove which file it names.
std::shared_ptr<UncachedFile> DeepSeekV41UncachedReads::twinOf(int descriptor) {
    struct stat facts {};
    if (::fstat(descriptor, &facts) != 0) return nullptr;
    {
        const std::lock_guard guard(lock_);
        const auto found = twins_.find(descriptor);
        if (found != twins_.end() && found->second.device == facts.st_dev && found->second.inode == facts.st_ino) {
            return found->second.file;
        }
    }
    // Opened outside the lock; a second reader that raced here keeps whichever twin was stored last.
    auto file = std::make_shared<UncachedFile>(UncachedFile::overDescriptor(descriptor));
    const std::lock_guard guard(lock_);
    // Replaces a stale entry for a reused number. Readers still holding the old twin keep it alive
    // through their shared pointer until they finish.
    twins_[descriptor] = Twin{facts.st_dev, facts.st_ino, file};
    return file;
}

std::unique_ptr<AlignedBuffer> DeepSeekV41UncachedReads::takeBounce(std::size_t bytes, std::size_t alignment) {
    {
        const std::lock_guard guard(lock_);
        // First fit, not best fit: a small request may take a large buffer. Taking it out of the
        // list gives the caller sole ownership until `returnBounce`.
        for (auto it = bounces_.begin(); it != bounces_.end(); ++it) {
            const auto address = reinterpret_cast<std::uintptr_t>((*it)->pointer());
            if (static_cast<std::size_t>((*it)->count()) >= bytes && address % alignment == 0) {
                std::unique_ptr<AlignedBuffer> buffer = std::move(*it);
                bounces_.erase(it);
                return buffer;
            }
        }
    }
    return std::make_unique<AlignedBuffer>(static_cast<std::int64_t>(bytes),
                                           static_cast<std::int64_t>(std::max<std::size_t>(alignment, 4096)));
}

void DeepSeekV41UncachedReads::returnBounce(std::unique_ptr<AlignedBuffer> buffer) {
    // Declared before the guard so that it is destroyed after the unlock, which keeps the freeing
    // of a surplus buffer outside the lock.
    std::unique_ptr<AlignedBuffer> dropped;
    const std::lock_guard guard(lock_);
    if (bounces_.size() < keptBounceBuffers) {
        bounces_.push_back(std::move(buffer));
    } else {
        dropped = std::move(buffer);
    }
}

void DeepSeekV41UncachedReads::count(bool direct, std::size_t bytes) {
    UncachedReadRoutes one;
    if (direct) {
        one.directReadCount = 1;
        one.directBytes = bytes;
    } else {
        one.cacheDroppedReadCount = 1;
        one.cacheDroppedBytes = bytes;
    }
    const std::lock_guard guard(lock_);
    addUncachedRoutes(routes_, one);
}

ssize_t DeepSeekV41UncachedReads::read(int descriptor, void* destination, std::size_t length, off_t offset,
                                       bool* direct) {
    // Checked before the cast below, which would turn a negative offset into a huge position.
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    std::shared_ptr<UncachedFile> file;
    // Exceptions become errno values here, to keep the pread-style contract.
    try {
        file = twinOf(descriptor);
    } catch (const std::exception&) {
        file = nullptr;
    }
    if (!file) {
        errno = EBADF;
        return -1;
    }
    const auto start = static_cast<std::uint64_t>(offset);
    const DirectIOAlignment alignment = file->alignment();
    // Both ends of the range must fall on the alignment: at 512, offset 4096 with length 1024
    // qualifies, length 1000 does not. `supported()` is tested before the remainders are taken.
    const bool rangeAligned = file->hasDirectTwin() && alignment.supported() && length > 0 &&
                              start % alignment.offset == 0 && length % alignment.offset == 0;
    PositionalTransfer transfer;
    bool bypassed = false;
    if (rangeAligned && !file->servesDirect(destination, length, start)) {
        std::unique_ptr<AlignedBuffer> bounce;
        try {
            bounce = takeBounce(length, alignment.memory);
        } catch (const std::exception&) {
            errno = ENOMEM;
            return -1;
        }
        transfer = preadFull(file->directDescriptor(), bounce->pointer(), length, start);
        // Copies only what arrived, as a read reaching the end of the file may be short. The
        // buffer goes back to the list even when the transfer failed.
        if (transfer.bytes > 0) std::memcpy(destination, bounce->pointer(), transfer.bytes);
        returnBounce(std::move(bounce));
        bypassed = true;
    } else {
        const UncachedTransfer done = file->read(destination, length, start);
        transfer = done.transfer;
        bypassed = done.route == UncachedRoute::direct;
    }
    // Bytes that arrived take precedence over an error: the caller gets a short count. Only this
    // branch updates the counters and writes `direct`.
    if (transfer.bytes > 0) {
        count(bypassed, transfer.bytes);
        if (direct != nullptr) *direct = bypassed;
        return static_cast<ssize_t>(transfer.bytes);
    }
    if (transfer.errorNumber != 0) {
        errno = transfer.errorNumber;
        return -1;
    }
    // No bytes and no error: end of file, or a zero-length request.
    return 0;
}

UncachedReadRoutes DeepSeekV41UncachedReads::routes() const {
    const std::lock_guard guard(lock_);
    return routes_;
}

// The contents are swapped into locals declared before the guard, so files close and buffers are
// freed after the unlock. A read in progress keeps its own twin, and the route counters are not
// reset.
void DeepSeekV41UncachedReads::clear() {
    std::map<int, Twin> twins;
    std::vector<std::unique_ptr<AlignedBuffer>> bounces;
    const std::lock_guard guard(lock_);
    twins.swap(twins_);
    bounces.swap(bounces_);
}

}  // namespace corvane
