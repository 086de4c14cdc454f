/*
 * Checks how disk counters are read from the kernel's text, subtracted and looked up by path. The
 * first test parses a fixed sample, the second subtracts two hand-built snapshots, and the third
 * finds a file's device in a table written for the purpose. No test reads the machine's own disk
 * table, so the expected numbers are fixed, apart from the device numbers that the third takes
 * from stat.
 */
#include "storage/environment/BlockDeviceCounters.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>

#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

// A kernel's text: a disk with the later discard and flush fields, its partition, an older
// kernel's 14-field line, and lines that are not device lines.
constexpr std::string_view sample =
    " 254       0 vda 58467722 2659192 25571673000 76981575 1837202 326294 502959608 6861907 1 4961620 85553979 "
    "1062864 462 460897664 1119213 368369 591282\n"
    " 254       1 vda1 1000 0 8000 50 0 0 0 0 0 40 55 0 0 0 0 0 0\n"
    "   8       0 sda 10 2 160 7 3 0 24 1 0 12 20\n"
    "   7       0 loop0 0 0 0 0 0 0 0 0 0 0\n"
    "   1       x ram0 0 0 0 0 0 0 0 0 0 0 0\n"
    "\n";

TEST(BlockDeviceCountersTest, ParsesEveryDeviceLineAndSkipsTheRest) {
    const std::vector<BlockDeviceCounters> devices = parseDiskStats(sample);
    // Two sample lines must drop out: loop0 has ten counters after its name, one short of the
    // eleven that sda shows to be enough, and ram0 has the letter x where the minor number
    // belongs.
    ASSERT_EQ(devices.size(), 3U);
    const BlockDeviceCounters& vda = devices[0];
    EXPECT_EQ(vda.major, 254U);
    EXPECT_EQ(vda.minor, 0U);
    EXPECT_EQ(vda.name, "vda");
    EXPECT_EQ(vda.readsCompleted, 58467722U);
    EXPECT_EQ(vda.sectorsRead, 25571673000U);
    // Diskstats counts in 512-byte sectors whatever the disk's own block size, so 25571673000
    // sectors are 13092696576000 bytes, far beyond 32 bits.
    EXPECT_EQ(vda.bytesRead(), 25571673000ULL * 512);
    EXPECT_EQ(vda.readMilliseconds, 76981575U);
    EXPECT_EQ(vda.inFlight, 1U);
    EXPECT_EQ(vda.ioMilliseconds, 4961620U);
    EXPECT_EQ(vda.weightedMilliseconds, 85553979U);
    EXPECT_EQ(devices[1].name, "vda1");
    EXPECT_EQ(devices[2].name, "sda");
    EXPECT_EQ(devices[2].weightedMilliseconds, 20U);
}

// Two snapshots: 2 GiB read over 400 ms busy with 1400 queue-ms is a mean queue of 3.5; counters
// that went back (a device replaced) give zero, not a wrapped count.
TEST(BlockDeviceCountersTest, TheDifferenceOfTwoSnapshotsGivesBytesAndTheMeanQueue) {
    BlockDeviceCounters before{254, 0, "vda", 100, 1000, 10, 0, 5000, 20000};
    // 2 GiB is 4194304 sectors; busy time grows from 5000 to 5400 ms and queue time from 20000 to
    // 21400 ms, hence 1400 / 400 = 3.5.
    BlockDeviceCounters after{254, 0, "vda", 8292, 1000 + (2ULL << 30) / 512, 900, 3, 5400, 21400};
    const BlockDeviceCounters stretch = after.since(before);
    EXPECT_EQ(stretch.bytesRead(), 2ULL << 30);
    EXPECT_EQ(stretch.readsCompleted, 8192U);
    EXPECT_DOUBLE_EQ(stretch.meanQueueWhileBusy(), 3.5);
    EXPECT_EQ(stretch.inFlight, 3U);
    const BlockDeviceCounters back = before.since(after);
    EXPECT_EQ(back.sectorsRead, 0U);
    // With no busy time the mean must come out as 0.0; a bare 0 / 0 would be NaN, which equals
    // nothing.
    EXPECT_EQ(back.meanQueueWhileBusy(), 0.0);
    const nlohmann::ordered_json json = stretch;
    EXPECT_EQ(json.at("bytesRead").get<std::uint64_t>(), 2ULL << 30);
    EXPECT_DOUBLE_EQ(json.at("meanQueueWhileBusy").get<double>(), 3.5);
}

TEST(BlockDeviceCountersTest, FindsTheDeviceHoldingAPathByItsNumbers) {
    TemporaryFolder folder{"corvane-diskstats-"};
    const std::string file = folder.file("weights.bin");
    std::ofstream(file) << "x";
    struct stat facts {};
    ASSERT_EQ(::stat(file.c_str(), &facts), 0);
    const std::string stats = folder.file("diskstats");
    // The first row is a decoy with other numbers, so taking the first line would fail. The
    // unnamed stream closes at the end of the statement, which puts the text on disk before the
    // lookup reads it.
    std::ofstream(stats) << "   9 9 other 1 0 8 1 0 0 0 0 0 1 1\n"
                         << " " << ::major(facts.st_dev) << " " << ::minor(facts.st_dev)
                         << " mine 7 0 56 3 0 0 0 0 2 9 12\n";
    const auto found = blockDeviceCountersFor(file, stats);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "mine");
    EXPECT_EQ(found->sectorsRead, 56U);
    // An absent table and an absent file each give an empty result, not an exception.
    EXPECT_FALSE(blockDeviceCountersFor(file, folder.file("absent")));
    EXPECT_FALSE(blockDeviceCountersFor(folder.file("absent.bin"), stats));
}

}  // namespace
}  // namespace corvane
