/*
 * Checks that a sampler which keeps its sources between samples reports the same figures as a
 * one-shot sample of the same files. SamplerTree builds a private tree of kernel-like files, and a
 * ChangeCase edits it between two samples. The same cases run through two tests: one with a
 * sampler built without an interval, one with a sampler that refreshes on its own thread. The
 * first also counts cgroup walks, which pins when the kept files may be reused. The remaining
 * tests cover a status read ahead of its sample, and the real process.
 */
#include "runners/telemetry/HarnessTelemetrySampler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

// A prepared /proc and cgroup tree: the process sits in v1 job "job" (limit 300000, usage 290000)
// and in v2 "/job", which sets no limit.
class SamplerTree {
public:
    // Members are initialised in declaration order, so folder_ has to stay declared before
    // thermal_, whose path comes from it. Nothing creates "no-thermal", which keeps the host's
    // thermal zones out of the figures.
    SamplerTree() : thermal_(folder_.file("no-thermal")) {
        sources.memory.statusFile = folder_.file("proc/status");
        sources.memory.meminfoFile = folder_.file("proc/meminfo");
        sources.memory.cgroupFile = folder_.file("proc/cgroup");
        sources.memory.cgroupMount = folder_.file("fs");
        sources.sysfsRoot = folder_.file("sys");
        // This points into the object itself: a copy of the tree would still refer to the thermal_
        // of the original.
        sources.thermal = &thermal_;
        write("proc/status", status(800));
        write("proc/meminfo", "MemTotal: 100 kB\nMemAvailable:   64 kB\n");
        write("proc/cgroup", "4:memory:/job\n0::/job\n");
        write("fs/memory/job/memory.limit_in_bytes", "300000\n");
        write("fs/memory/job/memory.usage_in_bytes", "290000\n");
        // A limit this large counts as no limit. The parent group therefore does not compete with
        // the job's 300000 - 290000 = 10000 bytes.
        write("fs/memory/memory.limit_in_bytes", "9223372036854771712\n");
        write("fs/job/memory.max", "max\n");
        write("sys/firmware/acpi/platform_profile", "balanced\n");
    }

    static std::string status(int residentKiB) {
        return "VmHWM:\t 900 kB\nVmRSS:\t " + std::to_string(residentKiB) + " kB\nRssAnon:\t 300 kB\n";
    }
    // Rewrites the file in place (the same file, as the kernel's files change).
    void write(const std::string& relative, const std::string& text) const {
        const std::filesystem::path path = folder_.file(relative);
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream is closed at the end of the statement, so the text is on file
        // before the next sample reads it.
        std::ofstream(path) << text;
    }
    // Puts a new file in its place.
    void replace(const std::string& relative, const std::string& text) const {
        write(relative + ".new", text);
        // The rename gives the path a different file from the one a sampler may hold open. The
        // ".new" file lies in the same folder, so the rename stays within one file system.
        std::filesystem::rename(folder_.file(relative + ".new"), folder_.file(relative));
    }
    void remove(const std::string& relative) const { std::filesystem::remove(folder_.file(relative)); }

    HarnessTelemetrySources sources;

private:
    TemporaryFolder folder_;
    CachedThermalZones thermal_;
};

// A change to the tree between two samples, and what the second sample reads.
struct ChangeCase {
    std::string name;
    std::function<void(const SamplerTree&)> change;
    std::optional<std::uint64_t> availableBytes;
    // The defaults from here on describe the unchanged tree, so a case spells out a later field
    // only when its change affects it or a field after it.
    std::uint64_t residentBytes = 800 * 1024;
    bool lowPower = false;
    std::int64_t cgroupWalks = 1;  // a vanished, replaced or moved file looks again
};

// Lets a failing case be reported by name; gtest would otherwise print the raw bytes of the
// struct.
std::ostream& operator<<(std::ostream& out, const ChangeCase& c) { return out << c.name; }

class HarnessTelemetrySamplerChangeTest : public testing::TestWithParam<ChangeCase> {};

TEST_P(HarnessTelemetrySamplerChangeTest, FollowsTheFilesAsAFreshSampleDoes) {
    const ChangeCase& c = GetParam();
    SamplerTree tree;
    HarnessTelemetrySampler sampler(tree.sources);
    const HarnessTelemetry before = sampler.sample(1000);
    EXPECT_EQ(before.availableBytes, 10000u);
    EXPECT_EQ(before.residentBytes, 800u * 1024);
    EXPECT_FALSE(before.lowPowerModeEnabled);

    c.change(tree);
    const HarnessTelemetry after = sampler.sample(1000);
    EXPECT_EQ(after.availableBytes, c.availableBytes);
    EXPECT_EQ(after.residentBytes, c.residentBytes);
    EXPECT_EQ(after.lowPowerModeEnabled, c.lowPower);
    // The one-shot sample is the reference for the whole value, including figures the case does
    // not list.
    EXPECT_EQ(after, sampleHarnessTelemetry(1000, tree.sources));
    // The count includes the walk for the first sample: 1 means the kept files were reused, 2 that
    // one change caused one more walk.
    EXPECT_EQ(sampler.cgroupWalkCount(), c.cgroupWalks);
    // Once looked for again, the files stay kept.
    EXPECT_EQ(sampler.sample(1000), after);
    EXPECT_EQ(sampler.cgroupWalkCount(), c.cgroupWalks);
}

// Refreshed on the sampler's own thread: the status is live at the next sample, and the slow
// figures follow the files within a refresh or so.
TEST_P(HarnessTelemetrySamplerChangeTest, FollowsTheFilesWithinARefreshOnItsOwnThread) {
    const ChangeCase& c = GetParam();
    SamplerTree tree;
    // Declared after the tree, so it is destroyed first, while the files and the thermal zones
    // that its sources point to still exist.
    HarnessTelemetrySampler sampler(tree.sources, std::chrono::milliseconds(1));
    const HarnessTelemetry before = sampler.sample(1000);
    EXPECT_EQ(before.availableBytes, 10000u) << "read before the constructor returned";
    EXPECT_FALSE(before.lowPowerModeEnabled);

    c.change(tree);
    // Checked without waiting, because the resident size comes from the status read at the sample
    // itself and not from the refresh thread.
    EXPECT_EQ(sampler.sample(1000).residentBytes, c.residentBytes);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    HarnessTelemetry after = sampler.sample(1000);
    // A refresh may fall between two writes of one change and show a passing figure, so the loop
    // waits until the sample agrees with the finished tree. The deadline only bounds a failing
    // run; the expectations below then report the difference.
    while (after != sampleHarnessTelemetry(1000, tree.sources) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        after = sampler.sample(1000);
    }
    EXPECT_EQ(after.availableBytes, c.availableBytes);
    EXPECT_EQ(after.lowPowerModeEnabled, c.lowPower);
    EXPECT_EQ(after, sampleHarnessTelemetry(1000, tree.sources));
}

// The available size is the smallest limit minus usage among the cgroups that set a limit, and
// MemAvailable counts only when none does. With usage at 295000 it is 300000 - 295000 = 5000.
// Without the usage file, usage counts as zero and the whole 300000 is left, although meminfo says
// 65536. A limit replaced by 400000 leaves 400000 - 290000 = 110000.
INSTANTIATE_TEST_SUITE_P(
    Telemetry, HarnessTelemetrySamplerChangeTest,
    testing::Values(
        ChangeCase{"NothingChanges", [](const SamplerTree&) {}, 10000u},
        ChangeCase{"UsageRises",
                   [](const SamplerTree& t) { t.write("fs/memory/job/memory.usage_in_bytes", "295000\n"); }, 5000u},
        ChangeCase{"UnifiedLimitSet",
                   [](const SamplerTree& t) {
                       // The usage is written before the limit, so a refresh between the two
                       // writes does not see a limit without its usage. The v2 group then leaves
                       // 12000 - 6000 = 6000, less than the 10000 of v1, and wins.
                       t.write("fs/job/memory.current", "6000\n");
                       t.write("fs/job/memory.max", "12000\n");
                   },
                   6000u},
        ChangeCase{"LimitLiftedFallsBackToMeminfo",
                   [](const SamplerTree& t) {
                       // With no limit left in either tree the figure comes from meminfo, which is
                       // changed as well to show that it is read afresh: 128 * 1024 = 131072.
                       t.write("fs/memory/job/memory.limit_in_bytes", "9223372036854771712\n");
                       t.write("proc/meminfo", "MemAvailable:   128 kB\n");
                   },
                   128u * 1024},
        ChangeCase{"StatusChanges", [](const SamplerTree& t) { t.write("proc/status", SamplerTree::status(950)); },
                   10000u, 950 * 1024},
        ChangeCase{"StatusReplaced", [](const SamplerTree& t) { t.replace("proc/status", SamplerTree::status(700)); },
                   10000u, 700 * 1024},
        ChangeCase{"ProfileTurnsLowPower",
                   [](const SamplerTree& t) { t.write("sys/firmware/acpi/platform_profile", "low-power\n"); }, 10000u,
                   800 * 1024, true},
        ChangeCase{"ProfileVanishes", [](const SamplerTree& t) { t.remove("sys/firmware/acpi/platform_profile"); },
                   10000u},
        ChangeCase{"LimitFileVanishes", [](const SamplerTree& t) { t.remove("fs/memory/job/memory.limit_in_bytes"); },
                   64u * 1024, 800 * 1024, false, 2},
        ChangeCase{"UsageFileVanishes", [](const SamplerTree& t) { t.remove("fs/memory/job/memory.usage_in_bytes"); },
                   300000u, 800 * 1024, false, 2},
        ChangeCase{"LimitFileReplaced",
                   [](const SamplerTree& t) { t.replace("fs/memory/job/memory.limit_in_bytes", "400000\n"); }, 110000u,
                   800 * 1024, false, 2},
        ChangeCase{"ProcessMovesToAnotherCgroup",
                   [](const SamplerTree& t) {
                       t.write("fs/memory/other/memory.limit_in_bytes", "500000\n");
                       t.write("fs/memory/other/memory.usage_in_bytes", "100000\n");
                       // Written last, when the new group's files already exist. The group leaves
                       // 500000 - 100000 = 400000, and the old paths are still readable, so only
                       // the changed membership can reveal the move.
                       t.write("proc/cgroup", "4:memory:/other\n0::/other\n");
                   },
                   400000u, 800 * 1024, false, 2}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

TEST(HarnessTelemetrySampler, ASampleTakesTheStatusReadJustBeforeItOnce) {
    SamplerTree tree;
    HarnessTelemetrySampler sampler(tree.sources);
    const std::optional<ProcessStatus> boundary = sampler.readStatusForNextSample();
    ASSERT_TRUE(boundary);
    EXPECT_EQ(boundary->residentBytes, 800u * 1024);
    // Changing the file after the early read tells the two sources apart: 800 can only come from
    // the kept status, 950 only from a new read. The first sample uses the kept one up.
    tree.write("proc/status", SamplerTree::status(950));
    EXPECT_EQ(sampler.sample(1).residentBytes, 800u * 1024);
    EXPECT_EQ(sampler.sample(1).residentBytes, 950u * 1024);
}

TEST(HarnessTelemetrySampler, AnUnreadableStatusKeptForTheSampleGivesZeroSizes) {
    SamplerTree tree;
    tree.remove("proc/status");
    HarnessTelemetrySampler sampler(tree.sources);
    EXPECT_FALSE(sampler.readStatusForNextSample());
    // A readable status is back before the sample, so the zeros show that the failed read was kept
    // too, rather than tried again.
    tree.write("proc/status", SamplerTree::status(950));
    const HarnessTelemetry sample = sampler.sample(1);
    EXPECT_EQ(sample.residentBytes, 0u);
    EXPECT_EQ(sample.footprintBytes, 0u);
}

TEST(HarnessTelemetrySampler, ReadsThisProcessAsTheOneShotSampleDoes) {
    HarnessTelemetrySampler sampler;
    const HarnessTelemetry kept = sampler.sample(123);
    const HarnessTelemetry fresh = HarnessTelemetry::sample(123);
    EXPECT_GT(kept.residentBytes, 0u);
    // Memory figures move between two reads of a live process, so only the presence of this one is
    // compared, not its value.
    EXPECT_EQ(kept.availableBytes.has_value(), fresh.availableBytes.has_value());
    EXPECT_EQ(kept.lowPowerModeEnabled, fresh.lowPowerModeEnabled);
    EXPECT_EQ(kept.thermalState, fresh.thermalState);
}

}  // namespace
}  // namespace corvane
