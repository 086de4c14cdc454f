#include "deepseek-v41/experts/DeepSeekV41ResidentExperts.hpp"

#include <algorithm>

#include "deepseek-v41/experts/DeepSeekV41ExpertSlabPool.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane::DeepSeekV41ResidentExperts {
namespace {

std::int64_t membersPerSlot(std::int64_t expertsPerTile, bool verifiesTileDigests) {
    return verifiesTileDigests ? std::max<std::int64_t>(expertsPerTile, 1) : 1;
}

}  // namespace

std::int64_t slotCount(std::int64_t experts, std::int64_t expertsPerTile, bool verifiesTileDigests) {
    if (!verifiesTileDigests) return experts;
    const std::int64_t members = membersPerSlot(expertsPerTile, verifiesTileDigests);
    // (experts + members - 1) / members, without the sum overflowing for large counts.
    return experts >= 0 ? ceilingDivide(experts, members) : (experts + members - 1) / members;
}

std::optional<std::uint64_t> reservedBytes(std::int64_t experts, std::int64_t expertsPerTile, bool verifiesTileDigests,
                                           std::int64_t packedBytes, std::int64_t scaleBytes, std::int64_t pageSize) {
    return DeepSeekV41ExpertSlabPool::reservation(slotCount(experts, expertsPerTile, verifiesTileDigests),
                                                  membersPerSlot(expertsPerTile, verifiesTileDigests), packedBytes,
                                                  scaleBytes, pageSize);
}

std::optional<std::uint64_t> packedReservedBytes(std::int64_t experts, std::int64_t expertsPerTile,
                                                 bool verifiesTileDigests, std::int64_t packedBytes,
                                                 std::int64_t pageSize) {
    return reservedBytes(experts, expertsPerTile, verifiesTileDigests, packedBytes, 0, pageSize);
}

}  // namespace corvane::DeepSeekV41ResidentExperts
