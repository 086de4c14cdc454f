// The sizes an opened V4.1 artifact derives for its expert caches: the tile pool's entry, stack and
// operand bytes, the slab's geometry and price, and the host memory each expert path keeps.
#include <algorithm>
#include <limits>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "deepseek-v41/model-artifact/DeepSeekV41ModelArtifact.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

using v41::expertsError;

namespace {

constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();

// Geometry figures beyond 64 bits stick at the largest value; real artifacts stay far below.
std::int64_t saturatingProduct(std::int64_t a, std::int64_t b) { return checkedMultiply(a, b).value_or(largest); }
std::int64_t saturatingSum(std::int64_t a, std::int64_t b) { return checkedAdd(a, b).value_or(largest); }
std::int64_t pageRoundUp(std::int64_t bytes, std::int64_t pageSize) {
    return roundUp(bytes, pageSize).value_or(largest);
}

// One page or less unchanged, more rounded up to whole pages; absent on overflow.
std::optional<std::int64_t> slabRegion(std::int64_t bytes, std::int64_t pageSize) {
    return bytes <= pageSize ? std::optional<std::int64_t>(bytes) : roundUp(bytes, pageSize);
}

}  // namespace

DeepSeekV41ModelArtifact::ExpertMemoryGeometry DeepSeekV41ModelArtifact::expertMemoryGeometry(
    const std::vector<std::shared_ptr<DeepSeekV41BlockArtifact>>& blocks, const DeepSeekV41Config& config,
    bool verifiesTileDigests, std::int64_t pageSize) {
    ExpertMemoryGeometry geometry;
    std::vector<DeepSeekV41ExpertPlacement> kept;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const DeepSeekV41BlockArtifact& block = *blocks[i];
        geometry.expertsPerToken =
            std::max(geometry.expertsPerToken, config.blockExpertsPerToken(static_cast<std::int64_t>(i)));
        geometry.scaleScratchBytes = std::max(geometry.scaleScratchBytes, block.largestScaleExpansionBytes());
        if (block.experts().empty()) continue;
        for (const DeepSeekV41ExpertProjection projection : allDeepSeekV41ExpertProjections) {
            DeepSeekV41ExpertPlacement placement = block.placement(0, projection);
            const std::int64_t expertBytes = saturatingSum(placement.packedBytes, placement.scaleBytes);
            geometry.expertBytes = std::max(geometry.expertBytes, expertBytes);
            geometry.entryBytes =
                std::max(geometry.entryBytes, verifiesTileDigests ? placement.tileStride : expertBytes);
            kept.push_back(std::move(placement));
        }
    }
    const std::int64_t k = std::max<std::int64_t>(geometry.expertsPerToken, 1);
    for (const DeepSeekV41ExpertPlacement& placement : kept) {
        if (placement.packedBytes < 1 || placement.scaleBytes < 1) {
            throw expertsError(
                "expert source: a gather operand needs at least one expert with a non-empty packed and scale run");
        }
        const std::int64_t operand = saturatingSum(pageRoundUp(saturatingProduct(k, placement.packedBytes), pageSize),
                                                   pageRoundUp(saturatingProduct(k, placement.scaleBytes), pageSize));
        geometry.operandBytes = std::max(geometry.operandBytes, operand);
    }
    return geometry;
}

DeepSeekV41ModelArtifact::SlabGeometry DeepSeekV41ModelArtifact::slabGeometry(
    const std::vector<std::shared_ptr<DeepSeekV41BlockArtifact>>& blocks, bool verifiesTileDigests) {
    if (blocks.empty()) throw expertsError("a slab pool needs at least one block");
    SlabGeometry geometry;
    std::optional<std::int64_t> perTile;
    const DeepSeekV41BlockArtifact& first = *blocks.front();
    for (const DeepSeekV41ExpertProjection projection : allDeepSeekV41ExpertProjections) {
        const std::string name(rawValue(projection));
        const DeepSeekV41ExpertPlacement reference = first.placement(0, projection);
        for (const auto& entry : blocks) {
            const DeepSeekV41BlockArtifact& block = *entry;
            if (!block.experts().contains(projection)) {
                throw expertsError(block.unitID() + " has no routed-expert container for '" + name + "'");
            }
            const DeepSeekV41ExpertPlacement placement = block.placement(0, projection);
            const std::int64_t tiles = block.expertTileCount(projection);
            if (placement.rows != reference.rows || placement.columns != reference.columns ||
                placement.packedBytes != reference.packedBytes || placement.scaleBytes != reference.scaleBytes ||
                tiles < 1 || block.expertCount() % tiles != 0) {
                throw expertsError(block.unitID() + "'s " + name + " experts differ in geometry from " +
                                   first.unitID() + "'s; one slab cannot hold both");
            }
            const std::int64_t count = block.expertCount() / tiles;
            if (perTile && *perTile != count) {
                throw expertsError(block.unitID() + " puts " + std::to_string(count) + " experts in a tile, not " +
                                   std::to_string(*perTile) + "; one slab cannot hold both");
            }
            perTile = count;
        }
        geometry.runs.emplace_back(reference.packedBytes, reference.scaleBytes);
    }
    geometry.membersPerTile = std::max<std::int64_t>(perTile.value_or(1), 1);
    geometry.membersPerSlot = verifiesTileDigests ? geometry.membersPerTile : 1;
    return geometry;
}

std::optional<std::uint64_t> DeepSeekV41ModelArtifact::slabReservation(const SlabGeometry& geometry, std::int64_t slots,
                                                                       std::int64_t pageSize) {
    if (slots < 0 || geometry.membersPerSlot < 0 || pageSize < 1) return std::nullopt;
    const auto members = checkedMultiply(slots, geometry.membersPerSlot);
    if (!members) return std::nullopt;
    std::uint64_t total = 0;
    for (const auto& [packedBytes, scaleBytes] : geometry.runs) {
        if (packedBytes < 0 || scaleBytes < 0) return std::nullopt;
        const auto packed = checkedMultiply(*members, packedBytes);
        const auto scale = checkedMultiply(*members, scaleBytes);
        if (!packed || !scale) return std::nullopt;
        const auto a = slabRegion(*packed, pageSize);
        const auto b = slabRegion(*scale, pageSize);
        if (!a || !b) return std::nullopt;
        const auto sum = checkedAdd(checkedAdd(total, static_cast<std::uint64_t>(*a)), static_cast<std::uint64_t>(*b));
        if (!sum) return std::nullopt;
        total = *sum;
    }
    return total;
}

DeepSeekV41HostRetainedMemory DeepSeekV41ModelArtifact::plannedHostRetainedMemory(
    std::int64_t spare, DeepSeekV41HostRetainedMemory::ExpertPath path, const ExpertMemoryGeometry& geometry) {
    return DeepSeekV41HostRetainedMemory::planned(path, spare, geometry.entryBytes, geometry.expertsPerToken,
                                                  geometry.expertBytes, geometry.operandBytes,
                                                  geometry.scaleScratchBytes);
}

}  // namespace corvane
