// The grouped expert kernel's own rate at a shape: one token's products of a projection (a tile
// per expert, one input row each) over MXFP4 tiles in memory, each in a buffer of its own as a
// read leaves it, handed to the grouped products in calls of a given number of tiles, beside the
// machine's memory read rate measured right before each timed call (the read also evicts the
// tiles from the caches, so every call reads them from memory as a landed read's would be).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <vector>

#include "experts/step/GroupedExpertProducts.hpp"
#include "tensor/parallel/ParallelBurst.hpp"
#include "tools/support/Median.hpp"
#include "tools/support/MemoryReadAnchor.hpp"

namespace corvane::tools {

// Random MXFP4 tiles of `format`, one per expert, handed out in groups of `perCall` tiles (the
// last may have fewer).
class InMemoryExpertTiles final : public RoutedExpertTiles {
public:
    InMemoryExpertTiles(std::int64_t experts, ExpertTileFormat format, std::size_t perCall)
        : format_(format), perCall_(perCall) {
        std::mt19937_64 random(7);
        codeBytes_ = static_cast<std::size_t>(format.rowsPerTile * format.inFeatures / 2);
        const auto scaleBytes = static_cast<std::size_t>(format.rowsPerTile * format.inFeatures / 32);
        for (std::int64_t e = 0; e < experts; ++e) {
            std::vector<std::uint8_t> tile(codeBytes_ + scaleBytes);
            for (std::size_t i = 0; i < codeBytes_; ++i) tile[i] = static_cast<std::uint8_t>(random());
            for (std::size_t i = codeBytes_; i < tile.size(); ++i) {
                tile[i] = static_cast<std::uint8_t>(120 + random() % 8);
            }
            tiles_.push_back(std::move(tile));
        }
    }
    ExpertTileFormat tileFormat(std::int64_t, ExpertProjection) const override { return format_; }
    void prefetchTiles(std::int64_t, const std::vector<ExpertProjection>&, const std::vector<std::int64_t>&) override {}
    void forEachLandedGroup(std::int64_t, ExpertProjection, const std::vector<std::int64_t>& experts,
                            const std::function<void(std::span<const LandedTile>)>& compute) override {
        std::vector<LandedTile> group;
        for (std::size_t e = 0; e < experts.size(); ++e) {
            const std::uint8_t* tile = tiles_[e].data();
            group.push_back({e, 0, reinterpret_cast<const std::uint32_t*>(tile), tile + codeBytes_});
            if (group.size() >= perCall_) {
                compute(group);
                group.clear();
            }
        }
        if (!group.empty()) compute(group);
    }
    std::size_t bytesPerTile() const { return tiles_.front().size(); }

private:
    ExpertTileFormat format_;
    std::size_t perCall_;
    std::size_t codeBytes_ = 0;
    std::vector<std::vector<std::uint8_t>> tiles_;
};

struct GroupedProductRate {
    double microsecondsPerProjection = 0;  // one expert's projection of one row
    double bytesPerSecond = 0;             // the tiles' codes and scales over the median call
    double memoryBytesPerSecond = 0;       // the median memory read right before each call
};

// The median of `runs` calls of one token's products of a projection: `experts` tiles against one
// input row each, in calls of `perCall` tiles, inside a burst of parallel loops (workers warm, as
// in a decode step).
inline GroupedProductRate measureGroupedProducts(std::int64_t experts, const ExpertTileFormat& format,
                                                 std::size_t perCall, int runs, PairedAnchor& anchor) {
    InMemoryExpertTiles tiles(experts, format, perCall);
    std::vector<float> x(static_cast<std::size_t>(experts * format.inFeatures), 0.25f);
    std::vector<float> out(static_cast<std::size_t>(experts * format.rowsPerTile));
    std::vector<std::int64_t> ids(static_cast<std::size_t>(experts));
    std::vector<GroupedExpertProducts::Use> uses;
    for (std::int64_t e = 0; e < experts; ++e) {
        ids[static_cast<std::size_t>(e)] = e;
        uses.push_back({static_cast<std::size_t>(e), static_cast<std::int32_t>(e),
                        out.data() + static_cast<std::size_t>(e * format.rowsPerTile)});
    }
    GroupedExpertProducts products;
    const auto once = [&] {
        products.run(tiles, 0, ExpertProjection::w1, ids, format, x.data(), static_cast<std::int32_t>(experts), uses);
    };
    once();
    std::vector<double> seconds, memory;
    for (int r = 0; r < runs; ++r) {
        memory.push_back(anchor.pass() * 1e9);
        const tensor::detail::ParallelBurst burst;
        const auto start = std::chrono::steady_clock::now();
        once();
        seconds.push_back(secondsOf(std::chrono::steady_clock::now() - start));
    }
    const double t = median(seconds);
    const double bytes = static_cast<double>(tiles.bytesPerTile()) * static_cast<double>(experts);
    return {t / static_cast<double>(experts) * 1e6, bytes / t, median(memory)};
}

}  // namespace corvane::tools
