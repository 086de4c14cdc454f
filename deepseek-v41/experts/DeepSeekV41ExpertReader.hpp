// The plain routed-expert source of one V4.1 block unit: no pool, cache or background work. Each
// stack request opens the projection's tile container, reads every tile holding a requested expert
// once (read-ahead off), optionally checks its digest, copies the experts' runs into a fresh stack in
// request order and closes the container. The read buffers are kept between requests. Serves one
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "deepseek-v41/artifact/DeepSeekV41BlockArtifact.hpp"
#include "deepseek-v41/experts/DeepSeekV41RoutedExpertSource.hpp"
#include "experts/tile-pool/ExpertFileReads.hpp"
#include "model-weights/ModelFileAccess.hpp"

namespace corvane {

class DeepSeekV41ExpertReader final : public DeepSeekV41RoutedExpertSource {
public:
    // `positionalRead` replaces pread(2) (tests).
    DeepSeekV41ExpertReader(std::shared_ptr<const DeepSeekV41BlockArtifact> artifact, ModelFileAccess fileAccess,
                            bool verifiesTileDigests, v41experts::PositionalRead positionalRead = {});

    const DeepSeekV41BlockArtifact& artifact() const { return *artifact_; }
    bool verifiesTileDigests() const { return verifiesTileDigests_; }
    // Tiles read so far, and experts served by requests whose tiles were all read.
    std::int64_t tileReads() const { return tileReads_; }
    std::int64_t expertRequests() const { return expertRequests_; }

    MXFP4Weights routedSetExpertStacks(const Experts& experts, DeepSeekV41ExpertProjection projection) override;
    // Reads nothing: resolves every expert's tile, so that an expert the unit cannot place fails.
    void prefetch(const Experts& experts) override;
    Runs expertMajorRuns(const RoutedSets& routedSets, std::int64_t width) override;
    MXFP4Weights expertStacks(const Experts& experts, DeepSeekV41ExpertProjection projection) override;
    Operand routedSetGatherOperand(const Experts& experts, DeepSeekV41ExpertProjection projection) override;
    Operand gatherOperand(const Experts& experts, DeepSeekV41ExpertProjection projection) override;

private:
    MXFP4Weights readStack(const Experts& experts, DeepSeekV41ExpertProjection projection);

    std::shared_ptr<const DeepSeekV41BlockArtifact> artifact_;
    ModelFileAccess fileAccess_;
    bool verifiesTileDigests_ = false;
    v41experts::PositionalRead positionalRead_;
    std::int64_t tileReads_ = 0;
    std::int64_t expertRequests_ = 0;
    // One tile and one stack's runs, reused by every request (the stack is copied out of them).
    std::vector<std::byte> tileScratch_;
    std::vector<std::byte> packedScratch_;
    std::vector<std::byte> scaleScratch_;
};

}  // namespace corvane
