#include <gtest/gtest.h>

#include "weight-coding/tests/ErrorText.hpp"

#include "weight-coding/decode/CodedDecodeError.hpp"
#include "weight-coding/tests/ThroughputTestFiles.hpp"
#include "weight-coding/throughput/BenchShim.hpp"
#include "weight-coding/throughput/CodedDecodeThroughput.hpp"
#include "weight-coding/throughput/ThreadTotals.hpp"

namespace corvane {
namespace {

namespace cdt = CodedDecodeThroughput;
using cdt::Arm;
using cdt::ArmMeasurement;
using cdt::Plane;
using cdt::Sample;
using testing::CodedSampleFiles;

constexpr double tiny = 0.01;

using testing::errorText;

class ThroughputArmTest : public ::testing::Test {
protected:
    ThroughputArmTest()
        : path_(files_.write("five.coded", testing::distinctChunksPlan(5, CodedTransform::bf16HighPlane))),
          sample_(CodedSampleFiles::load(path_, Plane::bf16HighPlane)) {}

    CodedSampleFiles files_;
    std::string path_;
    Sample sample_;
};

TEST_F(ThroughputArmTest, ArmsHaveTheirRawValues) {
    const std::vector<std::pair<Arm, std::string>> names = {{Arm::pool, "pool"},
                                                            {Arm::poolPrivateInput, "pool-private-input"},
                                                            {Arm::threads, "threads"},
                                                            {Arm::cThreads, "c-pthreads"}};
    for (const auto& [arm, name] : names) {
        EXPECT_EQ(cdt::rawValue(arm), name);
        EXPECT_EQ(cdt::armNamed(name), arm);
    }
    EXPECT_EQ(cdt::armNamed("pthreads"), std::nullopt);
}

// Every arm runs the sample on the stated workers at user-initiated and reports one entry per
// worker; every arm runs for at least the stated seconds (the pool arms' minimum).
TEST_F(ThroughputArmTest, DispatchRunsEachArm) {
    for (Arm arm : cdt::allArms) {
        SCOPED_TRACE(std::string(cdt::rawValue(arm)));
        const ArmMeasurement m = cdt::measureArm(arm, sample_, 2, tiny);
        EXPECT_EQ(m.arm, arm);
        EXPECT_EQ(m.plane, Plane::bf16HighPlane);
        EXPECT_EQ(m.workers, 2);
        EXPECT_EQ(m.failures, 0);
        ASSERT_EQ(m.chunksPerWorker.size(), 2u);
        ASSERT_EQ(m.qualityOfService.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            // A pool worker that happened to run no job has no class to report.
            EXPECT_EQ(m.qualityOfService[i], m.chunksPerWorker[i] > 0 ? "user-initiated" : "unspecified");
        }
        std::int64_t chunks = 0;
        for (std::int64_t c : m.chunksPerWorker) chunks += c;
        EXPECT_EQ(chunks, m.chunksDecoded);
        EXPECT_GE(m.chunksDecoded, sample_.chunkCount());
        EXPECT_GE(m.wallSeconds, tiny);
        EXPECT_GT(m.decodedGBPerSecond, 0);
        EXPECT_GT(m.minEntropyDecodeUs, 0);
        EXPECT_GT(m.meanCopyOutUs, 0);  // BF16 chunks are interleaved after the decode
    }
}

// Dedicated threads decode whole passes in sample order: every count is a multiple of the
// sample's five chunks, and the bytes are whole passes too.
TEST_F(ThroughputArmTest, ThreadArmsDecodeWholePasses) {
    for (Arm arm : {Arm::threads, Arm::cThreads}) {
        SCOPED_TRACE(std::string(cdt::rawValue(arm)));
        const ArmMeasurement m = cdt::measureArm(arm, sample_, 3, tiny);
        ASSERT_EQ(m.chunksPerWorker.size(), 3u);
        for (std::int64_t chunks : m.chunksPerWorker) {
            EXPECT_GE(chunks, 5);
            EXPECT_EQ(chunks % 5, 0);
        }
        EXPECT_EQ(m.decodedBytes, static_cast<std::uint64_t>(m.chunksDecoded / 5) * sample_.decodedBytes());
    }
}

TEST_F(ThroughputArmTest, ThreadsWithoutWorkersReportNothing) {
    const ArmMeasurement m = cdt::measureThreads(sample_, 0, tiny);
    EXPECT_EQ(m.workers, 0);
    EXPECT_EQ(m.chunksDecoded, 0);
    EXPECT_EQ(m.decodedBytes, 0u);
    EXPECT_EQ(m.wallSeconds, 0);
    EXPECT_EQ(m.decodedGBPerSecond, 0);
    EXPECT_EQ(m.minEntropyDecodeUs, 0);
    EXPECT_EQ(m.cpuToWall, 0);
    EXPECT_TRUE(m.chunksPerWorker.empty());
    EXPECT_TRUE(m.qualityOfService.empty());
    EXPECT_EQ(errorText([&] { cdt::measureThreads(sample_, -1, tiny); }),
              "coded read configuration: the threads arm needs 0 or more workers, got -1");
}

TEST_F(ThroughputArmTest, PlainThreadsRefuseWorkerCountsOutsideOneToSixtyFour) {
    for (std::int64_t workers : {0, 65, -1}) {
        EXPECT_EQ(errorText([&] { cdt::measureCThreads(sample_, workers, tiny); }),
                  "coded read configuration: the C benchmark threads could not be set up")
            << workers;
    }
}

TEST_F(ThroughputArmTest, TheShimRefusesChunksOutsideItsInput) {
    const std::int64_t offsets[] = {0};
    const std::uint32_t frames[] = {100};
    const std::uint32_t decoded[] = {1000};
    const std::uint32_t odd[] = {999};
    const std::uint32_t large[] = {131074};
    std::vector<std::uint8_t> input(600);
    corvane_zstd_bench_worker record{};
    // The low plane (500 bytes) after the 100-byte frame would end past a 599-byte input.
    EXPECT_EQ(corvane_zstd_bench_run(input.data(), 599, offsets, frames, decoded, 1, 1, 1, tiny, 25, &record), -1);
    EXPECT_EQ(corvane_zstd_bench_run(input.data(), 600, offsets, frames, odd, 1, 1, 1, tiny, 25, &record), -1);
    EXPECT_EQ(corvane_zstd_bench_run(input.data(), 600, offsets, frames, large, 1, 0, 1, tiny, 25, &record), -1);
    EXPECT_EQ(corvane_zstd_bench_run(input.data(), 600, offsets, frames, decoded, 0, 1, 1, tiny, 25, &record), -1);
    EXPECT_EQ(corvane_zstd_bench_run(input.data(), 600, offsets, frames, decoded, 1, 1, 1, -1.0, 25, &record), -1);
    EXPECT_EQ(corvane_zstd_bench_run(input.data(), 600, offsets, frames, decoded, 1, 1, 1, tiny, 25, nullptr), -1);
    // Within bounds, garbage bytes are simply frames that do not decode.
    EXPECT_EQ(corvane_zstd_bench_run(input.data(), 600, offsets, frames, decoded, 1, 1, 1, 0.0, 25, &record), 0);
    EXPECT_EQ(record.chunks, 1u);
    EXPECT_EQ(record.failures, 1u);
    EXPECT_EQ(record.decoded_bytes, 0u);
    EXPECT_EQ(record.qos_class, 25u);
}

// A chunk that does not decode counts as a failure in the thread arms, and its bytes do not
// count toward the throughput.
TEST(ThroughputArmFailureTest, FailedChunksAddNoDecodedBytes) {
    CodedSampleFiles files;
    const std::string path = files.write("spoiled.coded", testing::distinctChunksPlan(2), testing::spoilFrame(1));
    const Sample sample = CodedSampleFiles::load(path, Plane::scalePlane);
    const auto goodBytes = static_cast<std::uint64_t>(sample.chunks()[0].decodedBytes);
    for (Arm arm : {Arm::threads, Arm::cThreads}) {
        SCOPED_TRACE(std::string(cdt::rawValue(arm)));
        const ArmMeasurement m = cdt::measureArm(arm, sample, 2, tiny);
        const std::int64_t passes = m.chunksDecoded / 2;
        EXPECT_GE(passes, 2);
        EXPECT_EQ(m.failures, passes);
        EXPECT_EQ(m.decodedBytes, static_cast<std::uint64_t>(passes) * goodBytes);
        EXPECT_DOUBLE_EQ(m.decodedGBPerSecond, static_cast<double>(m.decodedBytes) / m.wallSeconds / 1e9);
    }
}

// A plain thread whose set-up failed decodes nothing and reports 0 as its smallest time; that 0
// is not the arm's minimum.
TEST(ThroughputArmFailureTest, AThreadThatDecodedNothingGivesNoMinimum) {
    corvane_zstd_bench_worker decoded{};
    decoded.chunks = 10;
    decoded.decoded_bytes = 10 * 4096;
    decoded.entropy_ns = 50'000;
    decoded.entropy_min_ns = 4'000;
    decoded.wall_ns = 1'000'000;
    decoded.cpu_ns = 900'000;
    decoded.qos_class = 25;
    corvane_zstd_bench_worker failedSetUp{};
    failedSetUp.failures = 1;
    failedSetUp.qos_class = 25;

    const ArmMeasurement m = cdt::armFromBenchRecords(Plane::scalePlane, {failedSetUp, decoded});
    EXPECT_EQ(m.arm, Arm::cThreads);
    EXPECT_DOUBLE_EQ(m.minEntropyDecodeUs, 4.0);
    EXPECT_EQ(m.failures, 1);
    EXPECT_EQ(m.chunksDecoded, 10);
    EXPECT_EQ(m.chunksPerWorker, (std::vector<std::int64_t>{0, 10}));
    EXPECT_DOUBLE_EQ(m.meanEntropyDecodeUs, 5.0);
    EXPECT_DOUBLE_EQ(m.wallSeconds, 0.001);
    EXPECT_DOUBLE_EQ(m.cpuToWall, 0.9);
    EXPECT_DOUBLE_EQ(m.decodedGBPerSecond, 40960 / 0.001 / 1e9);

    const ArmMeasurement none = cdt::armFromBenchRecords(Plane::scalePlane, {failedSetUp});
    EXPECT_EQ(none.minEntropyDecodeUs, 0);
}

}  // namespace
}  // namespace corvane
