// Read buffers, unadopted read items and shared head buffers.
#include "qwen4/containers/Qwen4ReadBytes.hpp"

#include <cerrno>
#include <cstdlib>

#include "qwen4/containers/Qwen4ManifestText.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {

void* Qwen4HostBuffer::allocate(std::uint64_t count) {
    // The limit keeps the rounding below from wrapping. At largestCount, count + 16383 is 2^63 -
    // 2, and the size comes out as 2^63 - 16384.
    if (count > largestCount) {
        throw qwen4ArtifactError("a read of " + std::to_string(count) + " bytes cannot be given a buffer");
    }
    const auto step = static_cast<std::uint64_t>(alignment);
    // Raised because aligned_alloc is given whole multiples of its alignment: 0 and 1 both give
    // 16384, and 16385 gives 32768.
    const std::uint64_t size = count <= step ? step : (count + step - 1) / step * step;
    void* buffer = std::aligned_alloc(step, size);
    if (buffer == nullptr) throw StorageCoreError::posix("aligned_alloc", "<read buffer>", ENOMEM);
    return buffer;
}

void Qwen4HostBuffer::release(void* buffer) noexcept { std::free(buffer); }

Qwen4ReadBytes::Qwen4ReadBytes(std::vector<Allocation> allocations,
                               std::optional<std::pair<std::int64_t, std::int64_t>> headWindow,
                               Qwen4ReadCounter::Snapshot reads, std::int64_t byteCount)
    : allocations_(std::move(allocations)), headWindow_(headWindow), reads_(std::move(reads)), byteCount_(byteCount) {}

Qwen4ReadBytes::~Qwen4ReadBytes() {
    // After takeForAdoption the list is empty, so an adopted item frees nothing here.
    for (Allocation& allocation : allocations_) Qwen4HostBuffer::release(allocation.buffer);
}

bool Qwen4ReadBytes::adopted() const {
    std::lock_guard guard(lock_);
    return adopted_;
}

std::vector<Qwen4ReadBytes::Allocation> Qwen4ReadBytes::takeForAdoption() {
    std::lock_guard guard(lock_);
    if (adopted_) throw qwen4OperatorInputError("read bytes adopted twice");
    adopted_ = true;
    // The exchange leaves an empty list behind, so from here on the caller alone must free or pass
    // on the buffers.
    return std::exchange(allocations_, {});
}

Qwen4SharedAllocation::~Qwen4SharedAllocation() { Qwen4HostBuffer::release(pointer_); }

void Qwen4SharedAllocation::release() { release(1); }

void Qwen4SharedAllocation::release(std::int64_t count) {
    void* freed = nullptr;
    {
        std::lock_guard guard(lock_);
        holds_ -= count;
        // The pointer is nulled in the same locked step that takes the last hold. The destructor,
        // or a further release, then frees null, which does nothing. With 3 holds, release(2)
        // leaves 1 and frees nothing; the next release() frees the buffer.
        if (holds_ <= 0) freed = std::exchange(pointer_, nullptr);
    }
    Qwen4HostBuffer::release(freed);
}

std::int64_t Qwen4SharedAllocation::holds() const {
    std::lock_guard guard(lock_);
    return holds_;
}

}  // namespace corvane
