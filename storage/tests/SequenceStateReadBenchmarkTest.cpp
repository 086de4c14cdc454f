/*
 * Checks the read benchmark in three stages: which configurations it accepts, which offsets it
 * plans, and what a real run on a temporary file reports. All of them start from the small
 * configuration below and change single fields. The run test depends on order, since its second
 * run must find the file that the first one generated.
 */
#include "storage/benchmark/SequenceStateReadBenchmark.hpp"

#include "platform/files/TemporaryFolder.hpp"
#include "storage/core/StorageCoreError.hpp"

#include <gtest/gtest.h>

#include <set>

namespace corvane {
namespace {

using namespace SequenceStateReadBenchmark;

Configuration small(std::string directory = "/tmp") {
    // 16 regions of 128 KiB: 4 rounds take 4 regions, 12 regions x 2 slots remain for 4 x 5 small reads.
    return Configuration{std::move(directory), 16 * 131072, 4096, 5, 131072, 4, 3, 99};
}

// Turns the outcome into text, so accepted configurations can share one table with refused ones;
// an empty string means accepted.
std::string sequenceBenchRefusal(const Configuration& configuration) {
    try {
        configuration.validate();
    } catch (const StorageCoreError& error) {
        return error.what();
    }
    return "";
}

TEST(SequenceStateReadBenchmarkTest, ValidationRules) {
    const std::string shape =
        "invalid argument: read benchmark: small reads must divide a 64 KiB slot, the large read must be whole "
        "slots, the file whole large reads, queue depth 1 to 64";
    struct Case {
        std::function<void(Configuration&)> change;
        std::string message;
    };
    // Four large reads leave 12 of 16 regions, or 24 slots. Six small reads in each of 4 rounds
    // use exactly 24 and pass, while seven would need 28 and are refused. A file of four regions
    // leaves no slot at all.
    const std::vector<Case> cases = {
        {[](auto&) {}, ""},
        {[](auto& c) { c.smallReadBytes = 65536; }, ""},
        {[](auto& c) { c.smallReadBytes = 3; }, shape},
        {[](auto& c) { c.smallReadBytes = 65537; }, shape},
        {[](auto& c) { c.queueDepth = 64; }, ""},
        {[](auto& c) { c.queueDepth = 65; }, shape},
        {[](auto& c) { c.queueDepth = 0; }, shape},
        {[](auto& c) { c.largeReadBytes = 65536 + 4096; }, shape},
        {[](auto& c) { c.fileBytes += 1; }, shape},
        {[](auto& c) { c.rounds = 0; }, shape},
        {[](auto& c) { c.fileBytes = 4 * 131072; },
         "invalid argument: read benchmark: a 524288-byte file has too few untouched regions for 4 rounds of 5 "
         "small reads and one large read"},
        {[](auto& c) { c.smallReads = 7; },
         "invalid argument: read benchmark: a 2097152-byte file has too few untouched regions for 4 rounds of 7 "
         "small reads and one large read"},
        {[](auto& c) { c.smallReads = 6; }, ""},
    };
    for (const auto& c : cases) {
        // Rebuilt for each row so that one change cannot leak into the next.
        auto configuration = small();
        c.change(configuration);
        EXPECT_EQ(sequenceBenchRefusal(configuration), c.message);
    }
}

TEST(SequenceStateReadBenchmarkTest, PlansAreDeterministicAndTouchNoByteTwice) {
    const auto configuration = small();
    const auto plans = plan(configuration);
    EXPECT_EQ(plans, plan(configuration));
    auto other = configuration;
    other.seed = 100;
    EXPECT_NE(plans, plan(other));
    ASSERT_EQ(plans.size(), 4u);
    std::set<std::uint64_t> largeRegions;
    std::set<std::uint64_t> slots;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        // Rounds alternate which kind of read goes first, starting with the small ones.
        EXPECT_EQ(plans[i].smallFirst, i % 2 == 0);
        EXPECT_EQ(plans[i].largeOffset % 131072, 0u);
        largeRegions.insert(plans[i].largeOffset / 131072);
        ASSERT_EQ(plans[i].smallOffsets.size(), 5u);
        for (auto offset : plans[i].smallOffsets) {
            EXPECT_EQ(offset % 4096, 0u);
            // The set's insert reports false for a value already present, so this catches a slot
            // reused within a round or across rounds.
            EXPECT_TRUE(slots.insert(offset / 65536).second) << "slot used twice";
            EXPECT_EQ(largeRegions.count(offset / 131072), 0u);
        }
    }
    // The check inside the loop sees only the large regions collected so far. This pass repeats it
    // against all of them; a region holds two slots, so slot / 2 is its region.
    for (auto slot : slots) EXPECT_EQ(largeRegions.count(slot / 2), 0u);
    EXPECT_EQ(largeRegions.size(), 4u);
    EXPECT_EQ(median({3, 1, 2}), 2);
    // An even count averages the middle pair: (2 + 3) / 2 = 2.5.
    EXPECT_EQ(median({4, 1, 2, 3}), 2.5);
}

TEST(SequenceStateReadBenchmarkTest, RunGeneratesThenReusesTheFile) {
    TemporaryFolder folder("corvane-ssrb-");
    auto configuration = small(folder.path());
    configuration.queueDepth = 8;  // more readers than small reads: the surplus reads nothing
    const auto first = run(configuration);
    EXPECT_TRUE(first.fileGenerated);
    ASSERT_TRUE(first.generationSeconds.has_value());
    ASSERT_EQ(first.rounds.size(), 4u);
    for (const auto& round : first.rounds) {
        EXPECT_EQ(round.smallBytesRead, 5u * 4096);
        EXPECT_EQ(round.largeBytesRead, 131072u);
    }
    // The depth reported is the configured 8, although a round has only 5 small reads.
    EXPECT_EQ(first.achievedQueueDepth, 8);
    EXPECT_TRUE(first.cacheAtRisk);
    EXPECT_EQ(first.environment.storage.resolvedPath, filePath(configuration));

    // Same folder and configuration, so the existing file is reused and no generation time is
    // reported.
    const auto second = run(configuration);
    EXPECT_FALSE(second.fileGenerated);
    nlohmann::json json = second;
    EXPECT_FALSE(json.contains("generationSeconds"));
    EXPECT_EQ(json.get<Result>(), second);
    nlohmann::json firstJson = first;
    EXPECT_TRUE(firstJson.contains("generationSeconds"));
}

}  // namespace
}  // namespace corvane
