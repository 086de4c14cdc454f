// Sizing the slab pool that holds a block's resident (pinned) routed experts of one projection: the
// slots it needs and the bytes it reserves, the packed region alone being one array buffer.
#pragma once

#include <cstdint>
#include <optional>

#include "storage/core/AlignedBuffer.hpp"

namespace corvane::DeepSeekV41ResidentExperts {

// Slots for `experts` experts: whole tiles of max(expertsPerTile, 1) members when verifying tile
// digests (rounded up), one expert a slot otherwise.
std::int64_t slotCount(std::int64_t experts, std::int64_t expertsPerTile, bool verifiesTileDigests);

// The slab reservation of those slots: packed and scale regions, each unchanged up to one page and
// rounded up to whole pages beyond. Absent for a negative input, a page below 1 or an overflow.
std::optional<std::uint64_t> reservedBytes(std::int64_t experts, std::int64_t expertsPerTile, bool verifiesTileDigests,
                                           std::int64_t packedBytes, std::int64_t scaleBytes,
                                           std::int64_t pageSize = systemPageSize());

// The packed region alone.
std::optional<std::uint64_t> packedReservedBytes(std::int64_t experts, std::int64_t expertsPerTile,
                                                 bool verifiesTileDigests, std::int64_t packedBytes,
                                                 std::int64_t pageSize = systemPageSize());

}  // namespace corvane::DeepSeekV41ResidentExperts
