/*
 * Checks how K3DecodeReport turns a run's figures into a peak verdict, a headline, result lines
 * and a JSON document. No model is run: reportValues supplies one well-behaved set of figures, and
 * the tests change a few fields and compare exact text. Several tests go on changing the same
 * values, so their later expectations depend on the earlier assignments.
 */
#include "scenarios/k3/K3DecodeReport.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace corvane {
namespace {

using K3DecodeReport::LayerSample;
using K3DecodeReport::PeakJudgement;

// 90 s reads as "1.5 min" and 1024 B as "1.0 KiB", half of the budget. The Mac's token and the
// comparison are left unset.
K3DecodeReport::Values reportValues() {
    K3DecodeReport::Values v;
    v.greedyTokenId = 3372;
    v.wallSeconds = 90;
    v.peakFootprintBytes = 1024;
    v.declaredBudgetBytes = 2048;
    v.budgetRespected = true;
    v.logitsSHA256 = "ab";
    v.thermalTrail = {{"nominal", 0, 0, -1}};
    return v;
}

LayerSample sampleOf(std::uint64_t footprint) {
    LayerSample sample;
    sample.footprintBytes = footprint;
    return sample;
}

TEST(K3DecodeReport, ThePeakIsTheLargerOfTheProcessPeakAndTheSamples) {
    struct Case {
        const char* name;
        std::uint64_t processPeak;
        std::vector<LayerSample> samples;
        std::uint64_t finalFootprint;
        std::uint64_t budget;
        PeakJudgement expected;
    };
    // A peak equal to the budget passes. A peak of 0 means that nothing could be read and fails
    // even with a budget of 0, where a bare 0 <= 0 would pass. The final footprint decides when
    // there is neither a process peak nor a sample.
    const std::vector<Case> cases{
        {"process peak wins", 900, {sampleOf(100), sampleOf(300)}, 50, 1000, {900, true}},
        {"a sample above the process peak", 100, {sampleOf(1200)}, 50, 1000, {1200, false}},
        {"no samples: the final footprint", 0, {}, 700, 1000, {700, true}},
        {"equal to the budget", 1000, {}, 0, 1000, {1000, true}},
        {"nothing readable", 0, {sampleOf(0)}, 0, 1000, {0, false}},
        {"nothing readable and no budget", 0, {}, 0, 0, {0, false}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(K3DecodeReport::judgePeak(c.processPeak, c.samples, c.finalFootprint, c.budget), c.expected)
            << c.name;
    }
}

TEST(K3DecodeReport, TheHeadlineNamesADifferentTokenFirstAndABudgetOverrunLast) {
    K3DecodeReport::Values v = reportValues();
    EXPECT_EQ(K3DecodeReport::headline(v), "token 3372 in 1.5 min, peak 1.0 KiB");
    // An id that agrees with the run's adds nothing to the headline.
    v.macGreedyTokenId = 3372;
    EXPECT_EQ(K3DecodeReport::headline(v), "token 3372 in 1.5 min, peak 1.0 KiB");
    v.greedyTokenId = 7;
    // budgetRespected is still true here, so the headline works out the overrun from the figures
    // themselves: 1024 is more than 512.
    v.declaredBudgetBytes = 512;
    EXPECT_EQ(K3DecodeReport::headline(v),
              "token 7 in 1.5 min, peak 1.0 KiB (Mac 3372 \u2014 see routing margin), OVER BUDGET");
    // 0 is below 512, but it counts as unreadable and not as within the budget.
    v.peakFootprintBytes = 0;
    EXPECT_EQ(K3DecodeReport::headline(v),
              "token 7 in 1.5 min, peak 0 B (Mac 3372 \u2014 see routing margin), peak unreadable");
}

TEST(K3DecodeReport, TheLinesFollowTheRunsKnobs) {
    K3DecodeReport::Values v = reportValues();
    std::vector<std::string> lines = K3DecodeReport::lines(v);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[3], "vs Mac: comparison unavailable");
    EXPECT_EQ(lines[4], "top1-top2 0.0000 (Mac unavailable), min routing margin 0.000e+00");
    EXPECT_EQ(lines[5], "thermal nominal");

    v.thermalTrail.push_back({"serious", 3, 0, 4});
    v.deterministicReadAheadDepth = 1;
    v.deterministicReadAhead.stagedLayerCount = 3;
    v.deterministicReadAhead.prefetchWaitSeconds = 1;
    v.deterministicReadAhead.stageReadSeconds = 4;
    v.nonFiniteLogits = 2;
    lines = K3DecodeReport::lines(v);
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[5], "thermal nominal -> serious");
    EXPECT_EQ(
        lines[6],
        "read-ahead: 3 staged / 0 skipped / 0 missed, waited 1.0 s of 4.0 s staged (75% hidden), peak staged 0 B");
    EXPECT_EQ(lines.back(), "2 NON-FINITE LOGITS");
}

TEST(K3DecodeReport, NonFiniteFiguresAreWrittenAsTextAndNamed) {
    K3DecodeReport::Values v = reportValues();
    // JSON has no number for NaN or infinity, so such values are stored as strings. One log line
    // names the paths of all three, in the document's sorted key order, which puts top1Top2Gap
    // before top8.
    v.top8 = {{5, std::nan("")}, {6, -INFINITY}};
    v.top1Top2Gap = std::nan("");
    std::vector<std::string> logged;
    const ScenarioResult result =
        K3DecodeReport::result(v, [&logged](const std::string& line) { logged.push_back(line); });
    ASSERT_TRUE(result.json.has_value());
    const nlohmann::json document = nlohmann::json::parse(*result.json);
    EXPECT_EQ(document["top8"][0]["logit"], "nan");
    EXPECT_EQ(document["top8"][1]["logit"], "-inf");
    EXPECT_EQ(document["top1Top2Gap"], "nan");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "non-finite values written as text: /top1Top2Gap, /top8/0/logit, /top8/1/logit");
    EXPECT_EQ(document["battery"], nlohmann::json::object());
}

}  // namespace
}  // namespace corvane
