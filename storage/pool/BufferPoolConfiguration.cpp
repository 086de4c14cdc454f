#include "storage/pool/BufferPoolConfiguration.hpp"

#include "storage/pool/PagerError.hpp"

namespace corvane {

std::int64_t BufferPoolConfiguration::budgetBytes() const {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(slotCount, slotBytes, &product)) {
        throw PagerError(PagerError::Configuration{"slotCount " + std::to_string(slotCount) + " x slotBytes " +
                                                   std::to_string(slotBytes) + " exceeds the signed 64-bit range"});
    }
    return product;
}

bool BufferPoolConfiguration::cachesRegions() const {
    return !std::holds_alternative<CachePolicy::None>(cachePolicy.value());
}

}  // namespace corvane
