// A Qwen4 expert store's routed experts as tiles for the grouped products: one tile per expert
// and projection (every output row), affine codes with bfloat16 scales and biases. Streamed, the
// tiles come from the pipelined tile source over the store's read pipeline (one read per tile,
// used where it landed, its digest checked as it is used when the store checks digests, groups of
// whatever has landed); resident, the tiles are the held stacks' rows and have always landed. Use
// from the decode thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "experts/pipelined/PipelinedRoutedExpertBackend.hpp"
#include "experts/step/ExpertTiles.hpp"
#include "qwen4/store/Qwen4ExpertStore.hpp"

namespace corvane {

class Qwen4ExpertTiles : public RoutedExpertTiles {
public:
    explicit Qwen4ExpertTiles(std::shared_ptr<const Qwen4ExpertStore> store);
    // Gives back the reads still prefetched.
    ~Qwen4ExpertTiles() override;
    Qwen4ExpertTiles(const Qwen4ExpertTiles&) = delete;
    Qwen4ExpertTiles& operator=(const Qwen4ExpertTiles&) = delete;

    // The pipeline priority of the reads submitted from now on, and where they are reported (the
    // profile outlives the calls; null: nowhere).
    void setPriority(std::int64_t priority) { priority_ = priority; }
    void setProfile(Qwen4ExpertStackProfile* profile) { profile_ = profile; }

    // Throws Qwen4Error (artifact) for a layer without the projection's tiles, or tiles that are
    // not affine codes with scales and biases.
    ExpertTileFormat tileFormat(std::int64_t layer, ExpertProjection projection) const override;
    // Submits the reads of every listed projection of each expert not yet submitted: w1 and w3 of
    // every expert first, then w2. Resident stores read nothing. An expert outside the layer is
    // refused (Qwen4Error operatorInput) with nothing submitted.
    void prefetchTiles(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                       const std::vector<std::int64_t>& experts) override;
    // Tiles in groups of what has landed by each wait (forEachLandedReadGroup with a least group of
    // one); a read not prefetched is submitted now. Each group's reads are given back when `compute`
    // returns; on an error the call's reads still at the device are cancelled and every prefetched
    // read is given back.
    void forEachLandedGroup(std::int64_t layer, ExpertProjection projection, const std::vector<std::int64_t>& experts,
                            const std::function<void(std::span<const LandedTile>)>& compute) override;

    // Reads submitted and not yet handed out (prefetched).
    std::size_t pendingReads() const;
    // Gives back every prefetched read (before the store reads through another pipeline).
    void dropPending();

private:
    void checkExperts(std::int64_t layer, const std::vector<std::int64_t>& experts) const;
    void forEachResidentGroup(std::int64_t layer, ExpertProjection projection, const std::vector<std::int64_t>& experts,
                              const std::function<void(std::span<const LandedTile>)>& compute) const;
    // The tile source over the store's current pipeline (a new one when the store reads through
    // another).
    PipelinedRoutedExpertBackend& source();

    std::shared_ptr<const Qwen4ExpertStore> store_;
    std::shared_ptr<ExpertTileLocator> locator_;
    std::int64_t priority_ = 0;
    Qwen4ExpertStackProfile* profile_ = nullptr;
    std::unique_ptr<PipelinedRoutedExpertBackend> source_;
};

// The store's projection of a step projection: w1 gate, w3 up, w2 down.
Qwen4ExpertProjection qwen4ExpertProjection(ExpertProjection projection);

}  // namespace corvane
