/*
 * Checks the census that counts blocking and asynchronous evaluations per site. A counter,
 * switched on by a flag or an environment value, records events and hands out snapshots; a
 * snapshot is a plain value that can be totalled, printed, subtracted and stored as JSON. Both of
 * its maps carry all fifteen sites, zeros included, which makes equality and subtraction work site
 * by site. Totals saturate, and an overflow flag rules out subtraction from then on.
 */
#include <limits>
#include <map>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "experts/accounting/DeepSeekV4EvalCensus.hpp"

namespace corvane {
namespace {

constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();

struct SwitchCase {
    std::string name;
    std::optional<std::string> value;
    bool enabled;
};

// Lets GoogleTest print the case name when a case fails.
std::ostream& operator<<(std::ostream& out, const SwitchCase& c) { return out << c.name; }

class CensusSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(CensusSwitch, EnablesOnlyForOneTrueOrYes) {
    // The unrelated key holds an enabling value, so a counter that looked at the wrong entry would
    // be caught by the cases that expect it off.
    std::map<std::string, std::string> environment{{"OTHER", "1"}};
    // Absent leaves the key out altogether, while Empty stores an empty string; both must leave
    // the counter off.
    if (GetParam().value) environment[std::string(DeepSeekV4EvalCensusCounter::environmentKey)] = *GetParam().value;
    const DeepSeekV4EvalCensusCounter counter(environment);
    EXPECT_EQ(counter.isEnabled(), GetParam().enabled);
    // A disabled counter gives no snapshot at all, so off cannot be mistaken for a count of zero.
    EXPECT_EQ(counter.snapshot().has_value(), GetParam().enabled);
}

// Spaces and tabs around the value and its letter case are ignored, so the padded TRUE counts as
// true. Other plausible values such as on and 2 do not enable it.
INSTANTIATE_TEST_SUITE_P(Values, CensusSwitch,
                         ::testing::Values(SwitchCase{"One", "1", true},
                                           SwitchCase{"TrueInSpacesAndTabs", " \tTRUE \t", true},
                                           SwitchCase{"Yes", "Yes", true}, SwitchCase{"On", "on", false},
                                           SwitchCase{"Two", "2", false}, SwitchCase{"Empty", "", false},
                                           SwitchCase{"Absent", std::nullopt, false}),
                         [](const auto& info) { return info.param.name; });

TEST(EvalCensusCounter, FreshEnabledCounterSnapshotsFifteenZerosPerMap) {
    const DeepSeekV4EvalCensusCounter counter(true);
    const auto census = counter.snapshot();
    ASSERT_TRUE(census);
    EXPECT_EQ(census->counts.size(), 15U);
    EXPECT_EQ(census->asyncCounts.size(), 15U);
    EXPECT_EQ(census->total(), 0);
    EXPECT_FALSE(census->overflowed);
}

// The first site gets one blocking event, the second two, and so on up to fifteen, plus one
// asynchronous event each. If the first two sites shared a slot, both would read 3 instead of 1
// and 2.
TEST(EvalCensusCounter, EverySiteHasItsOwnSlot) {
    DeepSeekV4EvalCensusCounter counter(true);
    std::int64_t n = 1;
    for (const auto site : allDeepSeekV4EvalSites()) {
        for (std::int64_t i = 0; i < n; ++i) counter.recordEvaluation(site);
        counter.recordAsyncEvaluation(site);
        ++n;
    }
    const auto census = *counter.snapshot();
    n = 1;
    for (const auto site : allDeepSeekV4EvalSites()) {
        EXPECT_EQ(census.blockingCount(site), n++) << rawValue(site);
        EXPECT_EQ(census.asyncCount(site), 1) << rawValue(site);
    }
}

TEST(EvalCensus, SummaryLineListsLargestFirstAndTiesByName) {
    DeepSeekV4EvalCensus census({{DeepSeekV4EvalSite::projection, 3}, {DeepSeekV4EvalSite::routingSelect, 2}}, {},
                                false);
    // Sites with a zero count are left out of the list but the totals are still printed, so the
    // asynchronous part shrinks to its total.
    EXPECT_EQ(census.summaryLine(),
              "[v4 eval census] 5 blocking syncs; projection 3, routingSelect 2 | 0 async submissions");
    // Equal counts fall back to the name, so embedding comes before outputHead although it is
    // given second.
    census = DeepSeekV4EvalCensus({}, {{DeepSeekV4EvalSite::outputHead, 4}, {DeepSeekV4EvalSite::embedding, 4}}, false);
    EXPECT_EQ(census.summaryLine(),
              "[v4 eval census] 0 blocking syncs | 8 async submissions; embedding 4, outputHead 4");
}

TEST(EvalCensus, SaturatedCountStaysFlagsAndRefusesSubtraction) {
    DeepSeekV4EvalCensus start({{DeepSeekV4EvalSite::indexer, largest}}, {}, false);
    EXPECT_EQ(start.blockingTotal(), largest);
    // The same full count in both maps would double past the limit; the total stays at the maximum
    // even though the flag is false.
    EXPECT_EQ(DeepSeekV4EvalCensus(start.counts, start.counts, false).total(), largest);
    const DeepSeekV4EvalCensus saturated(start.counts, {}, true);
    EXPECT_TRUE(saturated.summaryLine().ends_with(" (COUNT OVERFLOWED)"));
    // A saturated count no longer tells the true number, so a difference is refused whichever side
    // carries the flag.
    EXPECT_FALSE(saturated.subtracting(DeepSeekV4EvalCensus()));
    EXPECT_FALSE(DeepSeekV4EvalCensus().subtracting(saturated));
}

TEST(EvalCensus, SubtractionGivesDifferencesOrNothingWhenACountFell) {
    const DeepSeekV4EvalCensus earlier({{DeepSeekV4EvalSite::projection, 3}}, {{DeepSeekV4EvalSite::layerBoundary, 2}},
                                       false);
    const auto self = earlier.subtracting(earlier);
    ASSERT_TRUE(self);
    // The default census equals one with explicit zeros for every site.
    EXPECT_EQ(*self, DeepSeekV4EvalCensus());
    const DeepSeekV4EvalCensus later({{DeepSeekV4EvalSite::projection, 7}}, {{DeepSeekV4EvalSite::layerBoundary, 2}},
                                     false);
    EXPECT_EQ(later.subtracting(earlier)->blockingCount(DeepSeekV4EvalSite::projection), 4);
    // Blocking evaluations rose from 3 to 7 but asynchronous ones fell from 2 to 1, and one fall
    // in either map refuses the whole difference.
    const DeepSeekV4EvalCensus asyncFell({{DeepSeekV4EvalSite::projection, 7}},
                                         {{DeepSeekV4EvalSite::layerBoundary, 1}}, false);
    EXPECT_FALSE(asyncFell.subtracting(earlier));
}

TEST(EvalCensus, DecodingFillsMissingSitesAndRefusesUnknownNames) {
    // Only one site is given: the other sites, the whole asynchronous map and the overflow flag
    // are filled with zeros and false.
    const auto census = nlohmann::json::parse(R"({"counts": {"indexer": 2}})").get<DeepSeekV4EvalCensus>();
    EXPECT_EQ(census.blockingCount(DeepSeekV4EvalSite::indexer), 2);
    EXPECT_EQ(census.blockingTotal(), 2);
    EXPECT_EQ(census.counts.size(), 15U);
    EXPECT_EQ(census.asyncCounts.size(), 15U);
    EXPECT_FALSE(census.overflowed);
    // An unknown site is an error both as a map key and as a bare value, so its count cannot be
    // dropped unnoticed.
    EXPECT_THROW((void)nlohmann::json::parse(R"({"counts": {"lookup": 2}})").get<DeepSeekV4EvalCensus>(),
                 DeepSeekV4EvalSiteError);
    EXPECT_THROW((void)nlohmann::json::parse(R"("lookup")").get<DeepSeekV4EvalSite>(), DeepSeekV4EvalSiteError);
    const DeepSeekV4EvalCensus round = nlohmann::json(census).get<DeepSeekV4EvalCensus>();
    EXPECT_EQ(round, census);
}

TEST(EvalCensus, SlotsAreFixedWithProjectionLast) {
    // With fifteen sites the slots run from 0 to 14. The numbers are pinned here, so reordering
    // the sites shows up as a failure.
    EXPECT_EQ(counterSlot(DeepSeekV4EvalSite::projection), 14U);
    EXPECT_EQ(counterSlot(DeepSeekV4EvalSite::outputHead), 11U);
    EXPECT_EQ(counterSlot(DeepSeekV4EvalSite::passBoundary), 13U);
    EXPECT_EQ(DeepSeekV4Diagnostics::standard().validateFiniteness, false);
}

}  // namespace
}  // namespace corvane
