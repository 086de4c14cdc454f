// The admitted V4.1 workload over the generated unit artifact: its passes against the float64
// reference, the read paths giving the same logits, the slab sized from the budget, its lifecycle
// through release (refusals, kept figures, nothing left open) and the dense read-ahead.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deepseek-v41/engram/DeepSeekV41EngramTokenMap.hpp"
#include "deepseek-v41/reference/V41NetworkReference.hpp"
#include "deepseek-v41/runner/tests/AdmissionRig.hpp"
#include "deepseek-v41/runner/tests/WorkloadPasses.hpp"
#include "deepseek-v41/testing/V41GeneratedEngram.hpp"
#include "runs/contract/RunError.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using v41runnertest::AdmissionRig;
using v41runnertest::entriesIn;
using v41runnertest::generate;
using v41runnertest::Generation;
using v41runnertest::notReady;
using v41runnertest::promptIDs;
using v41runnertest::refusalOf;

double largestMagnitude(const std::vector<double>& logits) {
    double largest = 0;
    for (const double v : logits) largest = std::max(largest, std::fabs(v));
    return largest;
}

// The admitted copy's tokenizer declares the chat controls where the generator's had byte tokens;
// its Engram token map must still be the one the artifact was generated with, or the hashing (and
// every Engram row read) would differ from the reference's.
TEST(V41ArtifactWorkload, TheAdmittedTokenizerGivesTheGeneratedEngramClasses) {
    AdmissionRig rig("token-map");
    const DeepSeekV4Vocabulary vocabulary(v41testing::fileText(rig.location / "v41" / "tokenizer.json"));
    const DeepSeekV41EngramTokenMap::Map map = DeepSeekV41EngramTokenMap::build(vocabulary, std::nullopt);
    const v41testing::V41GeneratedEngram generated = v41testing::readGeneratedEngram(v41testing::goodArtifact());
    EXPECT_EQ(map.classCount, generated.classCount);
    EXPECT_EQ(map.compressedIDs, *generated.classes);
}

// Admission, then the workload's passes as the engine drives them, against the float64 reference:
// the first pass's logits to float32 precision and the greedy ids of the whole generation (each
// reference choice asserted clear of the model's summation drift first).
TEST(V41ArtifactWorkload, PrefillAndDecodeGiveTheReferenceGreedyIDs) {
    constexpr std::int64_t newTokens = 6;
    AdmissionRig rig("reference");
    const std::vector<std::int64_t> prompt = promptIDs(9, rig.vocabularySize);
    rig.request.prompt = Prompt::tokenIDs(prompt);
    rig.request.maximumNewTokens = newTokens;
    const auto workload = rig.admit();
    const Generation ours = generate(*workload, prompt, newTokens, 4);

    const v41reference::V41NetworkReference reference(v41testing::goodArtifact(), {});
    const v41reference::V41GreedyRun expected = v41reference::runGreedy(reference, prompt, newTokens - 1);
    const std::vector<double>& first = expected.logits.front();
    ASSERT_EQ(ours.logits.front().size(), first.size());
    const double bound = 1e-5 * largestMagnitude(first);
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(ours.logits.front()[i]), first[i], bound) << "logit " << i;
    }
    for (const double margin : expected.topMargins) {
        ASSERT_GT(margin, 2e-2) << "the generated weights make a reference choice a near-tie";
    }
    EXPECT_EQ(ours.ids, expected.ids);
    workload->release();
}

// The workload's reads at any queue depth give the same tokens and logits: the depth decides how
// many reads are at the device at once, never what the passes compute.
TEST(V41ArtifactWorkload, EveryQueueDepthGivesTheSameLogits) {
    std::optional<Generation> baseline;
    for (const std::int64_t depth : {1, 3, 8}) {
        SCOPED_TRACE("queue depth " + std::to_string(depth));
        AdmissionRig rig("depth-" + std::to_string(depth));
        const std::vector<std::int64_t> prompt = promptIDs(7, rig.vocabularySize);
        rig.request.prompt = Prompt::tokenIDs(prompt);
        rig.request.maximumNewTokens = 4;
        const auto workload = rig.admit();
        workload->startReads(depth, nullptr);
        const Generation generation = generate(*workload, prompt, 4, 3);
        ASSERT_TRUE(workload->readCounters());
        EXPECT_EQ(workload->readCounters()->queueDepth, depth);
        if (!baseline) {
            baseline = generation;
        } else {
            EXPECT_EQ(generation.ids, baseline->ids);
            EXPECT_EQ(generation.logits, baseline->logits);
        }
        workload->release();
    }
}

TEST(V41ArtifactWorkload, PassesNeedAPrefilledStateAndAFailedPassLeavesNone) {
    AdmissionRig rig("refusals");
    const std::vector<std::int64_t> prompt = promptIDs(5, rig.vocabularySize);
    rig.request.prompt = Prompt::tokenIDs(prompt);
    rig.request.maximumNewTokens = 4;
    const auto workload = rig.admit();
    const std::string noDecode = notReady("V4.1 decode has no admitted artifact and prefill state");
    EXPECT_FALSE(workload->beganExecution());
    EXPECT_EQ(refusalOf([&] { workload->decodeStep(1, {}); }), noDecode);
    EXPECT_TRUE(workload->beganExecution());
    EXPECT_EQ(refusalOf([&] { workload->decode(1, {}, {}); }), noDecode);
    EXPECT_EQ(refusalOf([&] {
                  workload->extend({1, 2}, 4, {}, {});
              }),
              notReady("a V4.1 later block has no admitted artifact and prefill state"));

    const std::int64_t limit = workload->model()->positionCount();
    const DeepSeekV41Step step = workload->prefill(prompt, limit, 4, {}, {});
    ASSERT_TRUE(workload->hasState());
    EXPECT_EQ(workload->state()->nextPosition, 5);
    // An id outside the vocabulary fails the pass; the state is gone and decoding stays refused.
    EXPECT_NE(refusalOf([&] { workload->decodeStep(rig.vocabularySize, {}); }), "accepted");
    EXPECT_FALSE(workload->hasState());
    EXPECT_EQ(refusalOf([&] { workload->decodeStep(step.greedyTokenID, {}); }), noDecode);
    workload->release();
}

// Release keeps the figures the summary reads, shuts the artifact down and lets go of everything;
// afterwards the passes refuse, the tile counts are the kept ones and the read-ahead is off.
TEST(V41ArtifactWorkload, ReleaseKeepsTheFiguresAndLeavesNothingOpen) {
    {
        // Warm what the first admission and the first passes set up once per process (allocator,
        // the array library's workers).
        AdmissionRig warm("release-warm");
        const std::vector<std::int64_t> prompt = promptIDs(6, warm.vocabularySize);
        warm.request.prompt = Prompt::tokenIDs(prompt);
        const auto workload = warm.admit();
        const DeepSeekV41Step step = workload->prefill(prompt, workload->model()->positionCount(), 6, {}, {});
        workload->decodeStep(step.greedyTokenID, {});
        workload->release();
    }
    const std::size_t threads = entriesIn("/proc/self/task");
    const std::size_t descriptors = entriesIn("/proc/self/fd");
    {
        AdmissionRig rig("release");
        const std::vector<std::int64_t> prompt = promptIDs(6, rig.vocabularySize);
        rig.request.prompt = Prompt::tokenIDs(prompt);
        rig.request.maximumNewTokens = 3;
        const auto workload = rig.admit();
        EXPECT_EQ(workload->released(), DeepSeekV41ReleasedFigures{});
        const std::int64_t limit = workload->model()->positionCount();
        workload->setCountingPhase(DeepSeekV41ExpertCountingPhase::prefill);
        const DeepSeekV41Step step = workload->prefill(prompt, limit, 6, {}, {});
        workload->setCountingPhase(DeepSeekV41ExpertCountingPhase::decode);
        workload->decodeStep(step.greedyTokenID, {});
        const DeepSeekV41ExpertTileCounts prefill = workload->expertTileCounts(DeepSeekV41ExpertCountingPhase::prefill);
        const DeepSeekV41ExpertTileCounts decode = workload->expertTileCounts(DeepSeekV41ExpertCountingPhase::decode);
        EXPECT_GT(prefill.reads + prefill.hits, 0);
        EXPECT_GT(decode.reads + decode.hits, 0);
        const std::int64_t reads = workload->expertTileReads();
        const std::int64_t hits = workload->expertTileHits();
        const std::optional<std::string> hostLine = workload->hostBufferLine();
        ASSERT_TRUE(hostLine.has_value());
        ASSERT_TRUE(workload->peakHostRetained().has_value());

        workload->release();
        EXPECT_FALSE(workload->hasArtifact());
        EXPECT_EQ(workload->authority(), nullptr);
        EXPECT_FALSE(workload->hasModel());
        EXPECT_FALSE(workload->hasState());
        const DeepSeekV41ReleasedFigures released = workload->released();
        EXPECT_EQ(released.tileReads, reads);
        // The views answer the kept figures once the artifact is gone.
        EXPECT_EQ(workload->expertTileReads(), reads);
        EXPECT_EQ(workload->expertTileHits(), hits);
        EXPECT_EQ(workload->hostBufferLine(), hostLine);
        EXPECT_FALSE(workload->peakHostRetained().has_value());
        EXPECT_EQ(workload->releasedHostRetained(), released.hostRetained);
        EXPECT_FALSE(workload->memoryDialCensus().has_value());
        EXPECT_EQ(workload->largestUnpinnedBlockReadBytes(), 0u);
        EXPECT_EQ(released.tileCounts, (std::vector<DeepSeekV41ExpertTileCounts>{prefill, decode}));
        EXPECT_EQ(workload->expertTileCounts(DeepSeekV41ExpertCountingPhase::decode), decode);
        EXPECT_EQ(released.hostBufferLine, hostLine);
        ASSERT_TRUE(released.hostRetained.has_value());
        EXPECT_EQ(released.hostRetained->planned, workload->plannedHostRetained());
        EXPECT_TRUE(released.hostRetained->atRelease.has_value());
        EXPECT_TRUE(released.readCounters.has_value());
        EXPECT_EQ(workload->readCounters(), released.readCounters);

        EXPECT_EQ(refusalOf([&] { workload->decodeStep(1, {}); }),
                  notReady("V4.1 decode has no admitted artifact and prefill state"));
        EXPECT_EQ(refusalOf([&] { workload->prefill(prompt, limit, 6, {}, {}); }),
                  notReady("the V4.1 workload was already released"));
        EXPECT_EQ(workload->configureDenseReadAhead(true, false), DeepSeekV41DenseReadAhead{});
        // Without session options the schedule needs no model: the whole prompt as the first block.
        EXPECT_EQ(workload->prepareSession(prompt, limit, 2).block, prompt);
        workload->release();
        EXPECT_EQ(workload->released(), released);
        // The facts stay for the summary.
        EXPECT_EQ(workload->blockCount(), workload->configuration().numberOfLayers);
        EXPECT_GT(workload->readArena().arenaBytes(), 0u);
    }
    EXPECT_EQ(entriesIn("/proc/self/task"), threads);
    EXPECT_EQ(entriesIn("/proc/self/fd"), descriptors);
}

// The dense read-ahead is granted only when asked for, for the read arena's read-ahead term, which
// the run's plan prices.
TEST(V41ArtifactWorkload, DenseReadAheadFollowsTheRequestAndHoldsTheArenasReadAheadTerm) {
    AdmissionRig rig("read-ahead");
    const auto workload = rig.admit();
    ASSERT_GT(workload->largestUnpinnedBlockReadBytes(), 0u);
    EXPECT_EQ(workload->configureDenseReadAhead(true, false),
              (DeepSeekV41DenseReadAhead{1, workload->readArena().readAheadBytes()}));
    EXPECT_EQ(workload->artifact()->readAheadDepth(), 1);
    EXPECT_EQ(workload->configureDenseReadAhead(false, false), DeepSeekV41DenseReadAhead{});
    EXPECT_EQ(workload->artifact()->readAheadDepth(), 0);
    workload->release();
}

TEST(V41ArtifactWorkload, InstrumentsOffGiveNoRecord) {
    AdmissionRig rig("instruments-off");
    const auto workload = rig.admit();
    EXPECT_EQ(workload->profile(), nullptr);
    EXPECT_FALSE(workload->profileRecord().has_value());
    EXPECT_FALSE(workload->instrumentRecord().has_value());
    workload->release();
    EXPECT_FALSE(workload->instrumentRecord().has_value());
}

// A profile asked for through the environment is shared by the artifact and the model, times the
// budget checks of every pass and names itself in the instrument record, also after release.
TEST(V41ArtifactWorkload, AProfileFromTheEnvironmentTimesThePasses) {
    AdmissionRig rig("profile");
    const std::vector<std::int64_t> prompt = promptIDs(4, rig.vocabularySize);
    rig.request.prompt = Prompt::tokenIDs(prompt);
    rig.factory.instruments = DeepSeekV41Instruments::fromEnvironment;
    ::setenv("CORVANE_V41_PROFILE", "timed", 1);
    std::shared_ptr<DeepSeekV41ArtifactWorkload> workload;
    try {
        workload = rig.admit();
    } catch (...) {
        ::unsetenv("CORVANE_V41_PROFILE");
        throw;
    }
    ::unsetenv("CORVANE_V41_PROFILE");
    ASSERT_NE(workload->profile(), nullptr);
    EXPECT_EQ(workload->artifact()->profile(), workload->profile());
    EXPECT_EQ(workload->model()->profile, workload->profile());
    std::int64_t checks = 0;
    workload->prefill(prompt, workload->model()->positionCount(), 4, [&checks] { ++checks; }, {});
    ASSERT_GT(checks, 0);
    const auto pass = workload->latestProfilePass();
    ASSERT_TRUE(pass.has_value());
    // The pass books the checks made while it is open: the caller's, and the artifact's own as it
    // opens units and reads expert rows (those sample the footprint through the sentry too), so
    // the count is at least one and not bounded by the caller's.
    EXPECT_GT(pass->budgetChecks, 0);
    EXPECT_EQ(workload->profileRecord()->passes.back(), *pass);
    workload->release();
    const auto instruments = workload->instrumentRecord();
    ASSERT_TRUE(instruments.has_value());
    EXPECT_EQ(instruments->profile, "timed");
    EXPECT_FALSE(instruments->trace.has_value());
}

}  // namespace
}  // namespace corvane
