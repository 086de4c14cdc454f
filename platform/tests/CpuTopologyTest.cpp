/*
 * Checks CPU counts read from a sysfs tree. The fixture gives each test a fresh root folder, lets
 * it write only the entries it needs, and passes that root to CpuTopology::read, so those results
 * do not depend on the host. The CPU list parser is checked on plain strings, and the last test
 * reads with the default root, where only relations between counts can be asserted.
 */
#include "platform/device/CpuTopology.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace corvane {
namespace {

namespace fs = std::filesystem;

void writeTopologyFile(const fs::path& path, const std::string& text) {
    // An ofstream does not create missing folders, so the parents must exist before the write.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text << "\n";
}

class FakeSysfs : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep parallel runs out of each other's trees.
        root = fs::temp_directory_path() / ("corvane-sysfs-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
    }
    void TearDown() override { fs::remove_all(root); }
    // Adds cpuN with its package and core ids.
    void addCpu(int index, int package, int core) {
        auto dir = root / "devices/system/cpu" / ("cpu" + std::to_string(index)) / "topology";
        writeTopologyFile(dir / "physical_package_id", std::to_string(package));
        writeTopologyFile(dir / "core_id", std::to_string(core));
    }
    fs::path root;
};

TEST(CpuListTest, CountsRangesAndRejectsMalformedLists) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> count;
    };
    // An empty list is valid and counts 0, while nullopt marks a malformed one. "0-3,8,10-11"
    // gives 4 + 1 + 2 = 7.
    const Case cases[] = {
        {"0", 1},
        {"0-3", 4},
        {"0-3,8,10-11", 7},
        {"", 0},
        {"3-1", std::nullopt},
        {"a", std::nullopt},
        {"0,,1", std::nullopt},
        {"-1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(countCpuList(c.text), c.count) << c.text;
}

TEST_F(FakeSysfs, SmtSiblingsShareOnePhysicalCore) {
    // Four logical CPUs form two distinct package and core pairs. No core type lists are written,
    // so the performance count stays empty and the work count equals the 2 physical cores.
    addCpu(0, 0, 0);
    addCpu(1, 0, 0);
    addCpu(2, 0, 1);
    addCpu(3, 0, 1);
    writeTopologyFile(root / "devices/system/cpu/possible", "0-3");
    writeTopologyFile(root / "devices/system/cpu/online", "0-3");
    auto topology = CpuTopology::read(root);
    EXPECT_EQ(topology.logicalCpusConfigured, 4);
    EXPECT_EQ(topology.physicalCores, 2);
    EXPECT_FALSE(topology.performanceLogicalCpus.has_value());
    EXPECT_EQ(topology.performanceCoresForWork(), 2);
}

TEST_F(FakeSysfs, HybridCpuReportsBothCoreTypes) {
    for (int i = 0; i < 6; ++i) addCpu(i, 0, i);
    writeTopologyFile(root / "devices/cpu_core/cpus", "0-3");
    writeTopologyFile(root / "devices/cpu_atom/cpus", "4-5");
    auto topology = CpuTopology::read(root);
    EXPECT_EQ(topology.performanceLogicalCpus, 4);
    EXPECT_EQ(topology.efficiencyLogicalCpus, 2);
    // Six cores exist, but the work count is 4: the two efficiency CPUs are left out.
    EXPECT_EQ(topology.performanceCoresForWork(), 4);
}

TEST_F(FakeSysfs, EmptyTreeStillGivesAtLeastOneWorkCore) {
    auto topology = CpuTopology::read(root);
    EXPECT_FALSE(topology.physicalCores.has_value());
    EXPECT_EQ(topology.performanceCoresForWork(), 1);
}

TEST(CpuTopologyTest, ThisMachineHasConsistentCounts) {
    auto topology = CpuTopology::read();
    ASSERT_TRUE(topology.logicalCpusOnline.has_value());
    ASSERT_TRUE(topology.physicalCores.has_value());
    EXPECT_LE(*topology.physicalCores, *topology.logicalCpusConfigured);
    EXPECT_GE(topology.performanceCoresForWork(), 1);
}

}  // namespace
}  // namespace corvane
