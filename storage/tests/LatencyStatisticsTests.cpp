/*
 * Checks the summary of latency samples: integers go in, and the results are those values divided
 * by 1000. Covered are empty and single-sample lists, percentiles, a wrapping sum and the JSON
 * forms.
 */
#include "storage/stats/LatencyStatistics.hpp"

#include <gtest/gtest.h>

#include "storage/core/JSONOutput.hpp"

namespace corvane {
namespace {

TEST(LatencyStatistics, EmptyListHasNoSummary) { EXPECT_EQ(LatencyStatistics::summarize({}), std::nullopt); }

TEST(LatencyStatistics, OneSample) {
    EXPECT_EQ(LatencyStatistics::summarize({1500}), (LatencyStatistics{1, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5}));
}

TEST(LatencyStatistics, NearestRankPercentiles) {
    std::vector<std::uint64_t> hundred;
    for (std::uint64_t i = 100; i >= 1; --i) hundred.push_back(i * 1000);  // unsorted on purpose
    // Fields are count, minimum, mean, p50, p95, p99 and maximum. The median is 50.0 and not 50.5,
    // since a percentile is always one of the samples.
    EXPECT_EQ(LatencyStatistics::summarize(hundred), (LatencyStatistics{100, 1.0, 50.5, 50.0, 95.0, 99.0, 100.0}));

    std::vector<std::uint64_t> ten{10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    for (auto& v : ten) v *= 1000;
    // The rank is rounded up: 95 percent of 10 is 9.5, so the tenth sample is taken, while p50
    // takes the fifth.
    EXPECT_EQ(LatencyStatistics::summarize(ten), (LatencyStatistics{10, 1.0, 5.5, 5.0, 10.0, 10.0, 10.0}));

    EXPECT_EQ(LatencyStatistics::summarize({2000, 1000}), (LatencyStatistics{2, 1.0, 1.5, 1.0, 2.0, 2.0, 2.0}));
}

TEST(LatencyStatistics, SumWrapsModulo64Bits) {
    const std::uint64_t big = UINT64_MAX;
    const auto s = LatencyStatistics::summarize({big, 2});
    ASSERT_TRUE(s);
    EXPECT_DOUBLE_EQ(s->meanUs, 1.0 / 2.0 / 1000.0);  // (2^64 - 1 + 2) mod 2^64 = 1
    // Only the mean suffers from the wrapped sum; the maximum is taken from the samples
    // themselves.
    EXPECT_DOUBLE_EQ(s->maxUs, static_cast<double>(big) / 1000.0);
}

TEST(LatencyStatistics, JSONFormsKeepNamesAndOrder) {
    const LatencyStatistics s{3, 1.0, 2.0, 2.0, 3.0, 3.0, 3.0};
    const nlohmann::ordered_json ordered = s;
    // The ordered type keeps the order in which members are written, whereas the encoder below
    // sorts the keys.
    EXPECT_EQ(ordered.dump(),
              R"({"sampleCount":3,"minUs":1.0,"meanUs":2.0,"p50Us":2.0,"p95Us":3.0,"p99Us":3.0,"maxUs":3.0})");
    EXPECT_EQ(ordered.get<LatencyStatistics>(), s);
    EXPECT_EQ(JSONOutput::string(s, false),
              R"({"max_us":3.0,"mean_us":2.0,"min_us":1.0,"p50_us":2.0,"p95_us":3.0,"p99_us":3.0,"sample_count":3})");
    EXPECT_EQ(JSONOutput::decoder().decode<LatencyStatistics>(JSONOutput::string(s, false)), s);

    nlohmann::json missing = s;
    // All members are required: a missing percentile must throw, not read as zero.
    missing.erase("p99Us");
    EXPECT_THROW(missing.get<LatencyStatistics>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace corvane
