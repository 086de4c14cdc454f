/*
 * Works out a pool's byte sizes from its configuration in checked signed 64-bit arithmetic,
 * throwing instead of wrapping. budgetBytes counts payload alone, while allocationBytes multiplies
 * slotStride and so includes the padding after each slot.
 */
#include "storage/pool/BufferPoolConfiguration.hpp"

#include <algorithm>

#include "storage/core/AlignedBuffer.hpp"
#include "storage/pool/PagerError.hpp"

namespace corvane {
namespace {

[[noreturn]] void tooLarge(const BufferPoolConfiguration& c) {
    throw PagerError(PagerError::Configuration{"slotCount " + std::to_string(c.slotCount) + " x slotBytes " +
                                               std::to_string(c.slotBytes) + " exceeds the signed 64-bit range"});
}

}  // namespace

std::int64_t BufferPoolConfiguration::budgetBytes() const {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(slotCount, slotBytes, &product)) tooLarge(*this);
    return product;
}

std::int64_t BufferPoolConfiguration::slotStride() const {
    // Slots start on whole pages at least (the pool's read buffer arena raises the alignment).
    const std::int64_t used = std::max(AlignedBuffer::effectiveAlignment(alignment), systemPageSize());
    std::int64_t padded = 0;
    // Adding used - 1 before dividing rounds up: slotBytes 5000 with used 4096 gives 9095 / 4096 *
    // 4096 = 8192. A slotBytes that is already a multiple stays as it is.
    if (__builtin_add_overflow(slotBytes, used - 1, &padded)) tooLarge(*this);
    return padded / used * used;
}

std::int64_t BufferPoolConfiguration::allocationBytes() const {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(slotStride(), slotCount, &product)) tooLarge(*this);
    return product;
}

bool BufferPoolConfiguration::cachesRegions() const {
    return !std::holds_alternative<CachePolicy::None>(cachePolicy.value());
}

}  // namespace corvane
