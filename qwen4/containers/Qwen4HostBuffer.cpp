// Host buffers, each a mapping of its own.
#include "qwen4/containers/Qwen4HostBuffer.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "qwen4/containers/Qwen4ManifestText.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {

namespace {

// Where a buffer's mapping begins and how long it is, kept just before the buffer.
struct Mapping {
    void* base = nullptr;
    std::size_t length = 0;
};

}  // namespace

// Each buffer is a mapping of its own, so that its pages go back to the system the moment it is
// released: from the heap, a freed read of a few megabytes stays resident in the arena that served
// it, and a run's footprint drifts far above the reads it holds.
void* Qwen4HostBuffer::allocate(std::uint64_t count) {
    if (count > largestCount) {
        throw qwen4ArtifactError("a read of " + std::to_string(count) + " bytes cannot be given a buffer");
    }
    const auto step = static_cast<std::uint64_t>(alignment);
    const std::uint64_t size = count <= step ? step : (count + step - 1) / step * step;
    // One step in front holds the mapping's record and lets the buffer start on a step boundary
    // whatever page the system maps first.
    std::uint64_t length = 0;
    if (__builtin_add_overflow(size, 2 * step, &length) || length > std::numeric_limits<std::size_t>::max()) {
        throw StorageCoreError::posix("mmap", "<read buffer>", ENOMEM);
    }
    void* base =
        ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw StorageCoreError::posix("mmap", "<read buffer>", errno);
    const auto first = reinterpret_cast<std::uintptr_t>(base);
    const std::uintptr_t aligned = (first + sizeof(Mapping) + step - 1) / step * step;
    auto* buffer = reinterpret_cast<void*>(aligned);
    const Mapping mapping{base, static_cast<std::size_t>(length)};
    std::memcpy(static_cast<unsigned char*>(buffer) - sizeof(Mapping), &mapping, sizeof(Mapping));
    return buffer;
}

void Qwen4HostBuffer::release(void* buffer) noexcept {
    if (buffer == nullptr) return;
    Mapping mapping;
    std::memcpy(&mapping, static_cast<const unsigned char*>(buffer) - sizeof(Mapping), sizeof(Mapping));
    ::munmap(mapping.base, mapping.length);
}

}  // namespace corvane
