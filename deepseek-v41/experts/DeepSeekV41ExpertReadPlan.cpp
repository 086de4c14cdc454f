/*
 * Turns the placements of the asked experts into file reads, and records where each matrix lands
 * in them. One pass over the placements checks them and groups their runs by projection, file and
 * tile. The tiles are then ordered by first need, their runs are turned into reads, and the
 * matrices are pointed at those reads by index. No file is touched, and an empty request gives an
 * empty plan.
 */
#include "deepseek-v41/experts/DeepSeekV41ExpertReadPlan.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "model-weights/reads/JoinedRanges.hpp"

namespace corvane {

namespace {

using Projection = DeepSeekV41ExpertProjection;

// The projections in the order an expert uses them.
constexpr Projection useOrder[] = {Projection::gate, Projection::up, Projection::down};

// Position in useOrder: gate 0, up 1, down 2. A projection not listed there ranks 3 and so sorts
// last.
int useRank(Projection projection) {
    for (int i = 0; i < 3; ++i) {
        if (useOrder[i] == projection) return i;
    }
    return 3;
}

void requireInsideTile(const DeepSeekV41ExpertPlacement& p) {
    const auto inside = [&p](std::int64_t offset, std::int64_t length) {
        // Compares by subtraction so that offset + length cannot overflow; the earlier offset <=
        // tileStride test keeps the difference from going negative. In a 100-byte tile, offset 60
        // with length 40 passes, while length 41 or offset 100 fails.
        return offset >= 0 && length >= 1 && offset <= p.tileStride && length <= p.tileStride - offset;
    };
    if (p.tileStride < 1 || !inside(p.packedOffsetInTile, p.packedBytes) ||
        !inside(p.scaleOffsetInTile, p.scaleBytes)) {
        throw v41::expertsError("expert " + std::to_string(p.expert) + "'s " + std::string(rawValue(p.projection)) +
                                " runs do not lie inside its " + std::to_string(p.tileStride) + "-byte tile of " +
                                p.fileReference);
    }
}

}  // namespace

std::uint64_t DeepSeekV41ExpertReadPlan::readBytes() const {
    std::uint64_t total = 0;
    for (const Read& read : reads) total += read.range.length;
    return total;
}

DeepSeekV41ExpertReadPlan DeepSeekV41ExpertReadPlan::of(
    const std::vector<std::vector<DeepSeekV41ExpertPlacement>>& placements,
    const std::map<DeepSeekV41ExpertProjection, std::uint64_t>& fileBytes, bool wholeTiles) {
    // The runs of each (projection, tile), in the order they were met.
    struct TileRuns {
        // Points into the caller's placements, which stay unchanged for the whole call. It
        // supplies the facts shared by the tile's runs: file, tile offset and stride.
        const DeepSeekV41ExpertPlacement* first = nullptr;
        std::vector<ByteSpan> spans;                                // two per matrix: packed, scales
        std::vector<std::pair<std::size_t, std::size_t>> matrices;  // (expert index, placement index)
    };
    using TileKey = std::tuple<Projection, std::string, std::int64_t>;
    std::map<TileKey, TileRuns> tiles;
    // Where each tile is first needed: (down or not, expert index, use rank).
    std::vector<std::pair<std::tuple<bool, std::size_t, int>, TileKey>> firstNeed;
    for (std::size_t e = 0; e < placements.size(); ++e) {
        for (std::size_t m = 0; m < placements[e].size(); ++m) {
            const DeepSeekV41ExpertPlacement& p = placements[e][m];
            requireInsideTile(p);
            // Checked here so that the fileBytes.at below cannot fail.
            if (!fileBytes.contains(p.projection)) {
                throw v41::expertsError("the block has no routed-expert container for '" +
                                        std::string(rawValue(p.projection)) + "'");
            }
            const TileKey key{p.projection, p.fileReference, p.tile};
            auto [found, inserted] = tiles.try_emplace(key);
            // Experts are visited in ascending index, so the insertion that creates a tile also
            // fixes its earliest need. Later experts in the same tile add runs without moving it.
            if (inserted) {
                found->second.first = &p;
                firstNeed.push_back({{p.projection == Projection::down, e, useRank(p.projection)}, key});
            }
            found->second.spans.push_back(
                {static_cast<std::uint64_t>(p.packedOffsetInTile), static_cast<std::uint64_t>(p.packedBytes)});
            found->second.spans.push_back(
                {static_cast<std::uint64_t>(p.scaleOffsetInTile), static_cast<std::uint64_t>(p.scaleBytes)});
            found->second.matrices.push_back({e, m});
        }
    }
    // False sorts before true, so down tiles go last. With experts 0 and 1 in separate tiles, the
    // order is gate 0, up 0, gate 1, up 1, down 0, down 1.
    std::stable_sort(firstNeed.begin(), firstNeed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    DeepSeekV41ExpertReadPlan plan;
    for (const auto& [need, key] : firstNeed) {
        const TileRuns& runs = tiles.at(key);
        const DeepSeekV41ExpertPlacement& p = *runs.first;
        const std::uint64_t bytes = fileBytes.at(p.projection);
        const auto stride = static_cast<std::uint64_t>(p.tileStride);
        JoinedRanges joined;
        if (wholeTiles) {
            // One read spans the tile from its start, so a run's offset in the read equals its
            // offset in the tile.
            joined.reads.push_back({0, stride});
            for (const ByteSpan& span : runs.spans) joined.places.push_back({0, span.offset});
        } else {
            // Only runs that touch are joined: no byte a pass does not use is read, so a pass reads
            // exactly its experts' runs (a lone last member's packed and scale runs, parted by the
            // other members' scales, are two reads).
            joined = joinRanges(runs.spans, 0, stride);
        }
        // The places in joined count reads from 0 within this tile; adding first turns them into
        // indexes into plan.reads. With 4 reads already planned, a run in this tile's read 1
        // belongs to plan read 5.
        const std::size_t first = plan.reads.size();
        for (const ByteSpan& read : joined.reads) {
            Read planned;
            planned.range = {p.fileReference, bytes, p.tileOffset + read.offset, read.length};
            if (wholeTiles) planned.verifiedTile = p.tile;
            planned.projection = p.projection;
            plan.reads.push_back(std::move(planned));
        }
        for (std::size_t i = 0; i < runs.matrices.size(); ++i) {
            const auto [e, m] = runs.matrices[i];
            const DeepSeekV41ExpertPlacement& placed = placements[e][m];
            // Relies on the loop above pushing packed before scales for each matrix: matrix 0 owns
            // places 0 and 1, matrix 1 owns places 2 and 3.
            const JoinedRanges::Place& packed = joined.places[2 * i];
            const JoinedRanges::Place& scales = joined.places[2 * i + 1];
            plan.matrices.push_back({e,
                                     placed.projection,
                                     {first + packed.read, packed.offsetInRead},
                                     {first + scales.read, scales.offsetInRead}});
        }
    }
    // The matrices were appended tile by tile. This regroups them by expert, then gate, up, down,
    // and leaves plan.reads alone, because the runs refer to reads by index.
    std::stable_sort(plan.matrices.begin(), plan.matrices.end(), [](const Matrix& a, const Matrix& b) {
        return std::pair(a.expertIndex, useRank(a.projection)) < std::pair(b.expertIndex, useRank(b.projection));
    });
    return plan;
}

}  // namespace corvane
