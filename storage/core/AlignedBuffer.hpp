// Owned, aligned, uninitialised host memory: one block from posix_memalign with a single owner, so
// that uncached reads can target it directly and the tensor library can wrap it without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane {

// The platform's page size (sysconf(_SC_PAGESIZE)); the default alignment of an AlignedBuffer.
std::int64_t systemPageSize();

class AlignedBuffer {
public:
    // Allocates `count` bytes (at least 1) aligned to `alignment`, raised to at least 8 and to the
    // next power of two. Throws StorageCoreError: invalidArgument for a count below 1 or an alignment
    // above 2^62, posix when the allocation fails. The bytes are not cleared.
    explicit AlignedBuffer(std::int64_t count, std::int64_t alignment = systemPageSize());
    ~AlignedBuffer();

    AlignedBuffer(AlignedBuffer&& other) noexcept;
    AlignedBuffer& operator=(AlignedBuffer&& other) noexcept;
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;

    std::byte* pointer() const noexcept { return pointer_; }
    std::int64_t count() const noexcept { return count_; }
    std::int64_t alignment() const noexcept { return alignment_; }
    std::span<std::byte> bytes() const noexcept { return {pointer_, static_cast<std::size_t>(count_)}; }

    // The alignment a request of `alignment` is served with.
    static std::int64_t effectiveAlignment(std::int64_t alignment);

private:
    std::byte* pointer_ = nullptr;
    std::int64_t count_ = 0;
    std::int64_t alignment_ = 0;
};

}  // namespace corvane
