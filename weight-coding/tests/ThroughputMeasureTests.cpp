/*
 * Checks the pool-backed throughput measurement from its helpers upward: latency statistics,
 * service-class names and cyclic batches first, then whole runs of measure and the JSON form of
 * their result. Runs decode small coded files that the tests write themselves. Expected byte
 * totals come from replaying nextBatchChunks with a fresh cursor and summing the sizes of those
 * chunks, so the helper's own test has to hold for the later ones to mean much. Failures are
 * compared as complete error texts, which makes the wording part of what is tested.
 */
#include <gtest/gtest.h>

#include "weight-coding/tests/ErrorText.hpp"

#include <cmath>
#include <limits>

#include "storage/core/JSONOutput.hpp"
#include "weight-coding/decode/CodedDecodeError.hpp"
#include "weight-coding/decode/CodedDecodePool.hpp"
#include "weight-coding/tests/ThroughputTestFiles.hpp"
#include "weight-coding/throughput/CodedDecodeThroughput.hpp"
#include "weight-coding/throughput/QualityOfServiceClass.hpp"

namespace corvane {
namespace {

namespace cdt = CodedDecodeThroughput;
using cdt::Latency;
using cdt::Plane;
using cdt::Sample;
using testing::CodedSampleFiles;

constexpr double tiny = 0.01;

using testing::errorText;

// The nearest-rank percentile is always one of the samples, never an interpolation. For ten
// samples p50 is rank ceil(0.5 x 10) = 5, giving 5 us, and p95 is rank ceil(9.5) = 10, giving 10
// us. For two samples p50 is rank 1, so 1 us although the mean is 1.5.
TEST(ThroughputLatencyTest, NearestRankTable) {
    std::vector<double> tenMicroseconds;
    for (int i = 10; i >= 1; --i) tenMicroseconds.push_back(i * 1e-6);  // unsorted on purpose
    // Inputs are in seconds, while the expected figures are in microseconds.
    struct Case {
        std::vector<double> seconds;
        std::int64_t count;
        double min, mean, p50, p95, p99, max;
    };
    const std::vector<Case> cases = {
        {tenMicroseconds, 10, 1, 5.5, 5, 10, 10, 10},
        {{3e-6}, 1, 3, 3, 3, 3, 3, 3},
        {{1e-6, 2e-6}, 2, 1, 1.5, 1, 2, 2, 2},
    };
    for (const Case& c : cases) {
        const Latency latency = Latency::fromSeconds(c.seconds);
        EXPECT_EQ(latency.sampleCount, c.count);
        EXPECT_NEAR(*latency.minUs, c.min, 1e-9);
        EXPECT_NEAR(*latency.meanUs, c.mean, 1e-9);
        EXPECT_NEAR(*latency.p50Us, c.p50, 1e-9);
        EXPECT_NEAR(*latency.p95Us, c.p95, 1e-9);
        EXPECT_NEAR(*latency.p99Us, c.p99, 1e-9);
        EXPECT_NEAR(*latency.maxUs, c.max, 1e-9);
    }
    // No samples means no figures at all: the JSON holds the count alone, not zeros that could
    // pass for measured times.
    EXPECT_EQ(Latency::fromSeconds({}), Latency{});
    EXPECT_EQ(nlohmann::json(Latency{}), (nlohmann::json{{"sampleCount", 0}}));
    const std::vector<double> hundred = [] {
        std::vector<double> values;
        for (int i = 1; i <= 100; ++i) values.push_back(i);
        return values;
    }();
    // Value i sits at rank i here, so the result shows the rank directly. Fraction 0.0 would give
    // rank 0 and 1.5 rank 150; both are held to the ends of the list.
    EXPECT_EQ(Latency::nearestRank(hundred, 0.95), 95);
    EXPECT_EQ(Latency::nearestRank(hundred, 0.0), 1);
    EXPECT_EQ(Latency::nearestRank(hundred, 1.5), 100);
}

TEST(ThroughputQualityOfServiceTest, NamesByClass) {
    // The last two classes have no name and fall back to their number in hexadecimal: 26 is 0x1a.
    const std::vector<std::pair<std::uint32_t, std::string>> names = {
        {0, "unspecified"},     {9, "background"},        {17, "utility"},  {21, "default"},
        {25, "user-initiated"}, {33, "user-interactive"}, {26, "qos-0x1a"}, {255, "qos-0xff"}};
    for (const auto& [qosClass, name] : names) EXPECT_EQ(cdt::qualityOfServiceName(qosClass), name) << qosClass;
    EXPECT_EQ(cdt::qualityOfServiceClass(QoSClass::userInitiated), 25u);
    EXPECT_EQ(cdt::qualityOfServiceClass(QoSClass::background), 9u);
    // The test's own thread was never registered.
    EXPECT_EQ(cdt::currentQualityOfServiceClass(), 0u);
}

TEST(ThroughputBatchTest, ChunksAreTakenInCyclicOrderAcrossBatches) {
    std::int64_t cursor = 0;
    // Seven positions from five chunks leave the cursor at 7 mod 5 = 2, where the next call
    // starts; four more take it past the end to 1.
    EXPECT_EQ(cdt::nextBatchChunks(cursor, 5, 7), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 0, 1}));
    EXPECT_EQ(cdt::nextBatchChunks(cursor, 5, 4), (std::vector<std::int64_t>{2, 3, 4, 0}));
    EXPECT_EQ(cursor, 1);
    std::int64_t unused = 0;
    // A sample without chunks gives an empty batch even though four positions were asked for.
    EXPECT_TRUE(cdt::nextBatchChunks(unused, 0, 4).empty());
}

class ThroughputMeasureTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so tests may reuse file names without meeting
    // each other's files.
    CodedSampleFiles files_;
};

TEST_F(ThroughputMeasureTest, RefusesSecondsOutOfOrderBeforeMakingAPool) {
    const Sample sample =
        CodedSampleFiles::load(files_.write("a.coded", testing::distinctChunksPlan(2)), Plane::scalePlane);
    // Every ordered comparison with NaN is false, so a check that only rejected minimum > maximum
    // would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(errorText([&] { cdt::measure(sample, 1, false, QoSClass::utility, 2, 1); }),
              "coded read configuration: a measurement needs 0 <= minimum (2.0) <= maximum (1.0) seconds");
    EXPECT_EQ(errorText([&] { cdt::measure(sample, 1, false, QoSClass::utility, -0.25, 1); }),
              "coded read configuration: a measurement needs 0 <= minimum (-0.25) <= maximum (1.0) seconds");
    EXPECT_EQ(errorText([&] { cdt::measure(sample, 1, false, QoSClass::utility, nan, 1); }),
              "coded read configuration: a measurement needs 0 <= minimum (nan) <= maximum (1.0) seconds");
    // The seconds are checked first: even an impossible worker count gets the seconds error.
    EXPECT_EQ(errorText([&] { cdt::measure(sample, 0, false, QoSClass::utility, 2, 1); }),
              "coded read configuration: a measurement needs 0 <= minimum (2.0) <= maximum (1.0) seconds");
    // Equal bounds are valid, zero included, which is why the next call gets as far as the worker
    // count error.
    EXPECT_EQ(errorText([&] { cdt::measure(sample, 1, false, QoSClass::utility, tiny, tiny); }), "no error");
    EXPECT_EQ(errorText([&] { cdt::measure(sample, 0, false, QoSClass::utility, 0, 0); }),
              "coded read configuration: decode workers 0 is outside 1..." +
                  std::to_string(CodedDecodePool::maximumWorkers()));
}

// With minimum 0 and fewer chunks than one batch holds, one batch runs; its 48 jobs (3 workers)
// take the five chunks in cyclic order, which the decoded total shows since every chunk's
// size differs.
TEST_F(ThroughputMeasureTest, OneBatchInCyclicOrderWhenTheSampleIsSmall) {
    const Sample sample =
        CodedSampleFiles::load(files_.write("five.coded", testing::distinctChunksPlan(5)), Plane::scalePlane);
    for (bool privateInput : {false, true}) {
        const cdt::Measurement m = cdt::measure(sample, 3, privateInput, QoSClass::userInitiated, 0, 10);
        std::int64_t cursor = 0;
        // 48 positions over five chunks are nine full rounds plus chunks 0, 1 and 2, hence 9.6
        // passes.
        const std::vector<std::int64_t> positions = cdt::nextBatchChunks(cursor, 5, 48);
        EXPECT_EQ(m.chunksDecoded, 48);
        EXPECT_EQ(m.decodedBytes, testing::decodedBytesAt(sample, positions));
        EXPECT_DOUBLE_EQ(m.samplePasses, 48.0 / 5.0);
        EXPECT_EQ(m.frameLatency.sampleCount, 48);
        EXPECT_EQ(m.workers, 3);
        EXPECT_EQ(m.plane, Plane::scalePlane);
        // Each worker's share is one zstd decoding context plus its 64 KiB scratch, counted even
        // for a plane that copies nothing out.
        EXPECT_EQ(m.contextBytesPerWorker, static_cast<std::int64_t>(corvane_zstd_dctx_size() + 65536));
        EXPECT_EQ(m.perChunk.copyOutUs, 0);  // scale chunks decode straight into place
        ASSERT_EQ(m.perWorker.size(), 3u);
        // How the jobs fall to the workers is not fixed, so only the sums over the workers can be
        // checked exactly.
        std::int64_t chunks = 0;
        std::uint64_t bytes = 0;
        for (std::size_t i = 0; i < m.perWorker.size(); ++i) {
            EXPECT_EQ(m.perWorker[i].worker, static_cast<std::int64_t>(i));
            chunks += m.perWorker[i].chunks;
            bytes += m.perWorker[i].decodedBytes;
            if (m.perWorker[i].chunks > 0) {
                EXPECT_EQ(m.perWorker[i].qualityOfService, "user-initiated");
            }
        }
        EXPECT_EQ(chunks, 48);
        EXPECT_EQ(bytes, m.decodedBytes);
        EXPECT_GT(m.wallSeconds, 0);
        EXPECT_GT(m.decodedGBPerSecond, 0);
    }
}

// The cursor carries over: with 20 chunks and one worker (16 jobs a batch) a whole pass needs
// two batches, the second continuing at chunk 16.
TEST_F(ThroughputMeasureTest, TheCursorCarriesOverBetweenBatches) {
    const Sample sample = CodedSampleFiles::load(
        files_.write("twenty.coded", testing::distinctChunksPlan(20, CodedTransform::bf16HighPlane)),
        Plane::bf16HighPlane);
    // The minimum of 0 seconds does not stop the run after 16 chunks, because a pass of 20 is
    // still incomplete. The second batch takes chunks 16 to 19 and then 0 to 11; a cursor that
    // restarted would decode 0 to 15 twice.
    const cdt::Measurement m = cdt::measure(sample, 1, false, QoSClass::utility, 0, 10);
    std::int64_t cursor = 0;
    std::vector<std::int64_t> positions = cdt::nextBatchChunks(cursor, 20, 16);
    const std::vector<std::int64_t> second = cdt::nextBatchChunks(cursor, 20, 16);
    positions.insert(positions.end(), second.begin(), second.end());
    EXPECT_EQ(m.chunksDecoded, 32);
    EXPECT_EQ(m.decodedBytes, testing::decodedBytesAt(sample, positions));
    // The only worker ran every job, so its class can be checked without first asking whether it
    // decoded anything.
    EXPECT_EQ(m.perWorker.at(0).qualityOfService, "utility");
    EXPECT_GE(m.perChunk.copyOutUs, 0);
}

TEST_F(ThroughputMeasureTest, AFrameThatFailsEndsTheMeasurementWithItsError) {
    const std::string path = files_.write("spoiled.coded", testing::distinctChunksPlan(3), testing::spoilFrame(1));
    const Sample sample = CodedSampleFiles::load(path, Plane::scalePlane);
    // The batch of 32 jobs reaches the spoiled chunk several times on two workers. The expected
    // text names the chunk, not the job, so it does not matter which failure is reported.
    for (bool privateInput : {false, true}) {
        EXPECT_EQ(
            errorText([&] { cdt::measure(sample, 2, privateInput, QoSClass::utility, 0, 1); }),
            "'" + path + "' group -1 chunk 1: the frame's XXH64 content checksum does not match its decoded bytes");
    }
}

TEST(ThroughputMeasurementJSONTest, AbsentLoadAveragesLeaveNoMembers) {
    cdt::Measurement measurement;
    measurement.workers = 2;
    const nlohmann::json encoded = JSONOutput::encoder(false).tree(measurement);
    // An absent load average is left out, not written as null, whereas figures that are merely
    // zero stay in the document.
    EXPECT_FALSE(encoded.contains("load_average_start"));
    EXPECT_FALSE(encoded.contains("load_average_end"));
    EXPECT_EQ(encoded.at("decoded_gb_per_worker_second"), 0.0);
    EXPECT_EQ(encoded.at("per_chunk").at("job_cpu_us"), 0.0);
    EXPECT_EQ(encoded.at("frame_latency"), (nlohmann::json{{"sample_count", 0}}));
    // With the start set and the end still absent, the round trip covers both states of an
    // optional member as well as a non-empty worker list.
    measurement.loadAverageStart = 1.5;
    measurement.perWorker.push_back({0, "user-initiated", 3, 99, 1.0, 0.5, 2.0});
    const nlohmann::json back = nlohmann::json(measurement);
    EXPECT_EQ(back.get<cdt::Measurement>(), measurement);
}

}  // namespace
}  // namespace corvane
