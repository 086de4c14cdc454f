/*
 * Checks how a recorder turns running decode counters into figures for single passes and into a
 * record of the run. The counters belong to the decode resources, which the reader and the
 * recorder share; a test moves them by decoding real ranges or by changing them directly.
 * beginPass() marks a boundary and endPass() reports the growth since then, while the record's
 * totals also count work done outside any pass. The record is written to JSON and read back to
 * show that nothing is lost.
 */
#include <gtest/gtest.h>

#include "experts/coded/CodedContainerSupport.hpp"
#include "experts/coded/CodedRunRecorder.hpp"
#include "platform/json/JSONText.hpp"
#include "weight-coding/tests/CodedTestFiles.hpp"
#include "weight-coding/zstd/LibzstdVersion.hpp"

#include <cmath>
#include <limits>

namespace corvane {
namespace {

// Decode resources and a small coded file whose decoded ranges a test reads for real.
class CodedRunRecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = folder.file("weights.coded");
        tables = writeCodedRegionFile(path, testing::mixedPlan(), syntheticBF16Content(3));
        testing::OpenFile file(path);
        // The reader gets the same resources as the recorders in the tests, so its decoding moves
        // the counters they watch.
        reader = std::make_unique<CodedRangeReader>(file.fd(), path, resources, CodedReadPath::expert,
                                                    CodedDigestPolicy::verifyGroupDigests,
                                                    CodedContainerSupport::sha256Digest);
    }

    // Reads `length` decoded bytes at `offset` through the decode workers.
    void decode(std::uint64_t offset, std::int64_t length) {
        // Opened anew for each read, since the file object in SetUp() ended with that function.
        testing::OpenFile file(path);
        std::vector<std::byte> target(static_cast<std::size_t>(length));
        reader->readDecodedRange(file.fd(), offset, length, target.data());
    }

    // Raises one counter without any decoding, which lets a test choose exact figures while the
    // other counters stand still.
    void addStoredBytes(std::uint64_t bytes) {
        resources.statistics()->update([bytes](CodedDecodeStatistics::Snapshot& s) { s.storedBytesRead += bytes; });
    }

    TemporaryFolder folder;
    std::string path;
    CodedRegionFile tables;
    CodedDecodeResources resources{CodedStagingBudget{4, 3, 2}, QoSClass::utility};
    std::unique_ptr<CodedRangeReader> reader;
};

TEST_F(CodedRunRecorderTest, EndPassWithoutBeginRecordsNothing) {
    CodedRunRecorder recorder(resources);
    // Real work moves the counters, so the empty result is due to the missing beginPass() and not
    // to a lack of growth.
    decode(0, 100000);
    EXPECT_EQ(recorder.endPass(0, 0.5), std::nullopt);
    EXPECT_TRUE(recorder.passes().empty());
    EXPECT_TRUE(recorder.record().passes.empty());
}

TEST_F(CodedRunRecorderTest, PassesCarryTheDecodeWorkDoneInsideThem) {
    CodedRunRecorder recorder(resources);
    recorder.beginPass();
    decode(0, 150000);
    const auto prefill = recorder.endPass(0, 0.25);
    ASSERT_TRUE(prefill.has_value());
    EXPECT_TRUE(prefill->isPrefill);
    // Decoded bytes are exactly the length asked for. Stored bytes depend on how well the content
    // compressed, so they are only required to be positive.
    EXPECT_EQ(prefill->decodedBytes, 150000u);
    EXPECT_GT(prefill->storedBytesRead, 0u);
    EXPECT_GT(prefill->chunksDecoded, 0u);
    EXPECT_EQ(prefill->codedReads, 1u);
    // The duration is the caller's figure passed through, not a time measured by the recorder.
    EXPECT_EQ(prefill->passSeconds, 0.25);
    EXPECT_FALSE(recorder.isPassOpen());

    // Index 0 is the prefill whatever the caller thinks; every other index is a decode pass.
    recorder.beginPass();
    decode(200000, 5000);
    // The index jumps from 0 to 3: it is kept as given and need not follow on from the pass
    // before.
    const auto decodePass = recorder.endPass(3, 0.01);
    ASSERT_TRUE(decodePass.has_value());
    EXPECT_FALSE(decodePass->isPrefill);
    EXPECT_EQ(decodePass->passIndex, 3);
    EXPECT_EQ(decodePass->decodedBytes, 5000u);
}

TEST_F(CodedRunRecorderTest, PrefillOnlyHasNoPerTokenKeys) {
    CodedRunRecorder recorder(resources);
    recorder.beginPass();
    decode(0, 4096);
    ASSERT_TRUE(recorder.endPass(0, 0.1));
    const CodedRunRecord record = recorder.record();
    EXPECT_EQ(record.decodeTokens, 0);
    // With no decode pass there is nothing to divide by, so the mean is absent rather than zero,
    // and its key is left out of the JSON.
    EXPECT_EQ(record.storedBytesPerDecodeToken, std::nullopt);
    const nlohmann::json json = record;
    for (const char* key :
         {"storedBytesPerDecodeToken", "decodedBytesPerDecodeToken", "decodeWorkerSecondsPerDecodeToken"}) {
        EXPECT_FALSE(json.contains(key)) << key;
    }
    // Eight keys without the per-token ones; the next test expects 8 + 3 = 11.
    EXPECT_EQ(json.size(), 8u);
    EXPECT_EQ(json.get<CodedRunRecord>(), record);
}

TEST_F(CodedRunRecorderTest, PerTokenFiguresAreTruncatedMeansOfTheDecodePasses) {
    CodedRunRecorder recorder(resources);
    recorder.beginPass();
    addStoredBytes(1000);
    recorder.endPass(0, 1);
    for (std::uint64_t stored : {10, 10, 11}) {
        recorder.beginPass();
        addStoredBytes(stored);
        // The prefill is already in the list, so the indices are 1, 2 and 3, and none of these
        // passes is taken for a prefill.
        recorder.endPass(static_cast<std::int64_t>(recorder.passes().size()), 0.1);
    }
    const CodedRunRecord record = recorder.record();
    EXPECT_EQ(record.decodeTokens, 3);
    // (10 + 10 + 11) / 3 is 10.33, cut to 10. The 1000 bytes of the prefill stay out of the mean.
    EXPECT_EQ(record.storedBytesPerDecodeToken, 10u);
    // Only stored bytes were moved, so the other means are present with the value 0, unlike the
    // prefill-only run, where they are absent.
    EXPECT_EQ(record.decodedBytesPerDecodeToken, 0u);
    EXPECT_EQ(record.decodeWorkerSecondsPerDecodeToken, 0.0);
    const nlohmann::json json = record;
    EXPECT_EQ(json.size(), 11u);
    EXPECT_EQ(json.get<CodedRunRecord>(), record);
}

TEST_F(CodedRunRecorderTest, CountersGoingBackwardsKeepThePassOpen) {
    CodedRunRecorder recorder(resources);
    addStoredBytes(50);
    recorder.beginPass();
    // The counter falls from 50 at the boundary to 30. An unsigned difference would wrap to a huge
    // number, so the pass must not be recorded.
    resources.statistics()->update([](CodedDecodeStatistics::Snapshot& s) { s.storedBytesRead -= 20; });
    EXPECT_EQ(recorder.endPass(1, 0.1), std::nullopt);
    EXPECT_TRUE(recorder.isPassOpen());
    addStoredBytes(30);
    const auto pass = recorder.endPass(1, 0.1);
    ASSERT_TRUE(pass.has_value());
    // The counter is now 30 + 30 = 60 and the growth 60 - 50 = 10, which shows that the failed
    // attempt left the first boundary in place.
    EXPECT_EQ(pass->storedBytesRead, 10u);
}

TEST_F(CodedRunRecorderTest, TotalsIncludeWorkOutsideAnyPass) {
    CodedRunRecorder recorder(resources);
    decode(0, 70000);
    recorder.beginPass();
    decode(70000, 70000);
    const auto pass = recorder.endPass(0, 0.2);
    ASSERT_TRUE(pass.has_value());
    decode(140000, 1000);
    const CodedRunRecord record = recorder.record();
    EXPECT_GT(record.totals.decodedBytes, pass->decodedBytes);
    // 70000 before the pass, 70000 inside it and 1000 after it.
    EXPECT_EQ(record.totals.decodedBytes, 141000u);
    EXPECT_GT(record.totals.storedBytesRead, pass->storedBytesRead);
}

TEST_F(CodedRunRecorderTest, RecordStatesTheCodingAndTheStagingOfTheLinkedLibrary) {
    const CodedRunRecord record = CodedRunRecorder(resources).record();
    EXPECT_EQ(record.codec, "zstd-frames");
    // The codec version is that of the library linked into this build, whereas encoderLibzstd is a
    // fixed text, so the two may differ.
    EXPECT_EQ(record.codecVersion, libzstdVersionString());
    EXPECT_EQ(record.encoderLibzstd, "1.5.7");
    EXPECT_EQ(record.codedRegionVersion, 1);
    // 4 deterministic slots, 3 expert slots and 2 workers, each worker one linked decoding
    // context and 64 KiB of scratch.
    const std::uint64_t workerBytes = libzstdDecodingContextBytes() + 65536;
    // The slots come to 16777216 + 1032192 = 17809408 bytes. The workers' share is computed
    // because the size of a decoding context depends on the linked library.
    EXPECT_EQ(record.staging, (CodedRunRecord::Staging{4, 3, 2, 4 * 4194304ull + 3 * 344064ull + 2 * workerBytes,
                                                       resources.allocatedBytes()}));
}

TEST(CodedRunRecordTest, DecodingRequiresEveryKeyButThePerTokenOnes) {
    CodedRunRecord record;
    record.codec = "zstd-frames";
    record.passes = {{0, true, 1, 2, 3, 4, 0.5, 0.25, 1.5}};
    // The per-token figures are unset and so write no keys, which leaves only required ones for
    // the loop to remove.
    const nlohmann::json json = record;
    for (const auto& entry : json.items()) {
        auto missing = json;
        missing.erase(entry.key());
        EXPECT_ANY_THROW(missing.get<CodedRunRecord>()) << entry.key();
    }
    // The loop above removes whole top-level entries only; keys inside a pass need a check of
    // their own.
    for (const char* key : {"passIndex", "isPrefill", "passSeconds"}) {
        auto missing = json;
        missing["passes"][0].erase(key);
        EXPECT_ANY_THROW(missing.get<CodedRunRecord>()) << key;
    }
    // JSON has no NaN, and nlohmann would print it as null. The conversion has to throw, so that a
    // missing time cannot slip into a record.
    record.passes[0].passSeconds = std::nan("");
    EXPECT_THROW(nlohmann::json encoded = record, JSONEncodingError);
}

}  // namespace
}  // namespace corvane
