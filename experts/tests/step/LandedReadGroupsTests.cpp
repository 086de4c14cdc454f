// A call's expert reads in groups of landed reads: the least count a group waits for follows the
// reads' arena room, every read comes once with its file's bytes, each group holds at least the
// least count or half of the reads left (all of them, with reads queued behind), every buffer is back once the call returns, and a failed read or a
// failing group ends the call with none of its reads still at the device.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

#include "experts/step/LandedReadGroups.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage/testing/ScriptedReadDevice.hpp"

namespace corvane {
namespace {

using ::corvane::testing::ReadScript;
using ::corvane::testing::ScriptedReadDevice;

constexpr std::uint64_t readBytes = 4096;

// A file of 32 reads' worth of bytes, each read's bytes its index.
struct ReadFile {
    TemporaryFolder folder{"corvane-landed-groups-"};
    std::string path;
    ReadFile() {
        path = folder.path() + "/tiles.bin";
        std::ofstream out(path, std::ios::binary);
        for (std::uint64_t r = 0; r < 32; ++r) {
            const std::string bytes(readBytes, static_cast<char>(r));
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
    }
};

const ReadFile& readFile() {
    static const ReadFile file;
    return file;
}

struct Reads {
    std::shared_ptr<ReadPipeline> pipeline;
    std::vector<ReadTicket> tickets;
};

// `count` reads of the file (each of `length` bytes) through a pipeline of `arenaBytes` over the
// script's device.
Reads submitReads(std::size_t count, std::uint64_t length, std::int64_t arenaBytes, const ReadScript& script,
                  std::int64_t depth = 4) {
    ReadPipelineConfiguration configuration;
    configuration.arenaBytes = arenaBytes;
    configuration.queueDepth = depth;
    Reads reads;
    reads.pipeline = std::make_shared<ReadPipeline>(configuration, std::make_unique<ScriptedReadDevice>(script));
    const ReadFileId file = reads.pipeline->openPath(readFile().path);
    std::vector<ReadRequest> requests;
    for (std::size_t r = 0; r < count; ++r) {
        requests.push_back({file, r * readBytes, length, static_cast<std::int64_t>(r), ReadKind::expert, false});
    }
    reads.tickets = reads.pipeline->submit(requests);
    return reads;
}

struct LeastCase {
    const char* name;
    std::size_t reads;
    std::uint64_t length;
    std::int64_t arenaBytes;
    std::size_t least;
};
void PrintTo(const LeastCase& c, std::ostream* out) { *out << c.name; }

class LeastLandedGroup : public ::testing::TestWithParam<LeastCase> {};

TEST_P(LeastLandedGroup, IsHalfTheReadsWhenTheirRoomFitsAThirdOfTheArenaElseOne) {
    Reads reads = submitReads(GetParam().reads, GetParam().length, GetParam().arenaBytes, ReadScript{});
    EXPECT_EQ(leastLandedGroup(reads.tickets, reads.pipeline->configuration()), GetParam().least);
    for (const ReadTicket& ticket : reads.tickets) (void)ticket.wait();
}

// Each read takes whole 16 KiB granules: eight 4 KiB reads take 128 KiB of room.
INSTANTIATE_TEST_SUITE_P(LandedReadGroups, LeastLandedGroup,
                         ::testing::Values(LeastCase{"EightReadsInALargeArena", 8, readBytes, 16 << 20, 4},
                                           LeastCase{"SevenReadsRoundUp", 7, readBytes, 16 << 20, 4},
                                           LeastCase{"OneRead", 1, readBytes, 16 << 20, 1},
                                           LeastCase{"RoomExactlyAThird", 8, readBytes, 3 * 128 << 10, 4},
                                           LeastCase{"RoomPastAThird", 8, readBytes, (3 * 128 << 10) - 16384, 1},
                                           LeastCase{"GranulesCountNotBytes", 8, 100, (3 * 128 << 10) - 16384, 1}),
                         [](const ::testing::TestParamInfo<LeastCase>& info) { return std::string(info.param.name); });

struct GroupCase {
    const char* name;
    ReadScript script;
    std::size_t least;
    ReadsBehind behind = ReadsBehind::none;
};
void PrintTo(const GroupCase& c, std::ostream* out) { *out << c.name; }

class LandedGroups : public ::testing::TestWithParam<GroupCase> {};

TEST_P(LandedGroups, HandEveryReadOnceInGroupsOfTheLeastCountAndGiveTheRoomBack) {
    constexpr std::size_t count = 11;
    Reads reads = submitReads(count, readBytes, 16 << 20, GetParam().script);
    ReadPipeline& pipeline = *reads.pipeline;
    ReadCompletions completions(std::move(reads.tickets));
    std::vector<std::vector<std::size_t>> groups;
    std::size_t waits = 0;
    forEachLandedReadGroup(
        pipeline, completions, GetParam().least, [&](std::uint64_t) { ++waits; },
        [&](std::span<const std::size_t> group) {
            groups.emplace_back(group.begin(), group.end());
            for (const std::size_t r : group) {
                const std::span<const std::byte> bytes = completions.ticket(r).bytes();
                ASSERT_EQ(bytes.size(), readBytes);
                EXPECT_EQ(bytes.front(), static_cast<std::byte>(r)) << "read " << r;
                EXPECT_EQ(bytes.back(), static_cast<std::byte>(r)) << "read " << r;
            }
        },
        "the test's products failed", GetParam().behind);
    EXPECT_EQ(waits, groups.size());
    const std::size_t least = std::max<std::size_t>(1, GetParam().least);
    const bool queued = GetParam().behind == ReadsBehind::queued;
    std::multiset<std::size_t> seen;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        // At least the least count, or (with nothing behind) half of what was left, rounded up,
        // where that is fewer; with reads behind, all that was left where that is fewer.
        const std::size_t left = count - seen.size();
        EXPECT_GE(groups[g].size(), std::min(least, queued ? left : (left + 1) / 2)) << "group " << g;
        seen.insert(groups[g].begin(), groups[g].end());
    }
    // With reads behind, no group is cut below the least count but the last.
    if (queued) {
        EXPECT_LE(groups.size(), (count + least - 1) / least);
    }
    EXPECT_EQ(seen.size(), count);
    EXPECT_EQ(std::set<std::size_t>(seen.begin(), seen.end()).size(), count);
    EXPECT_TRUE(completions.held().empty());
    EXPECT_EQ(pipeline.counters().heldBytes, 0);
}

INSTANTIATE_TEST_SUITE_P(
    LandedReadGroups, LandedGroups,
    ::testing::Values(
        GroupCase{"HalvesInOrder", testing::plantedReadOrder(ReadScript::Order::asStarted, 1), 6},
        GroupCase{"HalvesReversed", testing::plantedReadOrder(ReadScript::Order::reversed, 4), 6},
        GroupCase{"HalvesWithALateRead", testing::plantedReadOrder(ReadScript::Order::asStarted, 1, {2}), 6},
        GroupCase{"WhateverLanded", testing::plantedReadOrder(ReadScript::Order::interleaved, 4), 1},
        GroupCase{"ALeastOfNoneIsOne", testing::plantedReadOrder(ReadScript::Order::asStarted, 1), 0},
        GroupCase{"ReadsBehindKeepTheLeastInOrder", testing::plantedReadOrder(ReadScript::Order::asStarted, 1), 6,
                  ReadsBehind::queued},
        GroupCase{"ReadsBehindKeepTheLeastWithALateRead",
                  testing::plantedReadOrder(ReadScript::Order::asStarted, 1, {2}), 4, ReadsBehind::queued},
        GroupCase{"ReadsBehindKeepTheLeastReversed", testing::plantedReadOrder(ReadScript::Order::reversed, 4), 5,
                  ReadsBehind::queued}),
    [](const ::testing::TestParamInfo<GroupCase>& info) { return std::string(info.param.name); });

TEST(LandedReadGroups, TheFirstHalfIsComputedWhileALateReadIsStillOut) {
    Reads reads = submitReads(8, readBytes, 16 << 20, testing::plantedReadOrder(ReadScript::Order::asStarted, 1, {6}));
    ReadPipeline& pipeline = *reads.pipeline;
    ReadCompletions completions(std::move(reads.tickets));
    std::vector<bool> lateLandedAtGroup;
    forEachLandedReadGroup(
        pipeline, completions, 4, [](std::uint64_t) {},
        [&](std::span<const std::size_t>) { lateLandedAtGroup.push_back(completions.ticket(6).ready()); },
        "the test's products failed");
    ASSERT_GE(lateLandedAtGroup.size(), 2u);
    EXPECT_FALSE(lateLandedAtGroup.front());
}

// The groups halve what is left, so the last read to land is computed alone: with a least count of
// half the reads, it would have waited with up to half of them.
TEST(LandedReadGroups, TheLastReadToLandIsComputedAlone) {
    constexpr std::size_t late = 7;
    Reads reads =
        submitReads(8, readBytes, 16 << 20, testing::plantedReadOrder(ReadScript::Order::asStarted, 1, {late}));
    ReadPipeline& pipeline = *reads.pipeline;
    ReadCompletions completions(std::move(reads.tickets));
    std::vector<std::vector<std::size_t>> groups;
    forEachLandedReadGroup(
        pipeline, completions, 4, [](std::uint64_t) {},
        [&](std::span<const std::size_t> group) { groups.emplace_back(group.begin(), group.end()); },
        "the test's products failed");
    ASSERT_GE(groups.size(), 2u);
    EXPECT_EQ(groups.back(), std::vector<std::size_t>{late});
    EXPECT_GE(groups.front().size(), 4u);
}

// How a call ends: a read failing among the reads, or the products of the first group throwing.
struct FailureCase {
    const char* name;
    std::map<std::uint64_t, int> failures;
    bool computeThrows;
    // A read still out when the call ends, so that some are cancelled.
    std::set<std::uint64_t> late = {10};
};
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FailingGroups : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailingGroups, EndTheCallWithNoReadLeftAtTheDevice) {
    ReadScript script = testing::plantedReadOrder(ReadScript::Order::asStarted, 1);
    script.failures = GetParam().failures;
    script.late = GetParam().late;
    Reads reads = submitReads(12, readBytes, 16 << 20, script, 2);
    ReadPipeline& pipeline = *reads.pipeline;
    {
        ReadCompletions completions(std::move(reads.tickets));
        std::size_t waits = 0;
        const auto call = [&] {
            forEachLandedReadGroup(
                pipeline, completions, 3, [&](std::uint64_t) { ++waits; },
                [&](std::span<const std::size_t>) {
                    if (GetParam().computeThrows) throw std::runtime_error("the products failed");
                },
                "the test's products failed");
        };
        if (GetParam().computeThrows) {
            EXPECT_THROW(call(), std::runtime_error);
        } else {
            EXPECT_THROW(call(), ReadPipelineError);
        }
        EXPECT_GE(waits, 1u);
        const ReadPipelineCounters counters = pipeline.counters();
        EXPECT_EQ(counters.kind(ReadKind::expert).landed + counters.failed + counters.cancelled, counters.requests());
        EXPECT_GT(counters.cancelled, 0u);
    }
    EXPECT_EQ(pipeline.counters().heldBytes, 0);
}

INSTANTIATE_TEST_SUITE_P(LandedReadGroups, FailingGroups,
                         ::testing::Values(FailureCase{"AReadFails", {{4, EIO}}, false},
                                           FailureCase{"TheProductsThrow", {}, true}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace corvane
