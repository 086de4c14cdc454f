// A block's resident (pinned) routed experts of one projection: the slots they need and the bytes
// they reserve (the packed region alone is one array buffer), and the stack itself, every expert of
// the projection read through the block's reads a run of experts at a time and copied into one
// buffer of its own, so that nothing of it stays in the read arena.
#pragma once

#include <cstdint>
#include <optional>

#include "array-bridge/weights/MXFP4Weights.hpp"
#include "deepseek-v41/artifact/DeepSeekV41BlockArtifact.hpp"
#include "storage/core/AlignedBuffer.hpp"

namespace corvane::DeepSeekV41ResidentExperts {

// Slots for `experts` experts: whole tiles of max(expertsPerTile, 1) members when verifying tile
// digests (rounded up), one expert a slot otherwise.
std::int64_t slotCount(std::int64_t experts, std::int64_t expertsPerTile, bool verifiesTileDigests);

// The reservation of those slots: packed and scale regions, each unchanged up to one page and
// rounded up to whole pages beyond. Absent for a negative input, a page below 1 or an overflow.
std::optional<std::uint64_t> reservedBytes(std::int64_t experts, std::int64_t expertsPerTile, bool verifiesTileDigests,
                                           std::int64_t packedBytes, std::int64_t scaleBytes,
                                           std::int64_t pageSize = systemPageSize());

// The packed region alone.
std::optional<std::uint64_t> packedReservedBytes(std::int64_t experts, std::int64_t expertsPerTile,
                                                 bool verifiesTileDigests, std::int64_t packedBytes,
                                                 std::int64_t pageSize = systemPageSize());

// Every expert of `projection` as a stack [experts, rows, columns / 8] over one buffer of
// reservedBytes(...) bytes, read `expertsPerRead` experts at a time at `priority` (whole tiles, each
// checked against its digest, when verifying). `reservedBytes` receives the buffer's size. Throws
// the reads' and the digest check's errors, DeepSeekV41Error (experts) for a block without experts
// or a reservation beyond 64 bits.
MXFP4Weights readStack(const DeepSeekV41BlockArtifact& unit, DeepSeekV41ExpertProjection projection,
                       bool verifiesTileDigests, std::int64_t expertsPerRead, std::int64_t priority,
                       std::uint64_t& reservedBytes, std::int64_t& reads);

}  // namespace corvane::DeepSeekV41ResidentExperts
