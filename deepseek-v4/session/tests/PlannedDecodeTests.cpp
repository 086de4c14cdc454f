// A session's decode on its one-token step against the ordinary graph: the same logits bit for bit
// over passes of every layer kind (hash window, ratio-4 indexed, ratio-128 learned), with the
// routed halves computed from tiles in place and the feed-forward's stages replayed.
#include <gtest/gtest.h>

#include <cstring>

#include "deepseek-v4/residency/DeepSeekV4RunExperts.hpp"
#include "deepseek-v4/session/tests/SessionTestSupport.hpp"
#include "experts/step/StepTokenText.hpp"

namespace corvane {
namespace {

using namespace testing_v4;
using Session = DeepSeekV4GenerationSession;

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct Decoded {
    std::vector<std::vector<float>> logits;
    std::vector<StepTokenCounts> counts;
    std::size_t arenaBytes = 0;
    std::size_t fallbacks = 0;
};

// The prompt, then `passes` greedy decodes, planned or not, with or without the run's residency.
Decoded decodeGreedily(bool planned, bool residency, int passes) {
    auto run = generationInputs(admitWithLayerPlan());
    run.plannedDecode = planned;
    std::shared_ptr<DeepSeekV4RunExperts> experts;
    if (residency) {
        experts = DeepSeekV4RunExperts::create(*run.artifact, DeepSeekV4RunExperts::Configuration{20, 0});
        run.control->setResidency(experts);
    }
    auto started = Session::start(promptTokens(6), 32, run);
    Decoded out;
    std::int64_t token = started.greedyTokenID;
    for (int pass = 0; pass < passes; ++pass) {
        auto decoded = started.session->decode(token, run);
        token = decoded.greedyTokenID;
        out.logits.push_back(std::move(decoded.logits));
        EXPECT_EQ(decoded.step.has_value(), planned);
        if (decoded.step) out.counts.push_back(*decoded.step);
    }
    out.arenaBytes = started.session->step().arenaBytes();
    out.fallbacks = started.session->step().fallbackCount();
    started.session->release();
    if (experts) experts->shutdown();
    return out;
}

TEST(PlannedDecode, GivesTheOrdinaryLogitsBitForBitAndReplaysAfterTheFirstPass) {
    constexpr int passes = 5;
    for (const bool residency : {false, true}) {
        SCOPED_TRACE(residency ? "run residency, 20 tiles a dispatch" : "a backend per layer step");
        const Decoded ordinary = decodeGreedily(false, residency, passes);
        const Decoded planned = decodeGreedily(true, residency, passes);
        ASSERT_EQ(planned.logits.size(), ordinary.logits.size());
        for (std::size_t i = 0; i < planned.logits.size(); ++i) {
            EXPECT_TRUE(sameBits(planned.logits[i], ordinary.logits[i])) << "pass " << i;
        }
        ASSERT_EQ(planned.counts.size(), static_cast<std::size_t>(passes));
        // Every layer's routed half is grouped kernel calls; from the second pass on every stage
        // is a replay of its plan.
        for (const StepTokenCounts& c : planned.counts) EXPECT_GE(c.expertKernelCalls, 3 * 4) << stepCountsText(c);
        EXPECT_GT(planned.counts.back().replays, 0u) << stepCountsText(planned.counts.back());
        EXPECT_GT(planned.counts.back().replayedOperations, 0u);
        EXPECT_GT(planned.arenaBytes, 0u);
        EXPECT_EQ(planned.fallbacks, 0u);
        EXPECT_LE(planned.arenaBytes, Session::stepArenaBound(admitWithLayerPlan()->plan().config));
    }
}

}  // namespace
}  // namespace corvane
