/*
 * Checks three parts of drafting: the lookup that proposes a next token from the sequence's own
 * history, the policy read from environment variables, and the ratios and JSON of the draft
 * counters. Each part has a table of named cases run through one parameterized test, and plain
 * tests cover what does not fit a table. The environment is passed in as a map, so the cases never
 * touch the process's own variables. Every test builds its own objects, so no order between them
 * is needed.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "runners/drafting/DeepSeekV4DraftMetrics.hpp"
#include "runners/drafting/DeepSeekV4DraftPolicy.hpp"
#include "runners/drafting/DeepSeekV4PromptLookupDrafter.hpp"

namespace corvane {
namespace {

using Proposal = DeepSeekV4PromptLookupDrafter::Proposal;

// The orders are the suffix lengths to try, in the order listed. The expected proposal holds the
// proposed token and then the length of the suffix that matched; nullopt means no proposal. The
// name becomes part of the test's name, so it must be unique and made of letters and digits.
struct LookupCase {
    std::string name;
    std::vector<std::int64_t> orders;
    std::vector<std::int64_t> sequence;
    std::optional<Proposal> expected;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of its
// type. Without it a failure would print the case as raw bytes.
void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.name; }

class PromptLookupProposals : public ::testing::TestWithParam<LookupCase> {};

TEST_P(PromptLookupProposals, FollowTheLatestEarlierOccurrence) {
    const LookupCase& c = GetParam();
    DeepSeekV4PromptLookupDrafter drafter(c.orders);
    drafter.append(c.sequence);
    EXPECT_EQ(drafter.proposal(), c.expected);
    // Appending one by one builds the same drafter.
    DeepSeekV4PromptLookupDrafter oneByOne(c.orders);
    for (const std::int64_t id : c.sequence) oneByOne.append(id);
    EXPECT_EQ(oneByOne, drafter);
    EXPECT_EQ(oneByOne.proposal(), c.expected);
}

// A proposal is the token that followed an earlier copy of the current suffix. In 5 6 7 5 6 the
// trigram 7 5 6 is new, so the bigram 5 6 matches at the start and gives 7. In 1 2 9 1 2 8 1 2 the
// later copy of 1 2 gives 8, not 9. Copies may overlap: 4 4 4 holds just one trigram, the suffix
// itself, but a fourth 4 adds an earlier one, followed by 4.
INSTANTIATE_TEST_SUITE_P(
    Sequences, PromptLookupProposals,
    ::testing::Values(LookupCase{"BigramWhenTheTrigramIsNew", {3, 2}, {5, 6, 7, 5, 6}, Proposal{7, 2}},
                      LookupCase{"TrigramPreferred", {3, 2}, {1, 2, 3, 1, 2, 3, 1, 2}, Proposal{3, 3}},
                      LookupCase{"TheListedOrderWins", {2, 3}, {1, 2, 3, 1, 2, 3, 1, 2}, Proposal{3, 2}},
                      LookupCase{"LatestOccurrenceWins", {2}, {1, 2, 9, 1, 2, 8, 1, 2}, Proposal{8, 2}},
                      LookupCase{"Empty", {3, 2}, {}, std::nullopt},
                      LookupCase{"NoSuffixOfLengthK", {3}, {4, 4, 4}, std::nullopt},
                      LookupCase{"OneMoreTokenGivesASuffix", {3}, {4, 4, 4, 4}, Proposal{4, 3}},
                      LookupCase{"TheCurrentSuffixIsNotItsOwnMatch", {2}, {1, 2}, std::nullopt},
                      LookupCase{"NothingRepeats", {3, 2, 1}, {1, 2, 3, 4, 5}, std::nullopt},
                      LookupCase{"UnigramOrder", {1}, {7, 8, 7}, Proposal{8, 1}}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return info.param.name; });

TEST(DeepSeekV4PromptLookupDrafter, AnOrderBelowOneIsAProgrammingError) {
    // One order below one is enough to refuse the list, even beside a good one. An empty list is
    // allowed.
    EXPECT_THROW(DeepSeekV4PromptLookupDrafter({3, 0}), std::invalid_argument);
    EXPECT_THROW(DeepSeekV4PromptLookupDrafter({-1}), std::invalid_argument);
    EXPECT_NO_THROW(DeepSeekV4PromptLookupDrafter({}));
}

TEST(DeepSeekV4PromptLookupDrafter, EqualityComparesOrdersAndSequence) {
    DeepSeekV4PromptLookupDrafter a({3, 2});
    DeepSeekV4PromptLookupDrafter b({3, 2});
    a.append(std::vector<std::int64_t>{1, 2});
    // The orders are equal here, so the sequence alone makes the difference.
    EXPECT_NE(a, b);
    b.append(std::vector<std::int64_t>{1, 2});
    EXPECT_EQ(a, b);
    EXPECT_NE(a, DeepSeekV4PromptLookupDrafter({2, 3}));
}

using Environment = std::map<std::string, std::string>;

// The expected variant also picks the path of the test: a policy must be read back equal, a string
// must be the exact text of the refusal.
struct PolicyCase {
    std::string name;
    Environment environment;
    // The policy, or the refusal's text.
    std::variant<DeepSeekV4DraftPolicy, std::string> expected;
};
void PrintTo(const PolicyCase& c, std::ostream* out) { *out << c.name; }

class DraftPolicyFromEnvironment : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(DraftPolicyFromEnvironment, ReadsTheTwoVariables) {
    const PolicyCase& c = GetParam();
    if (const auto* policy = std::get_if<DeepSeekV4DraftPolicy>(&c.expected)) {
        const DeepSeekV4DraftPolicy read = DeepSeekV4DraftPolicy::fromEnvironment(c.environment);
        EXPECT_EQ(read, *policy);
        // Off is the one policy that counts as disabled; prompt lookup and forced drafting both
        // count as enabled.
        EXPECT_EQ(read.isEnabled(), !std::holds_alternative<DeepSeekV4DraftPolicy::Off>(policy->value));
        return;
    }
    try {
        (void)DeepSeekV4DraftPolicy::fromEnvironment(c.environment);
        // Reached only when the read returned without throwing, so a value wrongly accepted fails
        // the case instead of passing unnoticed.
        ADD_FAILURE() << "accepted";
    } catch (const DeepSeekV4DraftPolicyError& error) {
        EXPECT_EQ(std::string(error.what()), std::get<std::string>(c.expected));
        EXPECT_TRUE(std::holds_alternative<DeepSeekV4DraftPolicyError::Invalid>(error.errorCase()));
    }
}

const DeepSeekV4DraftPolicy off{DeepSeekV4DraftPolicy::Off{}};
const DeepSeekV4DraftPolicy lookup{DeepSeekV4DraftPolicy::PromptLookup{{3, 2}}};
// The token is the fallback, which is 0 when its variable is not set. Forced drafting has the same
// orders, 3 then 2, as prompt lookup.
DeepSeekV4DraftPolicy forced(std::int64_t token) { return {DeepSeekV4DraftPolicy::Forced{token, {3, 2}}}; }
// The refusal repeats the variable's name and value. The fallback is repeated exactly as given, so
// " 12" keeps its space, while the main variable is shown after trimming and lowercasing, so "
// Maybe " becomes "maybe".
const std::string badFallback = "CORVANE_V4_DRAFT_FALLBACK_TOKEN=";
const std::string notAccepted = " is not a value this runner accepts";

// The two variables follow different rules. The main one loses surrounding spaces and tabs and
// ignores case, but a line break is kept and makes "on" invalid. The fallback is not trimmed: it
// takes one optional sign and decimal digits, and the value must lie from 0 to
// 9223372036854775807. So "+12" is 12 and "-0" is 0, while "-3" and the next number above the
// largest are refused. It is checked only under forced drafting, which is why "junk" alone still
// gives the off policy.
INSTANTIATE_TEST_SUITE_P(
    Values, DraftPolicyFromEnvironment,
    ::testing::Values(
        PolicyCase{"Unset", {}, off}, PolicyCase{"Empty", {{"CORVANE_V4_DRAFT", ""}}, off},
        PolicyCase{"SpacedUppercaseOff", {{"CORVANE_V4_DRAFT", " \tOFF  "}}, off},
        PolicyCase{"False", {{"CORVANE_V4_DRAFT", "False"}}, off}, PolicyCase{"Zero", {{"CORVANE_V4_DRAFT", "0"}}, off},
        PolicyCase{"True", {{"CORVANE_V4_DRAFT", "TRUE"}}, lookup},
        PolicyCase{"On", {{"CORVANE_V4_DRAFT", "on"}}, lookup}, PolicyCase{"One", {{"CORVANE_V4_DRAFT", "1"}}, lookup},
        PolicyCase{"ForcedWithoutFallback", {{"CORVANE_V4_DRAFT", "forced"}}, forced(0)},
        PolicyCase{
            "ForceWithPlus", {{"CORVANE_V4_DRAFT", "Force"}, {"CORVANE_V4_DRAFT_FALLBACK_TOKEN", "+12"}}, forced(12)},
        PolicyCase{"ForcedWithMinusZero",
                   {{"CORVANE_V4_DRAFT", "forced"}, {"CORVANE_V4_DRAFT_FALLBACK_TOKEN", "-0"}},
                   forced(0)},
        PolicyCase{"ForcedWithTheLargest",
                   {{"CORVANE_V4_DRAFT", "forced"}, {"CORVANE_V4_DRAFT_FALLBACK_TOKEN", "9223372036854775807"}},
                   forced(9'223'372'036'854'775'807)},
        PolicyCase{"FallbackWithASpace",
                   {{"CORVANE_V4_DRAFT", "forced"}, {"CORVANE_V4_DRAFT_FALLBACK_TOKEN", " 12"}},
                   badFallback + " 12" + notAccepted},
        PolicyCase{"NegativeFallback",
                   {{"CORVANE_V4_DRAFT", "forced"}, {"CORVANE_V4_DRAFT_FALLBACK_TOKEN", "-3"}},
                   badFallback + "-3" + notAccepted},
        PolicyCase{"EmptyFallback",
                   {{"CORVANE_V4_DRAFT", "forced"}, {"CORVANE_V4_DRAFT_FALLBACK_TOKEN", ""}},
                   badFallback + notAccepted},
        PolicyCase{"SignAlone",
                   {{"CORVANE_V4_DRAFT", "forced"}, {"CORVANE_V4_DRAFT_FALLBACK_TOKEN", "+"}},
                   badFallback + "+" + notAccepted},
        PolicyCase{"TwoSigns",
                   {{"CORVANE_V4_DRAFT", "forced"}, {"CORVANE_V4_DRAFT_FALLBACK_TOKEN", "+-1"}},
                   badFallback + "+-1" + notAccepted},
        PolicyCase{"OutOfRange",
                   {{"CORVANE_V4_DRAFT", "forced"}, {"CORVANE_V4_DRAFT_FALLBACK_TOKEN", "9223372036854775808"}},
                   badFallback + "9223372036854775808" + notAccepted},
        PolicyCase{"HexFallback",
                   {{"CORVANE_V4_DRAFT", "forced"}, {"CORVANE_V4_DRAFT_FALLBACK_TOKEN", "0x10"}},
                   badFallback + "0x10" + notAccepted},
        PolicyCase{"NotUTF8Fallback",
                   {{"CORVANE_V4_DRAFT", "forced"}, {"CORVANE_V4_DRAFT_FALLBACK_TOKEN", "1\xff"}},
                   badFallback + "1\xff" + notAccepted},
        PolicyCase{"TheFallbackAloneChangesNothing", {{"CORVANE_V4_DRAFT_FALLBACK_TOKEN", "junk"}}, off},
        PolicyCase{"Maybe", {{"CORVANE_V4_DRAFT", " Maybe "}}, "CORVANE_V4_DRAFT=maybe" + notAccepted},
        PolicyCase{"ALineBreakIsKept", {{"CORVANE_V4_DRAFT", "on\n"}}, "CORVANE_V4_DRAFT=on\n" + notAccepted}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return info.param.name; });

// The metrics are filled by position: proposed, accepted, positions, passes, emitted tokens.
// Swapping two numbers in a case would still compile, so keep to that order.
struct MetricsCase {
    std::string name;
    DeepSeekV4DraftMetrics metrics;
    double acceptanceRate;
    double acceptedPerPosition;
    double proposedPerPosition;
    double tokensPerPass;
    std::string summary;
};
void PrintTo(const MetricsCase& c, std::ostream* out) { *out << c.name; }

class DraftMetricsRatios : public ::testing::TestWithParam<MetricsCase> {};

TEST_P(DraftMetricsRatios, DivideOnlyByPositiveCounts) {
    const MetricsCase& c = GetParam();
    // For the counters 8, 6, 5, 10, 16 the ratios are 6 / 8 = 0.75 accepted, 6 / 5 = 1.2 accepted
    // and 8 / 5 = 1.6 proposed per position, and 16 / 10 = 1.6 tokens per pass.
    EXPECT_DOUBLE_EQ(c.metrics.acceptanceRate(), c.acceptanceRate);
    EXPECT_DOUBLE_EQ(c.metrics.acceptedPerPosition(), c.acceptedPerPosition);
    EXPECT_DOUBLE_EQ(c.metrics.proposedPerPosition(), c.proposedPerPosition);
    EXPECT_DOUBLE_EQ(c.metrics.tokensPerPass(), c.tokensPerPass);
    EXPECT_EQ(c.metrics.summary(), c.summary);
}

// A zero or negative denominator gives a ratio of 0, so 3 accepted of -1 proposed is 0% and not
// -300%. The summary still prints the raw counters, negative ones included.
INSTANTIATE_TEST_SUITE_P(
    Counters, DraftMetricsRatios,
    ::testing::Values(MetricsCase{"SixOfEight",
                                  {8, 6, 5, 10, 16},
                                  0.75,
                                  1.2,
                                  1.6,
                                  1.6,
                                  "Draft accepted 75% (6 of 8 proposed, 5 positions), 1.60 tokens per pass"},
                      MetricsCase{"NothingProposed",
                                  {},
                                  0,
                                  0,
                                  0,
                                  0,
                                  "Draft accepted 0% (0 of 0 proposed, 0 positions), 0.00 tokens per pass"},
                      MetricsCase{"NegativeDenominators",
                                  {-1, 3, -2, -4, 5},
                                  0,
                                  0,
                                  0,
                                  0,
                                  "Draft accepted 0% (3 of -1 proposed, -2 positions), 0.00 tokens per pass"}),
    [](const ::testing::TestParamInfo<MetricsCase>& info) { return info.param.name; });

TEST(DeepSeekV4DraftMetrics, JSONHasTheFiveRequiredMembers) {
    const DeepSeekV4DraftMetrics metrics{8, 6, 5, 10, 16};
    // The keys come out sorted by name, so the dump starts with the accepted count although the
    // proposed count is the first member.
    EXPECT_EQ(nlohmann::json(metrics).dump(),
              R"({"draftAccepted":6,"draftPositions":5,"draftProposed":8,"passes":10,"tokensEmitted":16})");
    EXPECT_EQ(nlohmann::json(metrics).get<DeepSeekV4DraftMetrics>(), metrics);
    nlohmann::json missing = metrics;
    // Reading has no default for an absent member: without the passes it throws rather than taking
    // them as 0.
    missing.erase("passes");
    EXPECT_THROW((void)missing.get<DeepSeekV4DraftMetrics>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace corvane
