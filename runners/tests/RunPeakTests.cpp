// The one peak of a run: the sampled peak and its lifetime baseline, the choice between the kernel's
// mark and the samples, a meter over prepared files (the mark with the swapped bytes, a refused
// reset, the last reading kept after closing, the mark taken from a telemetry sample's read), and, each in a forked child so
// that the test process's own high-water mark stays out, a block touched and freed between two
// samples that only the mark sees, and a reopened meter that counts from its reopening.
#include "runners/peak/RunPeak.hpp"

#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/files/TemporaryFolder.hpp"
#include "platform/testing/IsolatedCase.hpp"
#include "runners/telemetry/HarnessTelemetrySampler.hpp"

namespace corvane {
namespace {

TEST(RunFootprintPeak, RisesWithTheFootprintAndWithALifetimePeakAboveTheBaseline) {
    RunFootprintPeak peak{1000, 0};
    EXPECT_EQ(peak.raise(500, 1000), 500u);
    // The footprint fell, but the lifetime peak rose after the run began: the run reached it.
    EXPECT_EQ(peak.raise(400, 1200), 1200u);
    EXPECT_EQ(peak.raise(300, 1100), 1200u);
    RunFootprintPeak withoutBaseline{std::nullopt, 0};
    EXPECT_EQ(withoutBaseline.raise(400, 9999), 400u);
}

TEST(RunPeak, TheKernelMarkWinsUnlessTheSamplesRoseHigherAndAMissingMarkSaysWhy) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> kernel;
        std::uint64_t sampled;
        std::string refusal;
        RunPeak expected;
    };
    const Case cases[] = {
        {"mark above the samples", 900, 500, "", {900, "VmHWM", 500, std::nullopt}},
        {"samples above the mark", 400, 500, "", {500, "VmHWM", 500, std::nullopt}},
        {"no mark, with a refusal", std::nullopt, 500, "refused", {500, "sampled", 500, "refused"}},
        {"no mark, no reason",
         std::nullopt,
         7,
         "",
         {7, "sampled", 7, "the kernel's high-water mark could not be read"}},
    };
    for (const Case& c : cases) EXPECT_EQ(RunPeak::of(c.kernel, c.sampled, c.refusal), c.expected) << c.name;
}

class RunPeakMeterFilesTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    ResidentPeakFiles files{folder.file("status"), folder.file("clear_refs")};

    void writeStatus(std::uint64_t hwmKiB, std::uint64_t rssKiB, std::uint64_t anonKiB, std::uint64_t swapKiB) {
        std::ofstream(files.statusFile, std::ios::trunc)
            << "VmHWM:\t" << hwmKiB << " kB\nVmRSS:\t" << rssKiB << " kB\nRssAnon:\t" << anonKiB
            << " kB\nRssShmem:\t0 kB\nVmSwap:\t" << swapKiB << " kB\n";
    }
    void SetUp() override {
        writeStatus(900, 800, 300, 4);
        std::ofstream(files.clearRefsFile) << "";
    }
};

TEST_F(RunPeakMeterFilesTest, ThePeakIsTheMarkWithSwapNeverBelowTheSamples) {
    RunPeakMeter meter(std::nullopt, files);
    ASSERT_TRUE(meter.measured());
    EXPECT_EQ(meter.openingResidentBytes(), 800u * 1024);
    meter.raise(100 * 1024, 0);
    EXPECT_EQ(meter.peak(), (RunPeak{904u * 1024, "VmHWM", 100u * 1024, std::nullopt}));
    meter.raise(2000u * 1024, 0);
    EXPECT_EQ(meter.bytes(), 2000u * 1024);
    // A sample of the status itself raises the sampled peak with its footprint (RssAnon + VmSwap).
    writeStatus(950, 800, 3000, 4);
    const auto sampled = meter.sampleNow();
    ASSERT_TRUE(sampled);
    EXPECT_EQ(sampled->sampledBytes, 3004u * 1024);
    EXPECT_EQ(sampled->bytes, 3004u * 1024);
}

// A telemetry sample of the meter's own status file hands its read to the meter: the peak is the
// one the meter gets reading the file itself, at every step of a run's status.
TEST_F(RunPeakMeterFilesTest, APeakFromASamplesStatusIsThePeakTheMeterReads) {
    RunPeakMeter meter(std::nullopt, files);
    HarnessTelemetrySources sources;
    sources.memory.statusFile = files.statusFile;
    sources.memory.cgroupFile = files.statusFile + ".no-cgroup";
    sources.memory.meminfoFile = files.statusFile + ".no-meminfo";
    HarnessTelemetrySampler sampler(sources);
    ASSERT_EQ(sampler.statusFile(), meter.statusFile());
    EXPECT_EQ(meter.peak(sampler.lastStatus()).bytes, 904u * 1024) << "before any sample: the opening mark";
    struct Step {
        const char* name;
        std::uint64_t hwmKiB, anonKiB, swapKiB;
        std::uint64_t expectedKiB;
    };
    const Step steps[] = {
        {"the mark rises", 1500, 300, 4, 1504},
        {"swap joins the mark", 1500, 300, 100, 1600},
        {"a footprint above the mark", 1500, 2500, 0, 2500},
        {"a lower reading keeps the highest", 1000, 300, 0, 2500},
    };
    for (const Step& step : steps) {
        writeStatus(step.hwmKiB, 800, step.anonKiB, step.swapKiB);
        const HarnessTelemetry sample = sampler.sample(0);
        meter.raise(sample.footprintBytes, 0);
        const RunPeak fromSample = meter.peak(sampler.lastStatus());
        EXPECT_EQ(fromSample.bytes, step.expectedKiB * 1024) << step.name;
        EXPECT_EQ(fromSample, meter.peak()) << step.name;
    }
    // An unreadable status hands nothing, and the meter's own read finds nothing: the last reading.
    std::filesystem::remove(files.statusFile);
    (void)sampler.sample(0);
    EXPECT_FALSE(sampler.lastStatus());
    EXPECT_EQ(meter.peak(sampler.lastStatus()).bytes, 2500u * 1024);
}

TEST_F(RunPeakMeterFilesTest, ARefusedResetLeavesTheSampledPeakWithTheReason) {
    files.clearRefsFile = folder.file("missing/clear_refs");
    RunPeakMeter meter(std::nullopt, files);
    meter.raise(123, 0);
    const RunPeak peak = meter.peak();
    EXPECT_EQ(peak.source, "sampled");
    EXPECT_EQ(peak.bytes, 123u);
    ASSERT_TRUE(peak.note);
    EXPECT_NE(peak.note->find("was refused"), std::string::npos) << *peak.note;
}

TEST_F(RunPeakMeterFilesTest, ClosingKeepsTheLastReadingAndLetsTheNextRunReset) {
    {
        RunPeakMeter meter(std::nullopt, files);
        meter.close();
        EXPECT_EQ(ResidentPeakInterval::openCount(), 0);
        writeStatus(5000, 800, 300, 0);
        // Read after closing: the mark of the closed interval, not the status now.
        EXPECT_EQ(meter.bytes(), 904u * 1024);
        std::ofstream(files.clearRefsFile, std::ios::trunc) << "";
        RunPeakMeter next(std::nullopt, files);
        EXPECT_TRUE(next.measured());
    }
    EXPECT_FALSE(RunPeakMeter(std::nullopt, RunPeakMeter::samplesOnly()).measured());
}

// A block mapped, touched and unmapped: between two samples, as a pass's transient would be.
void touchAndFreeBlock(std::size_t bytes) {
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return;
    std::memset(block, 0x5A, bytes);
    ::munmap(block, bytes);
}

constexpr std::size_t plantedBytes = 64u << 20;
// The kernel folds per-thread resident counters in batches, so a reading may trail by a little.
constexpr std::uint64_t counterSlack = 2u << 20;

std::string inChild(const std::function<std::string()>& body) {
    const IsolatedOutcome outcome = runIsolatedCase(body, 1ull << 30, std::chrono::seconds(60));
    if (!outcome.finished || outcome.crashed) return "child failed: " + outcome.text;
    return outcome.text;
}

TEST(RunPeakMeterProcessTest, ABlockFreedBetweenTwoSamplesIsInThePeakOnlyThroughTheMark) {
    const std::string text = inChild([] {
        RunPeakMeter meter;
        if (!meter.measured()) return std::string("skip");
        const auto floor = meter.floor();
        if (!meter.sampleNow() || !floor) return std::string("no status");
        touchAndFreeBlock(plantedBytes);
        const auto after = meter.sampleNow();
        if (!after) return std::string("no status");
        if (after->source != "VmHWM") return "source " + after->source;
        if (after->sampledBytes >= floor->footprintBytes + plantedBytes / 2) return std::string("a sample saw it");
        // The whole process's peak: what it held when the run began and the block on top.
        if (!floor->residentBytes) return std::string("no resident bytes");
        if (meter.bytes() + counterSlack < *floor->residentBytes + plantedBytes) {
            return "peak " + std::to_string(meter.bytes()) + " with " + std::to_string(*floor->residentBytes) +
                   " resident at the start";
        }
        return std::string("ok");
    });
    if (text == "skip") GTEST_SKIP() << "the kernel refused to reset the mark";
    EXPECT_EQ(text, "ok");
}

TEST(RunPeakMeterProcessTest, AReopenedMeterCountsFromItsReopening) {
    const std::string text = inChild([] {
        RunPeakMeter meter;
        if (!meter.measured()) return std::string("skip");
        touchAndFreeBlock(plantedBytes);
        meter.reopen();
        const auto floor = meter.floor();
        if (!floor) return std::string("no status");
        if (!floor->residentBytes) return std::string("no resident bytes");
        if (meter.bytes() >= *floor->residentBytes + plantedBytes / 2) {
            return "peak " + std::to_string(meter.bytes()) + " with " + std::to_string(*floor->residentBytes) +
                   " resident at the reopening";
        }
        return std::string("ok");
    });
    if (text == "skip") GTEST_SKIP() << "the kernel refused to reset the mark";
    EXPECT_EQ(text, "ok");
}

}  // namespace
}  // namespace corvane
