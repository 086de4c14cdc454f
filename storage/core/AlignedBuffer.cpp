/*
 * Allocates aligned blocks with posix_memalign and releases them with free. The constructor checks
 * its arguments and rounds the alignment before allocating, and sets the members only once it has
 * a block. Moving hands the pointer over and empties the source, so each block has one owner and
 * is freed once.
 */
#include "storage/core/AlignedBuffer.hpp"

#include <bit>
#include <cstdlib>
#include <utility>

#include <unistd.h>

#include "storage/core/StorageCoreError.hpp"

namespace corvane {

namespace {
// The largest power of two a signed 64-bit integer holds; rounding up anything above it would give
// 2^63, which does not fit.
constexpr std::int64_t largestAlignment = std::int64_t{1} << 62;
}

std::int64_t systemPageSize() {
    // Queried once, on first use, with thread-safe initialisation; 4096 stands in if sysconf gives
    // no positive value.
    static const std::int64_t size = [] {
        const long value = ::sysconf(_SC_PAGESIZE);
        return value > 0 ? static_cast<std::int64_t>(value) : std::int64_t{4096};
    }();
    return size;
}

// posix_memalign needs a power of two that is a multiple of the pointer size. Zero and negative
// requests become 8, 100 becomes 128, and 4096 stays.
std::int64_t AlignedBuffer::effectiveAlignment(std::int64_t alignment) {
    const std::int64_t atLeast8 = alignment > 8 ? alignment : 8;
    return static_cast<std::int64_t>(std::bit_ceil(static_cast<std::uint64_t>(atLeast8)));
}

AlignedBuffer::AlignedBuffer(std::int64_t count, std::int64_t alignment) {
    if (count < 1) {
        throw StorageCoreError::invalidArgument("aligned buffer count must be at least 1, got " +
                                                std::to_string(count));
    }
    if (alignment > largestAlignment) {
        throw StorageCoreError::invalidArgument("aligned buffer alignment " + std::to_string(alignment) +
                                                " exceeds 2^62");
    }
    const std::int64_t used = effectiveAlignment(alignment);
    void* memory = nullptr;
    // The error comes back as the return value, not through errno.
    const int code = ::posix_memalign(&memory, static_cast<std::size_t>(used), static_cast<std::size_t>(count));
    if (code != 0 || memory == nullptr) {
        if (code == 0) std::free(memory);
        throw StorageCoreError::posix("posix_memalign(" + std::to_string(count) + " bytes)", "", code);
    }
    pointer_ = static_cast<std::byte*>(memory);
    count_ = count;
    alignment_ = used;
}

AlignedBuffer::~AlignedBuffer() { std::free(pointer_); }

AlignedBuffer::AlignedBuffer(AlignedBuffer&& other) noexcept
    : pointer_(std::exchange(other.pointer_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      alignment_(std::exchange(other.alignment_, 0)) {}

AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& other) noexcept {
    // Without this test a self-move would free the block it is about to keep.
    if (this != &other) {
        std::free(pointer_);
        pointer_ = std::exchange(other.pointer_, nullptr);
        count_ = std::exchange(other.count_, 0);
        alignment_ = std::exchange(other.alignment_, 0);
    }
    return *this;
}

}  // namespace corvane
