// A pass's summary terms as every family builds them: a term's seconds never below 0, the two read
// terms beside a pass never above it, the pass's kind by its index and no summary for terms that do
// not fit the pass; read back as the shares the benches print.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runners/telemetry/ReadComputeShares.hpp"

namespace corvane {
namespace {

TEST(PassPhaseTerms, ReadTermsStayInsideTheirPassAndTermsNeverGoBelowZero) {
    struct Case {
        std::string name;
        double busy;
        double overlap;
        double expectedBusy;
        double expectedOverlap;
    };
    const std::vector<Case> cases{
        {"inside the pass", 0.25, 0.125, 0.25, 0.125},
        {"longer than the pass", 3.0, 2.5, 1.0, 1.0},
        {"negative", -0.5, -0.25, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RunPhaseTerm> terms;
        addReadComputeTerms(terms, c.busy, 12, c.overlap, 1.0);
        const std::vector<RunPhaseTerm> expected{
            {std::string(ReadComputeTermName::readBusy), c.expectedBusy, 12, false},
            {std::string(ReadComputeTermName::readComputeOverlap), c.expectedOverlap, std::nullopt, false}};
        EXPECT_EQ(terms, expected);
    }
    EXPECT_EQ(passPhaseTerm(RunPhaseTermName::reclaim, -1e-7, 3, true),
              (RunPhaseTerm{std::string(RunPhaseTermName::reclaim), 0.0, 3, true}));
}

TEST(PassPhaseTerms, ASummaryIsThePrefillsAtIndexZeroAndAbsentWhenItsTermsPassThePass) {
    const auto terms = [](double inside) {
        std::vector<RunPhaseTerm> made{passPhaseTerm(RunPhaseTermName::expertIOWait, inside, 4, true),
                                       passPhaseTerm(RunPhaseTermName::layerTotal, 5.0, 2, false)};
        addReadComputeTerms(made, 0.5, 7, 0.25, 1.0);
        return made;
    };
    const auto prefill = fittedPassSummary(0, 1.0, terms(0.4));
    ASSERT_TRUE(prefill);
    EXPECT_EQ(prefill->passKind, RunPassKind::prefill);
    const auto decode = fittedPassSummary(3, 1.0, terms(0.4));
    ASSERT_TRUE(decode);
    EXPECT_EQ(decode->passKind, RunPassKind::decode);
    EXPECT_EQ(decode->passIndex, 3);
    const auto shares = readComputeShares({*prefill, *decode});
    ASSERT_TRUE(shares);
    EXPECT_EQ(shares->passCount, 1);
    EXPECT_DOUBLE_EQ(*shares->deviceBusy, 0.5);
    EXPECT_DOUBLE_EQ(*shares->overlap, 0.25);
    EXPECT_DOUBLE_EQ(shares->expertReadWait, 0.4);
    // A term beside the pass may be longer than it; the terms inside may not.
    EXPECT_FALSE(fittedPassSummary(1, 1.0, terms(1.5)));
}

}  // namespace
}  // namespace corvane
