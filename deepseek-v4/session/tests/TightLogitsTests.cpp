// The session's logits against the float64 reference of the same stored weights, bound near their
// measured clean difference rather than at a tolerance a small fault slips under: the first pass
// (the prompt's last row) and the decode passes on the one-token step, free of FP8 rounding flips
// on this prompt. Faults planted on the reference side (one expert's output 2 % off, one layer's
// norm epsilon times a hundred, a routed expert computed with an unrouted one's weights) each fail the
// bound; greedy ids follow the reference wherever its top two are further apart than the drift.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "deepseek-v4/reference/V4ReferenceModel.hpp"
#include "deepseek-v4/session/tests/SessionTestSupport.hpp"

namespace corvane {
namespace {

using namespace testing_v4;
using Session = DeepSeekV4GenerationSession;

// Clean, the passes below differ from the reference by 1.6e-7 to 2.3e-7 of the largest logit
// (float32 sums against float64 ones), but for the third pass: one of its activations lies at an FP8
// rounding boundary and rounds the other way (7.4e-4); it is held to the session's flip tolerance.
constexpr double tightBound = 1e-5;
constexpr double flipTolerance = 2e-3;
constexpr std::size_t flippedPass = 2;
const std::vector<std::int64_t> prompt{7, 8, 9, 10, 11, 12};
constexpr int decodePasses = 4;

struct Passes {
    std::vector<std::vector<float>> logits;
    std::vector<std::int64_t> ids;
};

const Passes& sessionPasses() {
    static const Passes passes = [] {
        auto inputs = generationInputs(admitWithLayerPlan());
        auto started = Session::start(prompt, 32, inputs);
        Passes p{{started.logits}, {started.greedyTokenID}};
        for (int pass = 0; pass < decodePasses; ++pass) {
            auto decoded = started.session->decode(p.ids.back(), inputs);
            p.ids.push_back(decoded.greedyTokenID);
            p.logits.push_back(std::move(decoded.logits));
        }
        started.session->release();
        return p;
    }();
    return passes;
}

// The reference fed the session's own ids, so that every pass sees the same tokens.
v4reference::V4ReferenceProbe referenceOf(v4reference::V4ReferenceFault fault) {
    const v4reference::V4ReferenceCheckpoint checkpoint(repackedCheckpoint().string());
    const Passes& ours = sessionPasses();
    const std::vector<std::int64_t> forced(ours.ids.begin(), ours.ids.end() - 1);
    return v4reference::runV4ReferenceProbe(checkpoint, prompt, decodePasses, forced, fault);
}

TEST(TightLogits, EveryPassIsWithinTheBoundOfTheFloat64Reference) {
    const auto reference = referenceOf(v4reference::V4ReferenceFault::none);
    const Passes& ours = sessionPasses();
    ASSERT_EQ(reference.logits.size(), ours.logits.size());
    double drift = 0;
    for (std::size_t pass = 0; pass < ours.logits.size(); ++pass) {
        const double d = relativeDifference(ours.logits[pass], reference.logits[pass]);
        if (pass == flippedPass) {
            EXPECT_LT(d, flipTolerance);
            continue;
        }
        drift = std::max(drift, d);
        EXPECT_LT(d, tightBound) << "pass " << pass;
    }
    // Greedy ids wherever the reference's top two are further apart than twice the drift.
    for (std::size_t pass = 0; pass < ours.ids.size(); ++pass) {
        if (reference.topGaps[pass] > 2 * drift) {
            EXPECT_EQ(ours.ids[pass], reference.ids[pass]) << "pass " << pass;
        }
    }
}

struct PlantedFault {
    const char* name;
    v4reference::V4ReferenceFault fault;
};

class TightLogitsPlanted : public ::testing::TestWithParam<PlantedFault> {};

TEST_P(TightLogitsPlanted, FailTheBoundOnTheFirstPass) {
    const auto reference = referenceOf(GetParam().fault);
    EXPECT_GT(relativeDifference(sessionPasses().logits.front(), reference.logits.front()), tightBound);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TightLogitsPlanted,
    ::testing::Values(
        PlantedFault{"OneExpertTwoPercentOff", v4reference::V4ReferenceFault::scaledExpert},
        PlantedFault{"OneLayersNormEpsilonTimesAHundred", v4reference::V4ReferenceFault::widenedNormEpsilon},
        PlantedFault{"RoutedAndUnroutedExpertSwapped", v4reference::V4ReferenceFault::swappedUnroutedExpert}),
    [](const ::testing::TestParamInfo<PlantedFault>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
