/*
 * Checks the arithmetic on the timing of a pass: ranking its terms, finding the unattributed
 * remainder, testing consistency, merging several summaries, naming terms and reading and writing
 * JSON. Small builders make terms that count towards the pass and terms that are only reported
 * next to it, and that one flag decides which sums a term enters. Expected values are mostly
 * binary fractions, so they can be compared exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include "runs/contract/RunPhaseSummary.hpp"

namespace corvane {
namespace {

// The final true puts the seconds into the pass's own time, so they add to attributedSeconds and
// reduce the remainder.
RunPhaseTerm inside(std::string name, double seconds, std::optional<std::int64_t> count = std::nullopt) {
    return {std::move(name), seconds, count, true};
}
// The final false keeps the seconds out of the attributed sum, so they may exceed the pass itself.
RunPhaseTerm beside(std::string name, double seconds) { return {std::move(name), seconds, std::nullopt, false}; }

RunPhaseSummary decode(double seconds, std::vector<RunPhaseTerm> terms, std::int64_t count = 1) {
    return RunPhaseSummary(RunPassKind::decode, 0, count, seconds, std::move(terms));
}

TEST(RunPhaseSummary, RanksInsideTermsAndAppendsTheRemainder) {
    // The inside terms give 0.5 + 1.0 = 1.5, which leaves 2.0 - 1.5 = 0.5 unattributed. The 10
    // seconds of layerTotal enter neither figure.
    const auto summary = decode(2.0, {inside("a", 0.5), beside("layerTotal", 10), inside("b", 1.0)});
    const auto ranked = summary.rankedTerms();
    ASSERT_EQ(ranked.size(), 3u);
    EXPECT_EQ(ranked[0].name, "b");
    EXPECT_EQ(ranked[1].name, "a");
    EXPECT_EQ(ranked[2], inside("unattributed", 0.5));
    EXPECT_EQ(summary.attributedSeconds(), 1.5);
    // With nothing left over, no remainder term is added.
    EXPECT_EQ(decode(2.0, {inside("a", 2.0)}).rankedTerms().size(), 1u);
    // Terms longer than the pass give a negative remainder, 1.0 - 2.0, which is not clamped to
    // zero.
    EXPECT_EQ(decode(1.0, {inside("a", 2.0)}).unattributedSeconds(), -1.0);
    // Equal terms keep their given order. The remainder here is about 0.4, larger than either
    // term, yet it does not come first, because it is appended after ranking.
    const auto ties = decode(1.0, {inside("first", 0.3), inside("second", 0.3)}).rankedTerms();
    EXPECT_EQ(ties[0].name, "first");
    EXPECT_EQ(ties[1].name, "second");
}

TEST(RunPhaseSummary, ATermOfNoNumberRanksLastAndTheOthersKeepTheirOrder) {
    // NaN compares false with everything, so a plain greater-than is no valid sort order once it
    // is present; the ranking has to place it explicitly.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto ranked =
        decode(10.0, {inside("small", 0.1), inside("unknown", nan), inside("large", 3.0), inside("middle", 1.0)})
            .rankedTerms();
    // At least four, since the remainder is NaN as well and the test leaves open whether it is
    // listed.
    ASSERT_GE(ranked.size(), 4u);
    EXPECT_EQ(ranked[0].name, "large");
    EXPECT_EQ(ranked[1].name, "middle");
    EXPECT_EQ(ranked[2].name, "small");
    EXPECT_EQ(ranked[3].name, "unknown");
}

struct ConsistencyCase {
    std::string name;
    RunPhaseSummary summary;
    bool consistent;
};
std::ostream& operator<<(std::ostream& out, const ConsistencyCase& c) { return out << c.name; }

class RunPhaseConsistency : public ::testing::TestWithParam<ConsistencyCase> {};

TEST_P(RunPhaseConsistency, ChecksTimesAndTheirSum) {
    EXPECT_EQ(GetParam().summary.isConsistent(), GetParam().consistent);
}

// A sum may exceed the pass by half a microsecond but not by two, which leaves room for rounding.
// Terms beside the pass may be longer than it, but a negative one is still refused. Negative zero
// is accepted because it is not below zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunPhaseConsistency,
    ::testing::Values(ConsistencyCase{"sound", decode(1.0, {inside("a", 0.5), beside("b", 3)}), true},
                      ConsistencyCase{"nanPass", decode(std::nan(""), {}), false},
                      ConsistencyCase{"infinitePass", decode(std::numeric_limits<double>::infinity(), {}), false},
                      ConsistencyCase{"negativeBesideTerm", decode(1.0, {beside("b", -0.1)}), false},
                      ConsistencyCase{"negativeZeroPass", decode(-0.0, {}), true},
                      ConsistencyCase{"twoMicrosecondsOver", decode(1.0, {inside("a", 1.000002)}), false},
                      ConsistencyCase{"halfAMicrosecondOver", decode(1.0, {inside("a", 1.0000005)}), true}),
    [](const auto& info) { return info.param.name; });

TEST(RunPhaseSummary, DerivedValues) {
    // The constructor raises a negative pass count to 0, for which secondsPerPass has no value.
    EXPECT_EQ(RunPhaseSummary(RunPassKind::decode, {}, -4, 1.0, {}).passCount, 0);
    EXPECT_FALSE(decode(1.0, {}, 0).secondsPerPass().has_value());
    EXPECT_EQ(decode(3.0, {}, 2).secondsPerPass(), std::optional<double>(1.5));
    EXPECT_FALSE(decode(0.0, {}).fraction(1).has_value());
    // When a name occurs twice the first term answers: 1, neither 5 nor the sum 6.
    EXPECT_EQ(decode(2.0, {inside("a", 1), inside("a", 5)}).termSeconds("a"), std::optional<double>(1));
    EXPECT_EQ(decode(2.0, {inside("a", 1), beside("b", 5)}).outsidePassTerms().size(), 1u);
}

TEST(RunPhaseSummary, MergesSummariesOfOneKind) {
    EXPECT_FALSE(RunPhaseSummary::merged({}).has_value());
    EXPECT_FALSE(RunPhaseSummary::merged({RunPhaseSummary(RunPassKind::prefill, 0, 1, 1, {}), decode(1, {})}));
    // Seconds add up to 1 + 2 + 3 = 6 and passes to 3. For gpuWait the seconds are 0.25 + 0.5 +
    // 0.25 = 1.0 and the counts 2 + 3 + 4 = 9, while x is kept although only one summary has it.
    const auto merged = RunPhaseSummary::merged({decode(1, {inside("gpuWait", 0.25, 2)}),
                                                 decode(2, {inside("gpuWait", 0.5, 3), beside("x", 1)}),
                                                 decode(3, {inside("gpuWait", 0.25, 4)})});
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->passCount, 3);
    // A merged summary stands for several passes, so it has no single index.
    EXPECT_FALSE(merged->passIndex.has_value());
    EXPECT_EQ(merged->passSeconds, 6);
    ASSERT_EQ(merged->terms.size(), 2u);
    EXPECT_EQ(merged->terms[0], inside("gpuWait", 1.0, 9));
    EXPECT_EQ(merged->terms[1], beside("x", 1));
    // One uncounted part makes the merged count absent, because a partial total would look
    // complete.
    const auto uncounted =
        RunPhaseSummary::merged({decode(1, {inside("gpuWait", 1, 2)}), decode(1, {inside("gpuWait", 1)})});
    EXPECT_FALSE(uncounted->terms[0].count.has_value());
    // Adding 1 to the largest count would overflow, so the count is dropped.
    const auto overflowing = RunPhaseSummary::merged(
        {decode(1, {inside("a", 1, std::numeric_limits<std::int64_t>::max())}), decode(1, {inside("a", 1, 1)})});
    EXPECT_FALSE(overflowing->terms[0].count.has_value());
}

TEST(RunPhaseTermName, DisplayNamesAndExplanations) {
    EXPECT_EQ(RunPhaseTermName::displayName("deterministicRead"), "Model weight reads");
    EXPECT_EQ(RunPhaseTermName::displayName("fooBar"), "Foo bar");
    EXPECT_EQ(RunPhaseTermName::displayName("hostCopyWait"), "Host copy wait");
    // Each capital after the start begins a new word, so adjacent capitals are split apart. Names
    // such as deterministicRead have a fixed wording instead.
    EXPECT_EQ(RunPhaseTermName::displayName("readIOWait"), "Read i o wait");
    EXPECT_EQ(RunPhaseTermName::displayName("X"), "X");
    EXPECT_EQ(RunPhaseTermName::displayName(""), "");
    EXPECT_FALSE(RunPhaseTermName::explanation("engramPageRead").has_value());
    EXPECT_EQ(RunPhaseTermName::explanation("reclaim"), std::optional<std::string>("Returning pages at a boundary."));
}

TEST(RunPhaseSummaryJSON, WritesDerivedSecondsAndReadsDefaults) {
    const auto summary = decode(2.0, {inside("a", 1.5, 3), beside("b", 1)});
    const nlohmann::json json = summary;
    EXPECT_EQ(json["attributedSeconds"], 1.5);
    EXPECT_EQ(json["unattributedSeconds"], 0.5);
    EXPECT_FALSE(json["terms"][1].contains("count"));
    EXPECT_EQ(json.get<RunPhaseSummary>(), summary);
    // A null passCount reads as the default 1, and a term without the inside flag counts as
    // inside.
    const auto read = nlohmann::json::parse(
                          R"({"passKind": "prefill", "passSeconds": 1, "terms": [{"name": "a", "seconds": 0.5}],
                              "passCount": null})")
                          .get<RunPhaseSummary>();
    EXPECT_EQ(read.passCount, 1);
    EXPECT_TRUE(read.terms[0].isInsidePass);
    // Reading keeps -2 as written, unlike the constructor, which would store 0.
    EXPECT_EQ(nlohmann::json::parse(R"({"passKind": "decode", "passSeconds": 1, "terms": [], "passCount": -2})")
                  .get<RunPhaseSummary>()
                  .passCount,
              -2);
    EXPECT_THROW(
        nlohmann::json::parse(R"({"passKind": "Decode", "passSeconds": 1, "terms": []})").get<RunPhaseSummary>(),
        StrictReadError);
}

}  // namespace
}  // namespace corvane
