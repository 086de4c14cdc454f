/*
 * Reads a coded file through the general read pipeline, with a CodedRangeReader as the file's
 * decoded source, and compares each range with the known content. Offsets and lengths given to the
 * pipeline are therefore decoded ones, and the reader turns them into stored reads and decoding.
 * The four combinations of engine and caching share one set of decode resources, but each has its
 * own reader and pipeline.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "storage/pipeline/ReadPipeline.hpp"
#include "weight-coding/reader/CodedRangeReader.hpp"
#include "weight-coding/tests/CodedTestFiles.hpp"

namespace corvane {
namespace {

// The read pipeline over a coded file serves unaligned decoded ranges, through the page cache and
// around it, on both engines: the bytes are the decoded content and none is counted as a direct read.
TEST(CodedRangeReaderPipelineTest, ServesDecodedRangesCachedAndUncachedOnBothEngines) {
    TemporaryFolder folder;
    const std::string path = folder.file("mixed.coded");
    const CodedRegionFile tables = writeCodedRegionFile(path, testing::mixedPlan(), syntheticBF16Content(21));
    const std::vector<std::uint8_t> content = testing::decodedContent(syntheticBF16Content(21), tables.decodedBytes);
    CodedDecodeResources resources(CodedStagingBudget{2, 2, 2}, QoSClass::utility);

    for (const ReadEngine engine : {ReadEngine::ring, ReadEngine::threads}) {
        for (const bool noCache : {false, true}) {
            SCOPED_TRACE(std::string(engine == ReadEngine::ring ? "ring" : "threads") +
                         (noCache ? " uncached" : " cached"));
            std::shared_ptr<CodedRangeReader> source;
            {
                // This descriptor serves only to load the tables and is closed at the end of the
                // block. Later reads use the descriptor that is passed to readDecodedRange with
                // each call.
                testing::OpenFile tablesFile(path);
                source =
                    std::make_shared<CodedRangeReader>(tablesFile.fd(), path, resources, CodedReadPath::deterministic,
                                                       CodedDigestPolicy::verifyGroupDigests);
            }
            ReadPipelineConfiguration configuration;
            configuration.arenaBytes = 16 << 20;
            configuration.readAheadBytes = 1 << 20;
            configuration.granuleBytes = 16384;
            configuration.queueDepth = 3;
            configuration.engine = engine;
            configuration.noCache = noCache;
            configuration.waitTimeoutSeconds = 20.0;
            ReadPipeline pipeline(configuration);
            const ReadFileId file = pipeline.openPath(path, source);
            // The size comes from the source, so it is the decoded length and not that of the file
            // on disk.
            EXPECT_EQ(pipeline.fileBytes(file), tables.decodedBytes);

            // An odd length and a start at 7 keep the ranges off the 16384-byte granules and the
            // chunk borders: the second begins at 300006. The last is cut to what remains.
            constexpr std::uint64_t rangeBytes = 299999;
            std::vector<std::pair<std::uint64_t, ReadTicket>> tickets;
            for (std::uint64_t offset = 7; offset < tables.decodedBytes; offset += rangeBytes) {
                const std::uint64_t length = std::min(rangeBytes, tables.decodedBytes - offset);
                tickets.emplace_back(offset, pipeline.submit(ReadRequest{file, offset, length, 0, ReadKind::dense}));
            }
            // Waiting starts only after all ranges are submitted, so several can be in flight at
            // once.
            for (const auto& [offset, ticket] : tickets) {
                const auto bytes = ticket.wait();
                EXPECT_TRUE(
                    std::equal(bytes.begin(), bytes.end(), reinterpret_cast<const std::byte*>(content.data() + offset)))
                    << "the range at " << offset;
            }
            // Must stay zero even with noCache set, because the bytes delivered are decoded ones.
            EXPECT_EQ(pipeline.counters().directBytes, 0U);
        }
    }
}

}  // namespace
}  // namespace corvane
