// Seeds of the Qwen4 planning records target: the records as the runner's planning writes them.
#include "fuzz/seeds/SeedCorpus.hpp"
#include "qwen4/containers/Qwen4ByteCensus.hpp"
#include "qwen4/runner/Qwen4MemoryPlan.hpp"
#include "qwen4/runner/Qwen4MemoryPolicy.hpp"
#include "qwen4/runner/Qwen4StatedRunReads.hpp"
#include "qwen4/runner/Qwen4StepScore.hpp"

namespace corvane::fuzzseeds {

// Fills a byte census, a memory policy and a small configuration, stores the first two as seeds,
// and then combines all three into a memory plan. The score and read records are independent of
// them and are built in place.
void writeQwen4PlanRecordSeeds(const SeedCorpus& corpus) {
    constexpr std::string_view target = "qwen4-plan-records";
    Qwen4ByteCensus census;
    census.layers = 2;
    census.expertsPerToken = 2;
    census.routedExperts = 8;
    // Two layers at 1,000,000 bytes each, the largest layer's size, give this total.
    census.layerDenseBytes = 2'000'000;
    census.largestLayerDenseBytes = 1'000'000;
    census.finalMixerBytes = 100'000;
    census.headBytes = 4'000'000;
    census.headTileBytes = 500'000;
    census.embeddingRowBytes = 1'000;
    census.ngramHeads = 2;
    census.routedExpertBytes = 8'000'000;
    census.expertBytes = 300'000;
    census.largestExpertTileBytes = 120'000;
    corpus.add(target, "census.json", nlohmann::json(census).dump());

    Qwen4MemoryPolicy policy = Qwen4MemoryPolicy::mac(1'000'000'000);
    policy.maximumBufferBytes = 1ull << 32;
    policy.statedReadAheadDepth = 2;
    corpus.add(target, "policy.json", nlohmann::json(policy).dump());

    // Layer count, experts per token and routed experts repeat the census values 2, 2 and 8,
    // because both objects describe one model to the plan; change them together.
    Qwen4Config config;
    config.hiddenSize = 64;
    config.numberOfLayers = 2;
    config.maximumPositionCount = 256;
    config.hyperConnectionCount = 2;
    config.linearKeyHeadCount = 2;
    config.linearValueHeadCount = 4;
    config.linearKeyHeadDimension = 16;
    config.linearValueHeadDimension = 16;
    config.linearConvolutionKernel = 4;
    config.expertsPerToken = 2;
    config.routedExpertCount = 8;
    // The plan uses a policy narrowed to 64 positions, below the configuration's 256.
    corpus.add(target, "plan.json",
               nlohmann::json(Qwen4MemoryPlan::make(Qwen4MemoryRung::floor, census, config,
                                                    policy.withMaximumPositions(64), 50'000'000))
                   .dump(1));
    // The highest value, 3.0, occurs twice, so the score is taken over a tie.
    corpus.add(target, "score.json",
               nlohmann::json(Qwen4StepScore::make(2, {1.0f, 3.0f, 3.0f, -2.0f}, tensor::float32, 1, 2, 2)).dump());
    corpus.add(target, "reads.json", nlohmann::json(Qwen4StatedRun::Reads{1, 2, 3, 4, 5, 6}).dump());
}

}  // namespace corvane::fuzzseeds
