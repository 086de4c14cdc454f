/*
 * Exercises the memory readers against both the live kernel and small hand-written status and
 * meminfo files. Each file-based case builds a ProcessMemoryRoots that redirects the reader, so
 * the expected numbers come from the text and not from the machine. The last case sends the two
 * snapshot types through JSON and back. The highest footprint seen is remembered between calls, so
 * the order of the two reads in the peak test matters.
 */
#include "storage/core/MemorySnapshots.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/files/TemporaryFolder.hpp"
#include "storage/core/JSONOutput.hpp"

namespace corvane {
namespace {

TEST(MemorySnapshots, CurrentValuesComeFromTheKernel) {
    const auto usage = MemoryUsage::current();
    ASSERT_TRUE(usage.has_value());
    EXPECT_GT(usage->residentBytes, 0u);
    EXPECT_GE(usage->peakResidentBytes, usage->residentBytes);

    const auto footprint = ProcessFootprint::current();
    ASSERT_TRUE(footprint.has_value());
    EXPECT_GT(footprint->footprintBytes, 0u);
    EXPECT_GE(footprint->peakFootprintBytes, footprint->footprintBytes);
    EXPECT_TRUE(footprint->availableBytes.has_value());
    EXPECT_FALSE(footprint->compressedBytes.has_value());
}

TEST(MemorySnapshots, UnreadableFactsAreAbsentNotZero) {
    ProcessMemoryRoots roots;
    roots.statusFile = "/nonexistent/status";
    EXPECT_EQ(ProcessFootprint::current(roots), std::nullopt);
    // A resident size alone is not enough: with no peak line in the text, the whole snapshot is
    // absent.
    EXPECT_EQ(MemoryUsage::from(parseProcessStatus("VmRSS:\t 10 kB\n")), std::nullopt);
}

TEST(MemorySnapshots, PeakFootprintIsTheHighestObserved) {
    TemporaryFolder folder;
    ProcessMemoryRoots roots;
    roots.statusFile = folder.file("status");
    // This path is never created, so the available bytes must come from meminfo: 50 kB gives
    // 51200.
    roots.cgroupFile = folder.file("none");
    roots.meminfoFile = folder.file("meminfo");
    std::ofstream(roots.meminfoFile) << "MemTotal: 100 kB\nMemAvailable:   50 kB\n";
    const std::uint64_t high = std::uint64_t{1} << 50;  // above anything this process really holds
    std::ofstream(roots.statusFile) << "RssAnon:\t" << high / 1024 << " kB\nRssShmem: 0 kB\nVmSwap: 0 kB\n";
    const auto first = ProcessFootprint::current(roots);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->footprintBytes, high);
    EXPECT_EQ(first->peakFootprintBytes, high);
    EXPECT_EQ(first->availableBytes, 50u * 1024);

    // The sum is now 4 + 1 + 2 = 7 kB, yet the peak must stay at the value the first read
    // observed.
    std::ofstream(roots.statusFile) << "RssAnon:\t4 kB\nRssShmem: 1 kB\nVmSwap: 2 kB\n";
    const auto second = ProcessFootprint::current(roots);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->footprintBytes, 7u * 1024);
    EXPECT_EQ(second->peakFootprintBytes, high);
}

TEST(MemorySnapshots, JSONLeavesAbsentOptionalsOut) {
    const ProcessFootprint footprint{10, 20, std::nullopt, std::nullopt};
    EXPECT_EQ(JSONOutput::string(footprint, false), R"({"footprint_bytes":10,"peak_footprint_bytes":20})");
    const ProcessFootprint full{10, 20, 30, 40};
    const std::string text = JSONOutput::string(full, false);
    // Keys come out in alphabetical order, not in field order.
    EXPECT_EQ(text, R"({"available_bytes":30,"compressed_bytes":40,"footprint_bytes":10,"peak_footprint_bytes":20})");
    EXPECT_EQ(JSONOutput::decoder().decode<ProcessFootprint>(text), full);
    EXPECT_EQ(JSONOutput::decoder().decode<ProcessFootprint>(JSONOutput::string(footprint, false)), footprint);

    const MemoryUsage usage{1, 2};
    EXPECT_EQ(JSONOutput::string(usage, false), R"({"peak_resident_bytes":2,"resident_bytes":1})");
    EXPECT_EQ(JSONOutput::decoder().decode<MemoryUsage>(R"({"peak_resident_bytes":2,"resident_bytes":1})"), usage);
}

}  // namespace
}  // namespace corvane
