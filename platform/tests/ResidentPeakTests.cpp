// The interval's reset and reading of the kernel's resident high-water mark: on prepared files (what
// is written, what is read, refusals), on this process's own /proc (a block touched and freed
// inside the interval is in its peak, and the next interval starts from a fresh mark), and the
// registry that keeps a second interval from resetting the mark under an open one.
#include "platform/process/ResidentPeak.hpp"

#include <sys/mman.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/files/TemporaryFolder.hpp"

namespace corvane {
namespace {

std::string residentPeakFileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ResidentPeakFilesTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    ResidentPeakFiles files{folder.file("status"), folder.file("clear_refs")};

    void SetUp() override {
        std::ofstream(files.statusFile) << "VmHWM:\t  900 kB\nVmRSS:\t  800 kB\nRssAnon:\t 300 kB\nVmSwap:\t 4 kB\n";
        std::ofstream(files.clearRefsFile) << "";
    }
};

TEST_F(ResidentPeakFilesTest, ResetsTheMarkAndReadsItWithTheSwappedBytes) {
    const ResidentPeakInterval interval(files);
    EXPECT_TRUE(interval.measured()) << interval.refusal();
    EXPECT_EQ(residentPeakFileText(files.clearRefsFile), "5");
    EXPECT_EQ(interval.openingResidentBytes(), 800u * 1024);
    EXPECT_EQ(interval.peakBytes(), (900u + 4u) * 1024);
}

TEST_F(ResidentPeakFilesTest, ARefusedResetIsNotMeasuredAndSaysWhy) {
    files.clearRefsFile = folder.file("missing/clear_refs");
    const ResidentPeakInterval interval(files);
    EXPECT_FALSE(interval.measured());
    EXPECT_NE(interval.refusal().find("was refused"), std::string::npos) << interval.refusal();
    EXPECT_NE(interval.refusal().find(files.clearRefsFile), std::string::npos) << interval.refusal();
    EXPECT_EQ(interval.peakBytes(), std::nullopt);
}

TEST_F(ResidentPeakFilesTest, ASecondOpenIntervalDoesNotResetTheMarkOfTheFirst) {
    const ResidentPeakInterval first(files);
    std::ofstream(files.clearRefsFile, std::ios::trunc) << "";
    {
        const ResidentPeakInterval second(files);
        EXPECT_FALSE(second.measured());
        EXPECT_NE(second.refusal().find("another run shares this process's memory"), std::string::npos);
        EXPECT_EQ(residentPeakFileText(files.clearRefsFile), "");
        EXPECT_EQ(ResidentPeakInterval::openCount(), 2);
    }
    EXPECT_TRUE(first.measured());
    EXPECT_EQ(ResidentPeakInterval::openCount(), 1);
    // Once the first closes, a new interval may reset again.
}

TEST_F(ResidentPeakFilesTest, AnIntervalOpenedAfterTheOthersClosedResetsAgain) {
    { const ResidentPeakInterval first(files); }
    std::ofstream(files.clearRefsFile, std::ios::trunc) << "";
    const ResidentPeakInterval next(files);
    EXPECT_TRUE(next.measured());
    EXPECT_EQ(residentPeakFileText(files.clearRefsFile), "5");
}

// A block mapped, touched and unmapped between two readings of the current resident size.
void touchAndFreeBlock(std::size_t bytes) {
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    std::memset(block, 0x5A, bytes);
    ::munmap(block, bytes);
}

TEST(ResidentPeakProcessTest, ABlockFreedInsideTheIntervalIsInItsPeakAndNotInTheNextOne) {
    constexpr std::size_t blockBytes = 64u << 20;
    {
        const ResidentPeakInterval interval;
        if (!interval.measured()) GTEST_SKIP() << interval.refusal();
        const std::uint64_t opening = interval.openingResidentBytes().value_or(0);
        touchAndFreeBlock(blockBytes);
        const auto peak = interval.peakBytes();
        ASSERT_TRUE(peak.has_value());
        // The kernel's resident counters are kept per thread and folded in batches, so a reading may
        // trail the truth by a few hundred KiB.
        constexpr std::uint64_t counterSlack = 2u << 20;
        EXPECT_GE(*peak + counterSlack, opening + blockBytes);
    }
    const ResidentPeakInterval next;
    ASSERT_TRUE(next.measured()) << next.refusal();
    const auto peak = next.peakBytes();
    ASSERT_TRUE(peak.has_value());
    EXPECT_LT(*peak, next.openingResidentBytes().value_or(0) + blockBytes / 2);
}

}  // namespace
}  // namespace corvane
