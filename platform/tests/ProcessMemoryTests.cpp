/*
 * Checks the parsing of a process's memory sizes, the memory still available under cgroup limits
 * and the highest footprint observed. The cgroup tests write small fake proc and cgroup files into
 * a temporary folder and point the reader's roots at them; the last test also reads the live
 * process.
 */
#include "platform/process/ProcessMemory.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

TEST(ProcessMemory, ParsesStatusSizes) {
    const ProcessStatus status = parseProcessStatus(
        "Name:\tcorvane\nVmHWM:\t    2100 kB\nVmRSS:\t    2048 kB\nRssAnon:\t     152 kB\nRssFile:\t 1948 kB\n"
        "RssShmem:\t       8 kB\nVmSwap:\t      16 kB\n");
    EXPECT_EQ(status.residentBytes, 2048u * 1024);
    EXPECT_EQ(status.peakResidentBytes, 2100u * 1024);
    // The footprint adds anonymous, shared and swapped memory, 152 + 8 + 16 kB. File-backed pages
    // are left out.
    EXPECT_EQ(status.footprintBytes(), (152u + 8u + 16u) * 1024);

    EXPECT_EQ(parseProcessStatus("RssAnon: 4 kB\n").footprintBytes(), 4096u);
    // Without the anonymous size there is no footprint at all, while missing shared and swap sizes
    // count as zero in the line above.
    EXPECT_EQ(parseProcessStatus("VmRSS: 4 kB\n").footprintBytes(), std::nullopt);
    // A number too big for 64 bits, a unit other than kB and a negative size each leave their
    // field unset.
    EXPECT_EQ(parseProcessStatus("VmRSS: 99999999999999999999 kB\nVmHWM: 4 MB\nRssAnon: -4 kB\n"), ProcessStatus{});
}

class CgroupTree : public ::testing::Test {
protected:
    TemporaryFolder folder;
    // Built from `folder`, which must therefore stay declared above it.
    ProcessMemoryRoots roots{folder.file("status"), folder.file("cgroup"), folder.file("meminfo"), folder.file("fs")};

    void write(const std::string& relative, const std::string& text) {
        const std::filesystem::path path = folder.file(relative);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // Every test starts with 600 kB available system-wide, the answer when no cgroup limit
    // applies.
    void SetUp() override { write("meminfo", "MemTotal: 1000 kB\nMemAvailable: 600 kB\n"); }
};

TEST_F(CgroupTree, WithoutALimitTheSystemAvailableMemoryCounts) {
    write("cgroup", "0::/user.slice/app\n");
    write("fs/user.slice/app/memory.max", "max\n");
    write("fs/user.slice/app/memory.current", "123\n");
    EXPECT_EQ(availableMemoryBytes(roots), 600u * 1024);
}

TEST_F(CgroupTree, UnifiedLimitMinusUsageTightestAncestorWins) {
    write("cgroup", "0::/user.slice/app\n");
    write("fs/user.slice/app/memory.max", "100000\n");
    write("fs/user.slice/app/memory.current", "40000\n");
    write("fs/user.slice/memory.max", "70000\n");
    write("fs/user.slice/memory.current", "50000\n");
    // The app's own group has 60000 left, its parent 70000 - 50000 = 20000, and the smaller
    // counts.
    EXPECT_EQ(availableMemoryBytes(roots), 20000u);
    write("fs/user.slice/memory.current", "90000\n");  // usage above the limit leaves nothing
    EXPECT_EQ(availableMemoryBytes(roots), 0u);
}

TEST_F(CgroupTree, VersionOneMemoryController) {
    // The line naming the memory controller is followed, although a unified line stands beside it.
    write("cgroup", "9:name=systemd:/\n4:memory:/box/job\n0::/\n");
    write("fs/memory/box/job/memory.limit_in_bytes", "9223372036854771712\n");  // no limit
    write("fs/memory/box/job/memory.usage_in_bytes", "5\n");
    EXPECT_EQ(availableMemoryBytes(roots), 600u * 1024);
    write("fs/memory/box/memory.limit_in_bytes", "1048576\n");
    write("fs/memory/box/memory.usage_in_bytes", "48576\n");
    // The parent group leaves 1048576 - 48576 bytes. That is returned as it is, even though the
    // system's figure of 614400 is lower.
    EXPECT_EQ(availableMemoryBytes(roots), 1000000u);
}

TEST_F(CgroupTree, NothingReadableIsAbsent) {
    roots.meminfoFile = folder.file("absent");
    // Absent differs from 0, which would mean that no memory is left.
    EXPECT_EQ(availableMemoryBytes(roots), std::nullopt);
    EXPECT_EQ(readProcessStatus(roots), std::nullopt);
}

TEST(ProcessMemory, ObservedPeakNeverFalls) {
    // The peak belongs to the whole process and may already have been raised, so the test measures
    // from whatever it is now.
    const std::uint64_t base = observeFootprint(0);
    EXPECT_EQ(observeFootprint(base + 10), base + 10);
    EXPECT_EQ(observeFootprint(base + 5), base + 10);
    const auto live = readProcessStatus();
    ASSERT_TRUE(live);
    EXPECT_TRUE(live->footprintBytes().has_value());
    EXPECT_TRUE(availableMemoryBytes().has_value());
}

}  // namespace
}  // namespace corvane
