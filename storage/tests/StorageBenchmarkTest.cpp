/*
 * Checks the storage benchmark from its inputs to its printed report: configuration rules, the
 * offsets handed to each slot, merging of counts, the page-cache warning, and whole runs on real
 * files. The plain tests build small values by hand and compare exact numbers or text. The
 * BenchmarkFile tests generate a file, adjust the shared base configuration, pass it to
 * StorageBenchmark::run and inspect the result. Those runs are timed, so their read counters are
 * compared with one another or with zero, not with fixed totals.
 */
#include "storage/benchmark/StorageBenchmark.hpp"

#include "platform/files/TemporaryFolder.hpp"
#include "storage/content/FileGenerator.hpp"
#include "storage/core/StorageCoreError.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <set>

namespace corvane {
namespace {

// A valid starting point that tests then alter. The fields are filled by position, so reordering
// or inserting a field in BenchmarkConfiguration shifts the values given here.
BenchmarkConfiguration baseConfiguration(std::string path = "/data/file.bin") {
    return BenchmarkConfiguration{
        std::move(path), 4096, 4,     0.05, 0, AccessPattern::random, IOMode::pread, DispatchIOChannelMode::one,
        false,           7,    false, 1};
}

// Turns validation into a string: empty when it returns normally, otherwise the error text. A file
// size selects validateForFile. Only StorageCoreError is caught, so any other exception escapes
// and fails the calling test.
std::string storageBenchRefusal(const BenchmarkConfiguration& configuration,
                                std::optional<std::uint64_t> fileSize = {}) {
    try {
        if (fileSize)
            configuration.validateForFile(*fileSize);
        else
            configuration.validate();
    } catch (const StorageCoreError& error) {
        return error.what();
    }
    return "";
}

TEST(BenchmarkConfigurationTest, ValidationRulesInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::function<void(BenchmarkConfiguration&)> change;
        std::string message;
    };
    // Limits are tested on both sides: 1073741824 passes and 1073741825 fails, as do 1024 and
    // 1025, or 86400 and 86400.5. Messages round to one decimal, so one byte too many still reads
    // as 1.0 GiB. Ordering comparisons with NaN are false, so a plain "at or below zero" test
    // would let it through. Infinity gets the same message as zero, not the 24 hour one, and
    // negative zero counts as no warmup.
    const std::vector<Case> cases = {
        {[](auto& c) {
             // Three rules are broken at once; the path message must win, so the path is checked
             // before the read size and the queue depth.
             c.path = "";
             c.readSizeBytes = 0;
             c.queueDepth = 0;
         },
         "--path is required"},
        {[](auto& c) { c.readSizeBytes = 0; }, "--read-size must be greater than zero"},
        {[](auto& c) { c.readSizeBytes = 1073741824; }, ""},
        {[](auto& c) { c.readSizeBytes = 1073741825; }, "--read-size of 1.0 GiB exceeds the 1.0 GiB limit"},
        {[](auto& c) { c.readSizeBytes = 2147483648; }, "--read-size of 2.0 GiB exceeds the 1.0 GiB limit"},
        {[](auto& c) { c.queueDepth = 0; }, "--queue-depth must be at least 1"},
        {[](auto& c) { c.queueDepth = 1024; }, ""},
        {[](auto& c) { c.queueDepth = 1025; }, "--queue-depth of 1025 exceeds the limit of 1024"},
        {[](auto& c) { c.durationSeconds = 0; }, "--duration must be greater than zero"},
        {[](auto& c) { c.durationSeconds = -1; }, "--duration must be greater than zero"},
        {[nan](auto& c) { c.durationSeconds = nan; }, "--duration must be greater than zero"},
        {[inf](auto& c) { c.durationSeconds = inf; }, "--duration must be greater than zero"},
        {[](auto& c) { c.durationSeconds = 86400; }, ""},
        {[](auto& c) { c.durationSeconds = 86400.5; }, "--duration of 86400.5 s exceeds the 24 hour limit"},
        {[](auto& c) { c.durationSeconds = 90000; }, "--duration of 90000.0 s exceeds the 24 hour limit"},
        {[](auto& c) { c.durationSeconds = 1e20; }, "--duration of 1e+20 s exceeds the 24 hour limit"},
        {[](auto& c) { c.warmupSeconds = -0.0; }, ""},
        {[](auto& c) { c.warmupSeconds = -0.001; }, "--warmup must not be negative"},
        {[nan](auto& c) { c.warmupSeconds = nan; }, "--warmup must not be negative"},
        {[inf](auto& c) { c.warmupSeconds = inf; }, "--warmup must not be negative"},
        {[](auto& c) { c.verifySampleInterval = 0; }, "--verify-sample-interval must be at least 1"},
        {[](auto& c) {
             c.morePaths = {"/data/more.bin", ""};
         },
         "every file of a read span needs a path"},
    };
    for (const auto& c : cases) {
        auto configuration = baseConfiguration();
        c.change(configuration);
        const std::string expected = c.message.empty() ? "" : "invalid argument: " + c.message;
        EXPECT_EQ(storageBenchRefusal(configuration), expected) << c.message;
    }
    // One whole block is the minimum. 4095 bytes is refused although rounding shows 4.0 KiB on
    // both sides of the message, and 4096 passes because exactly one read fits.
    EXPECT_EQ(storageBenchRefusal(baseConfiguration(), 1000),
              "invalid argument: file is 1000 B but --read-size is 4.0 KiB: no complete block fits. Generate a "
              "larger file or reduce --read-size.");
    EXPECT_EQ(storageBenchRefusal(baseConfiguration(), 4095),
              "invalid argument: file is 4.0 KiB but --read-size is 4.0 KiB: no complete block fits. Generate a "
              "larger file or reduce --read-size.");
    EXPECT_EQ(storageBenchRefusal(baseConfiguration(), 4096), "");
}

TEST(BenchmarkConfigurationTest, RawValuesAndWorkerDescriptions) {
    EXPECT_EQ(rawValue(DispatchIOChannelMode::perSlot), "per-slot");
    EXPECT_EQ(cacheModeFromRaw("f_nocache"), CacheMode::noCache);
    EXPECT_FALSE(accessPatternFromRaw("Random").has_value());
    auto configuration = baseConfiguration();
    // The same depth of 8 means eight blocking threads for pread, eight reads in flight on one
    // channel, or eight channels with one read each.
    configuration.queueDepth = 8;
    EXPECT_EQ(StorageBenchmark::describeWorkers(configuration),
              "8 threads issuing blocking pread on a shared descriptor");
    configuration.mode = IOMode::dispatchio;
    EXPECT_EQ(StorageBenchmark::describeWorkers(configuration),
              "one DispatchIO random-access channel, 8 reads in flight");
    configuration.dispatchIOChannels = DispatchIOChannelMode::perSlot;
    EXPECT_EQ(StorageBenchmark::describeWorkers(configuration),
              "8 DispatchIO random-access channels on duplicated descriptors, one read in flight each");
}

TEST(OffsetSchedulerTest, SequentialSharesAndEmptySharesWalkTheFile) {
    struct Case {
        std::int64_t slot, slots;
        std::uint64_t start, count;
    };
    // The file has 10 whole blocks; its last 100 bytes belong to no share. The rows fit a share
    // running from slot * 10 / slots to (slot + 1) * 10 / slots, rounded down: slot 1 of 4 goes
    // from 2 to 5, three blocks. With 16 slots some shares are empty, such as slot 2 with 1 to 1,
    // and such a slot walks the whole file instead of idling.
    const Case cases[] = {{0, 4, 0, 2},   {1, 4, 2, 3},  {2, 4, 5, 2},  {3, 4, 7, 3},
                          {0, 16, 0, 10}, {1, 16, 0, 1}, {2, 16, 0, 10}};
    for (const auto& c : cases) {
        OffsetScheduler scheduler(10 * 4096 + 100, 4096, AccessPattern::sequential, c.slot, c.slots, 1);
        EXPECT_EQ(scheduler.rangeStartBlock(), c.start);
        EXPECT_EQ(scheduler.rangeBlockCount(), c.count);
    }
    // Slot 1 of 4 owns blocks 2, 3 and 4, so the fourth call wraps to block 2 and does not run on
    // into slot 2's share.
    OffsetScheduler scheduler(10 * 4096, 4096, AccessPattern::sequential, 1, 4, 1);
    std::vector<std::uint64_t> offsets;
    for (int i = 0; i < 4; ++i) offsets.push_back(*scheduler.next());
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{2 * 4096, 3 * 4096, 4 * 4096, 2 * 4096}));
    // A file shorter than one block has no offset to give. The loops here dereference next()
    // unchecked only because their files hold blocks.
    OffsetScheduler tiny(100, 4096, AccessPattern::random, 0, 1, 1);
    EXPECT_FALSE(tiny.next().has_value());
}

TEST(OffsetSchedulerTest, RandomOffsetsRepeatPerSeedAndSlot) {
    // A new scheduler is built for each draw, so equal sequences come from the slot and seed and
    // not from state carried over.
    auto draw = [](std::int64_t slot, std::uint64_t seed) {
        OffsetScheduler scheduler(1000 * 512 + 7, 512, AccessPattern::random, slot, 4, seed);
        std::vector<std::uint64_t> offsets;
        for (int i = 0; i < 64; ++i) offsets.push_back(*scheduler.next());
        return offsets;
    };
    const auto a = draw(0, 42);
    EXPECT_EQ(a, draw(0, 42));
    EXPECT_NE(a, draw(1, 42));
    EXPECT_NE(a, draw(0, 43));
    for (auto offset : a) {
        // The highest offset allowed is 999 * 512; the 7 spare bytes at the end must not start a
        // read.
        EXPECT_EQ(offset % 512, 0u);
        EXPECT_LT(offset, 1000u * 512);
    }
}

TEST(ReadAccountingTest, MergeKeepsFirstErrorAndLowestMismatch) {
    ReadAccounting a;
    a.recordError("first");
    a.verification.firstMismatchOffset = 8192;
    a.latencySamplesNs = {1, 2};
    ReadAccounting b;
    b.recordError("second");
    // The sizes 10 and 5 differ, which makes this a short read. It is counted apart from errors,
    // which total 2, one for each recordError call.
    b.recordRead(10, 5, 3);
    b.verification.firstMismatchOffset = 4096;
    // The receiver's error text stays because it already has one, while the mismatch offset
    // becomes the smaller of 8192 and 4096, whichever side holds it.
    a.merge(b);
    EXPECT_EQ(a.firstError, "first");
    EXPECT_EQ(a.errorCount, 2);
    EXPECT_EQ(a.shortReadCount, 1);
    EXPECT_EQ(a.latencySamplesNs, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(a.verification.firstMismatchOffset, 4096u);
    // An absent offset on the incoming side must leave a known one alone; reading it as zero would
    // wrongly win the minimum.
    ReadAccounting c;
    c.verification.firstMismatchOffset = 4096;
    c.merge(ReadAccounting{});
    EXPECT_EQ(c.verification.firstMismatchOffset, 4096u);
}

TEST(CacheConfoundingTest, RiskAndWarnings) {
    const std::uint64_t gib = 1ull << 30;
    // The rows fit a limit of twice the memory: 32 GiB against 16 is exactly twice and not at
    // risk. Zero memory gives no risk. In the last row twice the memory is 2^64, which wraps to
    // zero in 64 bits, so plain doubling would miss the risk.
    EXPECT_TRUE(CacheConfounding::isAtRisk(4 * gib, 16 * gib));
    EXPECT_FALSE(CacheConfounding::isAtRisk(32 * gib, 16 * gib));
    EXPECT_FALSE(CacheConfounding::isAtRisk(1, 0));
    EXPECT_TRUE(CacheConfounding::isAtRisk(UINT64_MAX - 1, 1ull << 63));
    auto text = CacheConfounding::warning(4 * gib, 16 * gib, false);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->rfind("warning: 4.0 GiB file, 16.0 GiB of memory \u2014 this file fits in the page cache", 0), 0u);
    EXPECT_FALSE(CacheConfounding::warning(32 * gib, 16 * gib, true).has_value());
    EXPECT_FALSE(CacheConfounding::warning(1, 0, true).has_value());
}

// GoogleTest builds a new fixture for each test, so a byte changed by one test does not reach
// another. The folder member exists before SetUp runs, which needs it for the path.
class BenchmarkFile : public ::testing::Test {
protected:
    void SetUp() override {
        path = folder.file("data.bin");
        FileGenerationRequest request;
        request.path = path;
        request.sizeBytes = 64 * 4096;
        // Equal to the 7 in baseConfiguration; a verifying run receives that configuration and the
        // path, but not this request.
        request.seed = 7;
        FileGenerator::generate(request);
    }
    TemporaryFolder folder{"corvane-bench-test"};
    std::string path;
};

TEST_F(BenchmarkFile, EveryEngineReadsAndVerifies) {
    struct Case {
        IOMode mode;
        DispatchIOChannelMode channels;
        AccessPattern pattern;
        bool noCache;
        std::int64_t readSize;
    };
    const Case cases[] = {
        {IOMode::pread, DispatchIOChannelMode::one, AccessPattern::random, false, 4096},
        {IOMode::pread, DispatchIOChannelMode::one, AccessPattern::sequential, true, 4096},
        {IOMode::dispatchio, DispatchIOChannelMode::one, AccessPattern::random, true, 4096},
        {IOMode::dispatchio, DispatchIOChannelMode::perSlot, AccessPattern::sequential, false, 8192},
        {IOMode::dispatchio, DispatchIOChannelMode::one, AccessPattern::random, true, 1000},  // not direct-I/O sized
        {IOMode::pread, DispatchIOChannelMode::one, AccessPattern::random, true, 1000},
    };
    for (const auto& c : cases) {
        auto configuration = baseConfiguration(path);
        configuration.mode = c.mode;
        configuration.dispatchIOChannels = c.channels;
        configuration.pattern = c.pattern;
        configuration.disableCache = c.noCache;
        configuration.readSizeBytes = c.readSize;
        configuration.verify = true;
        configuration.warmupSeconds = 0.01;
        // Long enough that a starved machine (CI shares its cores) still completes reads in the window.
        configuration.durationSeconds = 0.4;
        const auto result = StorageBenchmark::run(configuration);
        EXPECT_GT(result.io.readCount, 0);
        EXPECT_EQ(result.correctness.status, "passed");
        // The base sample interval is 1, so every read is checked and the verified totals equal
        // the read totals. A larger interval would break these equalities.
        EXPECT_EQ(result.correctness.verifiedReadCount, result.io.readCount);
        EXPECT_EQ(result.correctness.verifiedBytes, static_cast<std::int64_t>(result.io.bytesRead));
        EXPECT_EQ(result.io.errorCount, 0);
        EXPECT_EQ(result.latency.sampleCount, result.io.readCount);
        // f_nocache is claimed only when the reads really bypassed the cache.
        if (result.workload.cacheMode == "f_nocache") {
            // Nothing is demanded when a run asked to skip the cache but reports page_cache, so
            // the test also holds where the filesystem refuses O_DIRECT.
            EXPECT_EQ(result.workload.cacheRoute, "O_DIRECT");
        }
        if (!c.noCache) {
            EXPECT_EQ(result.workload.cacheMode, "page_cache");
        }
        // Direct I/O commonly needs sizes aligned to the device block, and 1000 is not a multiple
        // of 512. Such a run must admit to using the page cache and name the page-dropping route
        // instead.
        if (c.noCache && c.readSize == 1000) {
            EXPECT_EQ(result.workload.cacheMode, "page_cache");
            EXPECT_EQ(result.workload.cacheRoute, "POSIX_FADV_DONTNEED");
        }
        nlohmann::json json = result;
        // Reports without a value appear as null instead of being left out, and dispatchioChannels
        // is present for pread runs too.
        EXPECT_TRUE(json["model"].is_null());
        EXPECT_TRUE(json["compute"].is_null());
        EXPECT_EQ(json["schema_version"], 1);
        EXPECT_TRUE(json["workload"].contains("dispatchioChannels"));
    }
}

// A span of files: every read lands whole in one of them (a read placed past a file's end would come
// back short and fail the check), the workload names the further files and counts the span's
// whole reads; a file shorter than one read adds none.
TEST_F(BenchmarkFile, ReadsSpreadOverASpanOfFiles) {
    const std::string more = folder.file("more.bin");
    const std::string tiny = folder.file("tiny.bin");
    for (const auto& [file, bytes] : {std::pair{more, 16 * 4096 + 100}, std::pair{tiny, 100}}) {
        FileGenerationRequest request;
        request.path = file;
        request.sizeBytes = static_cast<std::uint64_t>(bytes);
        request.seed = 7;
        FileGenerator::generate(request);
    }
    for (const IOMode mode : {IOMode::pread, IOMode::dispatchio}) {
        for (const AccessPattern pattern : {AccessPattern::random, AccessPattern::sequential}) {
            auto configuration = baseConfiguration(path);
            configuration.morePaths = {more, tiny};
            configuration.mode = mode;
            configuration.pattern = pattern;
            configuration.disableCache = true;
            configuration.verify = true;
            configuration.durationSeconds = 0.2;
            const auto result = StorageBenchmark::run(configuration);
            EXPECT_GT(result.io.readCount, 0);
            EXPECT_EQ(result.io.shortReadCount, 0);
            EXPECT_EQ(result.correctness.status, "passed");
            EXPECT_EQ(result.correctness.verifiedBytes, static_cast<std::int64_t>(result.io.bytesRead));
            // The size counts every byte: 64 and 16 blocks plus two leftovers of 100. The block
            // count drops leftovers file by file, 64 + 16 + 0 = 80; adding the leftovers together
            // first could not make a readable block either.
            EXPECT_EQ(result.workload.fileSizeBytes, 80u * 4096 + 200);
            EXPECT_EQ(result.workload.blockCount, 80u);
            const nlohmann::json json = result;
            EXPECT_EQ(json["workload"]["morePaths"], (std::vector<std::string>{more, tiny}));
        }
    }
    const nlohmann::json one = StorageBenchmark::run(baseConfiguration(path));
    EXPECT_FALSE(one["workload"].contains("morePaths"));
}

TEST(BenchmarkReadPathTest, PlacesASpanOffsetInItsFile) {
    BenchmarkReadPath path;
    path.descriptor = 3;
    path.dropPagesAfterRead = true;
    // Without a span the offset passes through unchanged, along with the path's own descriptor and
    // drop flag.
    EXPECT_EQ(path.locate(5 * 4096, 4096).descriptor, 3);
    EXPECT_EQ(path.locate(5 * 4096, 4096).offset, 5u * 4096);
    EXPECT_TRUE(path.locate(0, 4096).dropPagesAfterRead);
    // Entries hold descriptor, first block, block count and drop flag. Once a span is set its
    // entries decide: block 0 gives no drop although the path's own flag is still true. Block 79
    // lies in the second entry at 79 - 64 = 15, and block 80 opens the third.
    path.span = {{3, 0, 64, false}, {4, 64, 16, true}, {6, 80, 1, false}};
    struct Case {
        std::uint64_t block;
        int descriptor;
        std::uint64_t fileBlock;
        bool drops;
    };
    for (const Case& c : {Case{0, 3, 0, false}, Case{63, 3, 63, false}, Case{64, 4, 0, true}, Case{79, 4, 15, true},
                          Case{80, 6, 0, false}}) {
        const BenchmarkReadPath::Place place = path.locate(c.block * 4096, 4096);
        EXPECT_EQ(place.descriptor, c.descriptor) << c.block;
        EXPECT_EQ(place.offset, c.fileBlock * 4096) << c.block;
        EXPECT_EQ(place.dropPagesAfterRead, c.drops) << c.block;
    }
}

TEST_F(BenchmarkFile, VerificationCatchesAFlippedByte) {
    // Opened without O_TRUNC, so one byte changes and the rest of the file stays. The test depends
    // on the generated byte there being different from 0xA5.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const unsigned char junk = 0xA5;
    ASSERT_EQ(::pwrite(fd, &junk, 1, 3 * 4096 + 17), 1);
    ::close(fd);
    for (IOMode mode : {IOMode::pread, IOMode::dispatchio}) {
        auto configuration = baseConfiguration(path);
        configuration.mode = mode;
        // A single slot walking in order starts at block 0 and soon reaches block 3, where random
        // draws could miss it in a short run.
        configuration.pattern = AccessPattern::sequential;
        configuration.queueDepth = 1;
        configuration.verify = true;
        configuration.durationSeconds = 0.1;
        const auto result = StorageBenchmark::run(configuration);
        EXPECT_EQ(result.correctness.status, "failed");
        // The walk wraps, so the bad byte may be counted more than once and only a lower bound
        // fits. The first mismatch is an offset in the file, 3 * 4096 + 17 = 12305, not in the
        // block.
        EXPECT_GE(result.correctness.mismatchedBytes, 1);
        EXPECT_EQ(result.correctness.firstMismatchOffset, 3u * 4096 + 17);
        EXPECT_NE(result.renderText().find("FAILED: "), std::string::npos);
    }
}

TEST_F(BenchmarkFile, RefusesDirectoriesAndMissingFiles) {
    try {
        StorageBenchmark::run(baseConfiguration(folder.path()));
        // FAIL returns from the test at once, so a run that does not throw is reported here and
        // the missing-file check is skipped.
        FAIL();
    } catch (const StorageCoreError& error) {
        EXPECT_EQ(std::string(error.what()), "invalid argument: '" + folder.path() + "' is not a regular file");
    }
    try {
        StorageBenchmark::run(baseConfiguration(path + ".missing"));
        FAIL();
    } catch (const StorageCoreError& error) {
        EXPECT_TRUE(std::holds_alternative<StorageCoreError::Posix>(error.errorCase()));
    }
}

TEST(BenchmarkResultTest, TextForm) {
    BenchmarkResult result;
    result.storage.resolvedPath = "/data/f.bin";
    result.storage.volumeName = "data";
    result.storage.filesystemType = "ext4";
    result.workload.fileSizeBytes = 1 << 20;
    result.workload.mode = "pread";
    result.workload.pattern = "random";
    result.workload.readSizeBytes = 4096;
    result.workload.queueDepth = 16;
    result.workload.cacheMode = "page_cache";
    result.workload.cacheNote = "note";
    result.workload.warmupSeconds = 2;
    // Ten reads in 2.0 s give 5.0 IOPS, while about 20 KB per second rounds to 0.0 in both
    // throughput units.
    result.io = makeIOReport(10, 40960, 40956, 1, 0, std::nullopt, 2.0);
    // The first value is the sample count. The text prints 3, 4, 5 and 6 as p50, p95, p99 and max,
    // and leaves out 1 and 2.
    result.latency = {10, 1, 2, 3, 4, 5, 6};
    result.runtime.thermalStateStart = "nominal";
    result.runtime.thermalStateEnd = "fair";
    // This report fails with zero mismatched bytes, so the status rests on more than the mismatch
    // count.
    result.correctness = makeCorrectnessReport(true, 3, 100, 0, std::nullopt, 1, 0);
    const std::string expected =
        "corvane bench  pread  random  4.0 KiB x qd16\n"
        "\n"
        "  path        /data/f.bin (1.0 MiB, ext4 on \"data\")\n"
        "  cache       page_cache\n"
        "  window      2.00 s measured, 2.00 s warmup excluded\n"
        "  reads       10 (5.0 IOPS)\n"
        "  bytes       40.0 KiB\n"
        "  throughput  0.0 MB/s (0.0 MiB/s)\n"
        "  latency     p50 3.0  p95 4.0  p99 5.0  max 6.0  (us)\n"
        "  thermal     nominal -> fair\n"
        "  verify      FAILED: 0 mismatched bytes\n"
        "  short reads 1\n"
        "\n"
        "  note";
    EXPECT_EQ(result.renderText(), expected);
    // With verification off the report still counts as passed, so passed() alone does not show
    // that content was checked.
    result.correctness = makeCorrectnessReport(false, 0, 0, 0, std::nullopt, 0, 0);
    EXPECT_TRUE(result.correctness.passed());
    EXPECT_NE(result.renderText().find("  verify      off (pass --verify to check content)\n"), std::string::npos);
    nlohmann::json json = result;
    EXPECT_TRUE(json["memory"]["peakResidentBytes"].is_null());
    EXPECT_TRUE(json["io"]["firstError"].is_null());
}

}  // namespace
}  // namespace corvane
