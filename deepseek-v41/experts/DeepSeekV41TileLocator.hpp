// Where one V4.1 block keeps its routed-expert tiles, for the pipelined tile source: a projection's
// reads of a set of experts are its read plan (DeepSeekV41ExpertReadPlan: per container tile the
// asked members' packed and scale runs joined where they touch, or the whole tile when its digest
// is checked, and that checked as it lands), an expert's codes and scales possibly in two reads;
// projections the block keeps resident are its stacks' experts in memory, no read. Every call first
// runs the cancellation check. One tile per expert and projection.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "array-bridge/weights/MXFP4Weights.hpp"
#include "deepseek-v41/artifact/DeepSeekV41BlockArtifact.hpp"
#include "deepseek-v41/experts/DeepSeekV41ExpertReadPlan.hpp"
#include "experts/pipelined/ExpertTileLocator.hpp"

namespace corvane {

class DeepSeekV41TileLocator final : public ExpertTileLocator {
public:
    struct Options {
        // Whole tiles, each checked against its digest as it lands.
        bool verifiesTileDigests = false;
        // Resident projections: a stack of every expert of the block.
        std::map<DeepSeekV41ExpertProjection, MXFP4Weights> resident;
        // Run before reads are named; whatever it throws ends the call.
        std::function<void()> cancellationCheck;
    };

    // The tiles of `block`'s experts, served as layer `layer`.
    DeepSeekV41TileLocator(std::shared_ptr<DeepSeekV41BlockArtifact> block, std::int64_t layer, Options options);

    // The plan the streamed projections of `experts` are read by (all of them together).
    DeepSeekV41ExpertReadPlan plan(const std::vector<std::int64_t>& experts) const;

    bool serves(std::int64_t layer) const override { return layer == layer_; }
    // MXFP4 in groups of 32, the shape of the block's expert 0. Throws DeepSeekV41Error (experts) for
    // another layer.
    ExpertTileFormat tileFormat(std::int64_t layer, ExpertProjection projection) const override;
    // Refuses an expert the block cannot place (in any projection, resident ones too) or one asked
    // twice, before anything is read.
    std::vector<TileRead> reads(std::int64_t layer, ExpertProjection projection, const ExpertSelection& selection,
                                ReadPipeline& pipeline) override;
    ResidentTiles residentTiles(std::int64_t layer, ExpertProjection projection,
                                const ExpertSelection& selection) override;
    // A whole tile's digest, checked against the container's layout.
    void landed(std::int64_t layer, ExpertProjection projection, const TileRead& read,
                const ReadTicket& ticket) override;

private:
    void requireLayer(std::int64_t layer) const;
    // The selection's experts, every one placed in every projection (refusing what the block lacks).
    std::vector<std::int64_t> placedExperts(const ExpertSelection& selection) const;

    const std::shared_ptr<DeepSeekV41BlockArtifact> block_;
    const std::int64_t layer_;
    const Options options_;
    std::map<DeepSeekV41ExpertProjection, std::uint64_t> containerBytes_;

    // Per projection (w1, w2, w3), the key of each distinct read (its offset and length) and the
    // tile a read checks, if any.
    struct ReadKeys {
        std::map<std::pair<std::uint64_t, std::uint64_t>, std::int64_t> keys;
        std::vector<std::optional<std::int64_t>> verifiedTiles;
    };
    mutable std::mutex lock_;
    std::array<ReadKeys, 3> readKeys_;
};

}  // namespace corvane
