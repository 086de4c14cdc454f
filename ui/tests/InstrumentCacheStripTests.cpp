// The expert reuse strip: which figures show and the spoken sentence, for reuse off and on.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "ui/design/CVAccessibility.hpp"
#include "ui/instruments/CacheStripView.hpp"

namespace corvane {
namespace {

// Policy, hits and misses vary by case. The other counts are fixed, which is why "3 evicted", "0
// not cached" and "1,200 held" recur in every case that lists reuse figures.
CacheStrip cacheStripOf(std::optional<std::string> policy, std::optional<std::int64_t> hits,
                        std::optional<std::int64_t> misses) {
    CacheStrip cache;
    cache.policy = std::move(policy);
    cache.hits = hits;
    cache.misses = misses;
    cache.evictions = 3;
    cache.rejectedAdmissions = 0;
    cache.pinnedExpertCount = 1200;
    return cache;
}

// One case with both outputs. Figures group their digits, as in "1,234", while the spoken sentence
// has plain digits. PrintTo makes a failure show the case name instead of raw bytes.
struct CacheStripCase {
    const char* name;
    std::optional<CacheStrip> cache;
    std::vector<std::string> figures;
    std::string spoken;
    friend void PrintTo(const CacheStripCase& c, std::ostream* os) { *os << c.name; }
};

class InstrumentCacheStrip : public ::testing::TestWithParam<CacheStripCase> {};

TEST_P(InstrumentCacheStrip, ShowsFiguresAndSpeaksTheSentence) {
    EXPECT_EQ(CacheStripView::figures(GetParam().cache), GetParam().figures);
    EXPECT_EQ(CacheStripView::accessibilitySummary(GetParam().cache), GetParam().spoken);
    CacheStripView view(GetParam().cache);
    EXPECT_EQ(CVAccessibility::value(&view).toStdString(), GetParam().spoken);
    // Compares two conditions: the height is zero exactly when there are no figures.
    EXPECT_EQ(view.heightForWidth(300) == 0, GetParam().figures.empty()) << "an empty row takes no height";
}

// Doubling this value exceeds the 64-bit signed range, so hits plus misses cannot be summed
// directly. The strip then shows a dash for the rate but still prints both counts.
constexpr std::int64_t cacheStripNearMax = std::numeric_limits<std::int64_t>::max() - 1;

// With reuse on, the rate is hits over all requests: 700 / (700 + 100) gives 87.5%. The policy "
// No-Cache " counts as off despite its spaces and capitals. With reuse off, zero loads and an
// unknown count both show no figures but are spoken differently.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstrumentCacheStrip,
    ::testing::Values(
        CacheStripCase{"noCache", std::nullopt, {}, "not reported"},
        CacheStripCase{"offWithLoads",
                       cacheStripOf(" No-Cache ", 0, 1234),
                       {"Off, 1,234 loaded from storage"},
                       "off, 1234 loaded from storage"},
        CacheStripCase{"offBeforeAnyLoad", cacheStripOf("none", 0, 0), {}, "off, no storage loads yet"},
        CacheStripCase{"offWithoutCount", cacheStripOf("none", 0, std::nullopt), {}, "off"},
        CacheStripCase{"onBeforeAnyRequest", cacheStripOf("lru", 0, 0), {}, "no expert requests yet"},
        CacheStripCase{"onWithRequests",
                       cacheStripOf("lru", 700, 100),
                       {"87.5% hit rate", "700 reused", "100 loaded", "3 evicted", "0 not cached", "1,200 held"},
                       "reuse rate 87.5%, 700 reused, 100 loaded, 3 evicted, 0 not cached, 1200 held in memory"},
        CacheStripCase{"countsNearTheTopDoNotOverflow",
                       cacheStripOf("lru", cacheStripNearMax, cacheStripNearMax),
                       {"\u2014 hit rate", "9,223,372,036,854,775,806 reused", "9,223,372,036,854,775,806 loaded",
                        "3 evicted", "0 not cached", "1,200 held"},
                       "reuse rate not reported, 9223372036854775806 reused, 9223372036854775806 loaded, 3 evicted, 0 "
                       "not cached, 1200 held in memory"}),
    [](const auto& info) { return std::string(info.param.name); });

// Starts without a cache, so the figures can only come from setCache: 1 / (1 + 1) gives 50.0%.
TEST(InstrumentCacheStripView, UpdatesInPlace) {
    CacheStripView view(std::nullopt);
    view.setCache(cacheStripOf("lru", 1, 1));
    EXPECT_EQ(CVAccessibility::value(&view).toStdString(),
              "reuse rate 50.0%, 1 reused, 1 loaded, 3 evicted, 0 not cached, 1200 held in memory");
    EXPECT_GT(view.heightForWidth(300), 0);
}

}  // namespace
}  // namespace corvane
