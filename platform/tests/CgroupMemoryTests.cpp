/*
 * Checks how memory limits and free memory are worked out from cgroup files, for the unified
 * hierarchy and the version one memory controller. Each test builds a small tree in a
 * TemporaryFolder and points CgroupMemoryRoots at it: "cgroup" lists the groups of the process,
 * and "fs" takes the place of the mount. The same roots are then read through CgroupMemoryFiles,
 * which must agree with the functions that walk the tree afresh.
 */
#include "platform/device/CgroupMemory.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>

#include <gtest/gtest.h>

#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

// A prepared cgroup tree (paths under the mount are "fs/...") and the tightest limit it sets.
struct LimitCase {
    std::string name;
    // Relative path to file text. The membership file is listed here too, so an empty map leaves
    // the roots naming files that do not exist.
    std::map<std::string, std::string> files;
    std::optional<std::uint64_t> limit;
};

// GoogleTest prints a failing parameter with this; PrintToString escapes the newlines in the file
// texts, which keeps a case on one line.
std::ostream& operator<<(std::ostream& out, const LimitCase& c) {
    out << c.name << " {";
    for (const auto& [path, text] : c.files) out << ' ' << path << '=' << testing::PrintToString(text);
    return out << " }";
}

class CgroupMemoryLimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(CgroupMemoryLimitTest, FindsTheTightestLimit) {
    const LimitCase& c = GetParam();
    TemporaryFolder folder;
    for (const auto& [relative, text] : c.files) {
        const std::filesystem::path path = folder.file(relative);
        // An ofstream creates the file but not the folders above it.
        std::filesystem::create_directories(path.parent_path());
        // The unnamed stream closes at the end of this statement, so the text is written out
        // before the limits are read.
        std::ofstream(path) << text;
    }
    const CgroupMemoryRoots roots{folder.file("cgroup"), folder.file("fs")};
    EXPECT_EQ(cgroupMemoryLimit(roots), c.limit);
    // The kept files give what a fresh walk gives.
    CgroupMemoryFiles kept(roots);
    EXPECT_EQ(kept.limits(), cgroupMemoryLimits(roots));
}

// A group is also bound by the groups above it: in UnifiedAncestorTighter the leaf allows 8192 but
// its parent 4096, so 4096 holds. In UnreadableNumberIsNoLimit, "12x" must be dropped whole, not
// read as 12.
INSTANTIATE_TEST_SUITE_P(
    Device, CgroupMemoryLimitTest,
    testing::Values(
        LimitCase{"NoMembershipFile", {}, std::nullopt},
        LimitCase{"UnifiedMaxIsNoLimit", {{"cgroup", "0::/app\n"}, {"fs/app/memory.max", "max\n"}}, std::nullopt},
        LimitCase{"UnifiedLeaf", {{"cgroup", "0::/app\n"}, {"fs/app/memory.max", "4096\n"}}, 4096},
        LimitCase{
            "UnifiedAncestorTighter",
            {{"cgroup", "0::/slice/app\n"}, {"fs/slice/app/memory.max", "8192\n"}, {"fs/slice/memory.max", "4096\n"}},
            4096},
        LimitCase{"UnifiedOnHybridMount", {{"cgroup", "0::/app\n"}, {"fs/unified/app/memory.max", "2048\n"}}, 2048},
        LimitCase{"VersionOneHugeFigureIsNoLimit",
                  {{"cgroup", "4:memory:/job\n"}, {"fs/memory/job/memory.limit_in_bytes", "9223372036854771712\n"}},
                  std::nullopt},
        // Both hierarchies limit the process: the tighter one holds, whichever version it is.
        LimitCase{"UnifiedTighterThanVersionOne",
                  {{"cgroup", "4:cpu,memory:/job\n0::/job\n"},
                   {"fs/memory/job/memory.limit_in_bytes", "1048576\n"},
                   {"fs/job/memory.max", "65536\n"}},
                  65536},
        LimitCase{"VersionOneTighterThanUnified",
                  {{"cgroup", "4:memory:/job\n0::/job\n"},
                   {"fs/memory/job/memory.limit_in_bytes", "65536\n"},
                   {"fs/job/memory.max", "1048576\n"}},
                  65536},
        LimitCase{
            "UnreadableNumberIsNoLimit", {{"cgroup", "0::/app\n"}, {"fs/app/memory.max", "12x\n"}}, std::nullopt}),
    [](const testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

TEST(CgroupMemory, AvailableIsTheLeastLeftByAnyLimit) {
    TemporaryFolder folder;
    auto write = [&](const std::string& relative, const std::string& text) {
        const std::filesystem::path path = folder.file(relative);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    };
    // The process is in two hierarchies at once, and the lookup has to gather limits from both.
    write("cgroup", "0::/slice/app\n4:memory:/job\n");
    write("fs/slice/app/memory.max", "100000\n");
    write("fs/slice/app/memory.current", "10000\n");
    write("fs/slice/memory.max", "200000\n");
    write("fs/slice/memory.current", "150000\n");
    // The v1 controller: a limit on the job, none (the huge figure) on the root.
    write("fs/memory/job/memory.limit_in_bytes", "300000\n");
    write("fs/memory/job/memory.usage_in_bytes", "290000\n");
    write("fs/memory/memory.limit_in_bytes", "9223372036854771712\n");
    // This usage must not count: the root has no real limit, so its pair is absent from the
    // expected list.
    write("fs/memory/memory.usage_in_bytes", "5000\n");
    const CgroupMemoryRoots roots{folder.file("cgroup"), folder.file("fs")};
    // The order is part of the check: the unified leaf, then its parent, then the version one job.
    EXPECT_EQ(cgroupMemoryLimits(roots),
              (std::vector<CgroupMemoryLimit>{{100000, 10000}, {200000, 150000}, {300000, 290000}}));
    EXPECT_EQ(cgroupMemoryLimit(roots), 100000u);
    // What is left is 90000 in the leaf, 50000 in its parent and 10000 in the version one job. The
    // least comes from the largest limit, so taking the tightest limit minus its usage would give
    // 90000, which is wrong.
    EXPECT_EQ(cgroupMemoryAvailable(roots), 10000u);
    CgroupMemoryFiles kept(roots);
    EXPECT_EQ(kept.limits(), cgroupMemoryLimits(roots));
    EXPECT_EQ(kept.available(), 10000u);
}

}  // namespace
}  // namespace corvane
