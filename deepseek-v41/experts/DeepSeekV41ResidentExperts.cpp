/*
 * Sizes the memory for keeping one projection's experts resident and fills a buffer of that size
 * from the block's reads. The sizing functions form one chain: experts become slots, slots become
 * held matrices, and the packed and scale bytes are padded as separate regions, an overflow ending
 * in an empty optional. readStack runs that chain twice, because the packed size on its own is
 * also the offset at which the scales begin. It then drives readInGroups with two callbacks that
 * share the current group's plan and first expert, and returns arrays over the filled buffer.
 */
#include "deepseek-v41/experts/DeepSeekV41ResidentExperts.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "deepseek-v41/experts/DeepSeekV41ExpertReadPlan.hpp"
#include "model-config/digest/TileDigestPolicy.hpp"
#include "model-weights/reads/WindowedReads.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane::DeepSeekV41ResidentExperts {
namespace {

// The result is at least 1, so slotCount can divide by it even when expertsPerTile comes in as 0
// or negative.
std::int64_t membersPerSlot(std::int64_t expertsPerTile, bool verifiesTileDigests) {
    return verifiesTileDigests ? std::max<std::int64_t>(expertsPerTile, 1) : 1;
}

// One page or less unchanged, more rounded up to whole pages.
std::optional<std::int64_t> region(std::int64_t bytes, std::int64_t pageSize) {
    // With a page of 16384, 100 bytes stay 100 and 16385 become 32768; 0 stays 0, which
    // packedReservedBytes relies on.
    return bytes <= pageSize ? std::optional<std::int64_t>(bytes) : roundUp(bytes, pageSize);
}

// The gate projection's tile count stands for the whole block. 256 experts in 128 tiles give 2; a
// block with no experts, no tiles or fewer experts than tiles falls back to 1.
std::int64_t expertsPerTileOf(const DeepSeekV41BlockArtifact& unit) {
    const std::int64_t count = unit.expertCount();
    const std::int64_t tiles = unit.expertTileCount(DeepSeekV41ExpertProjection::gate);
    return (count != 0 && tiles > 0 && count >= tiles) ? count / tiles : 1;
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
    const std::int64_t slots = slotCount(experts, expertsPerTile, verifiesTileDigests);
    const std::int64_t members = membersPerSlot(expertsPerTile, verifiesTileDigests);
    if (slots < 0 || packedBytes < 0 || scaleBytes < 0 || pageSize < 1) return std::nullopt;
    // Space is held for every member of every slot, not just for the experts. 5 experts, 2 per
    // tile and verifying, hold 6 matrices: at 10000 packed and 1000 scale bytes with a 16384 page,
    // packed is 60000 rounded to 65536, scale stays 6000, and the total is 71536.
    const auto held = checkedMultiply(slots, members);
    const auto packedRegion = checkedMultiply(held, packedBytes);
    const auto scaleRegion = checkedMultiply(held, scaleBytes);
    if (!packedRegion || !scaleRegion) return std::nullopt;
    const auto packed = region(*packedRegion, pageSize);
    const auto scale = region(*scaleRegion, pageSize);
    if (!packed || !scale) return std::nullopt;
    // The sum is taken unsigned because two regions that each fit a signed 64-bit value can
    // together exceed its range; readStack turns such a total down before it casts back.
    return checkedAdd(static_cast<std::uint64_t>(*packed), static_cast<std::uint64_t>(*scale));
}

std::optional<std::uint64_t> packedReservedBytes(std::int64_t experts, std::int64_t expertsPerTile,
                                                 bool verifiesTileDigests, std::int64_t packedBytes,
                                                 std::int64_t pageSize) {
    // Zero scale bytes add an empty region, so the result equals the packed part of the matching
    // reservedBytes call, padding included.
    return reservedBytes(experts, expertsPerTile, verifiesTileDigests, packedBytes, 0, pageSize);
}

MXFP4Weights readStack(const DeepSeekV41BlockArtifact& unit, DeepSeekV41ExpertProjection projection,
                       bool verifiesTileDigests, std::int64_t expertsPerRead, std::int64_t priority,
                       std::uint64_t& reserved, std::int64_t& reads) {
    const std::int64_t count = unit.expertCount();
    if (count < 1) throw v41::expertsError(unit.unitID() + " has no routed experts to keep resident");
    // Expert 0's byte sizes and shape are used for every expert below, so the copies assume that
    // all experts of the projection are laid out with equal sizes.
    const DeepSeekV41ExpertPlacement first = unit.placement(0, projection);
    const std::int64_t page = systemPageSize();
    const std::int64_t members = expertsPerTileOf(unit);
    const std::optional<std::uint64_t> total =
        reservedBytes(count, members, verifiesTileDigests, first.packedBytes, first.scaleBytes, page);
    const std::optional<std::uint64_t> packedRegion =
        packedReservedBytes(count, members, verifiesTileDigests, first.packedBytes, page);
    if (!total || !packedRegion || *total > static_cast<std::uint64_t>(INT64_MAX)) {
        throw v41::expertsError(unit.unitID() + "'s resident " + std::string(rawValue(projection)) +
                                " experts exceed UInt64.max");
    }
    // The buffer is asked for at least one byte, even when the reservation comes to zero.
    auto buffer = std::make_shared<AlignedBuffer>(static_cast<std::int64_t>(std::max<std::uint64_t>(*total, 1)));
    std::byte* const packedBase = buffer->pointer();
    // The scales start after the padded packed region, not right after the last packed matrix.
    std::byte* const scaleBase = buffer->pointer() + *packedRegion;
    const std::map<DeepSeekV41ExpertProjection, std::uint64_t> fileBytes{
        {projection, unit.expertRecord(projection).bytes}};
    const QuantizedTileContainer::Layout& layout = unit.expertRecord(projection).layout;
    // A step of at least 1 keeps the group count from dividing by zero. 10 experts at a step of 4
    // give (10 + 3) / 4 = 3 groups, starting at 0, 4 and 8, the last with 2 experts.
    const std::int64_t step = std::max<std::int64_t>(expertsPerRead, 1);
    reserved = *total;
    // A group of expertsPerRead experts at a time: its reads submitted together, each tile's digest
    // checked, its matrices copied into place, and its reads let go before the next group.
    DeepSeekV41ExpertReadPlan plan;  // of the group in the pipeline, whose first expert is `from`
    // Plan and first expert live outside the callbacks because the submitting one sets them and
    // the landing one reads them; a second group submitted before the first is copied would
    // overwrite both.
    std::int64_t from = 0;
    readInGroups(
        static_cast<std::size_t>((count + step - 1) / step),
        [&](std::size_t group) {
            from = static_cast<std::int64_t>(group) * step;
            std::vector<std::vector<DeepSeekV41ExpertPlacement>> placements;
            for (std::int64_t expert = from; expert < std::min(count, from + step); ++expert)
                placements.push_back({unit.placement(expert, projection)});
            plan = DeepSeekV41ExpertReadPlan::of(placements, fileBytes, verifiesTileDigests);
            std::vector<DeepSeekV41UnitReads::Range> ranges;
            // Ranges keep the plan's order, so landed[r] below belongs to plan.reads[r].
            for (const DeepSeekV41ExpertReadPlan::Read& read : plan.reads) ranges.push_back(read.range);
            std::vector<ReadTicket> tickets = unit.reads()->submit(ranges, ReadKind::expert, priority, false);
            // Added to the caller's counter, which is never reset here, so one counter can run
            // over several stacks.
            reads += static_cast<std::int64_t>(tickets.size());
            return tickets;
        },
        [&](std::size_t, const std::vector<std::span<std::byte>>& landed) {
            // All digests of the group are checked before its first copy, so a mismatch that
            // throws leaves none of this group's bytes in the buffer.
            for (std::size_t r = 0; r < landed.size(); ++r) {
                if (plan.reads[r].verifiedTile) {
                    TileDigestPolicy::verifyTile(
                        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(landed[r].data()),
                                                      landed[r].size()),
                        layout, *plan.reads[r].verifiedTile);
                }
            }
            for (const DeepSeekV41ExpertReadPlan::Matrix& matrix : plan.matrices) {
                // The plan numbers experts within the group: index 1 in the group starting at 4 is
                // expert 5. Members held beyond the expert count are never written, and the arrays
                // are made for count experts only.
                const std::int64_t expert = from + static_cast<std::int64_t>(matrix.expertIndex);
                std::memcpy(packedBase + expert * first.packedBytes,
                            landed[matrix.packed.read].data() + matrix.packed.offset,
                            static_cast<std::size_t>(first.packedBytes));
                std::memcpy(scaleBase + expert * first.scaleBytes,
                            landed[matrix.scales.read].data() + matrix.scales.offset,
                            static_cast<std::size_t>(first.scaleBytes));
            }
        });
    // Each callback owns a share of the buffer, so the memory stays until both are gone, whichever
    // of the two arrays is let go first.
    return MXFP4Weights::makeArrays(
        packedBase, scaleBase, count, first.rows, first.columns, [buffer] { (void)buffer; },
        [buffer] { (void)buffer; });
}

}  // namespace corvane::DeepSeekV41ResidentExperts
