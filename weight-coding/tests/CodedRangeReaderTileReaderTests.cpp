/*
 * Puts a CodedRangeReader under a TileReader and checks that the leased slots hold decoded
 * content, not the stored bytes of the file. The decoded file is cut into slot-sized regions,
 * which are scheduled together, then acquired, compared and released one by one. The same steps
 * run with noCache off and on, each pass with its own source, pool and reader.
 */
#include <gtest/gtest.h>

#include "storage/pool/BufferPool.hpp"
#include "storage/reader/TileReader.hpp"
#include "weight-coding/reader/CodedRangeReader.hpp"
#include "weight-coding/tests/CodedTestFiles.hpp"

namespace corvane {
namespace {

// A tile reader over a coded file reads unaligned decoded regions into its slots, also with
// uncached reads, and the bytes are the decoded content.
TEST(CodedRangeReaderTileReaderTest, ServesDecodedRegionsToATileReader) {
    TemporaryFolder folder;
    const std::string path = folder.file("mixed.coded");
    const CodedRegionFile tables = writeCodedRegionFile(path, testing::mixedPlan(), syntheticBF16Content(21));
    const std::vector<std::uint8_t> content = testing::decodedContent(syntheticBF16Content(21), tables.decodedBytes);
    CodedDecodeResources resources(CodedStagingBudget{2, 2, 2}, QoSClass::utility);

    for (bool noCache : {false, true}) {
        std::shared_ptr<CodedRangeReader> source;
        {
            testing::OpenFile tablesFile(path);
            source = std::make_shared<CodedRangeReader>(tablesFile.fd(), path, resources, CodedReadPath::deterministic,
                                                        CodedDigestPolicy::verifyGroupDigests);
        }
        // The odd size keeps region starts unaligned: they fall at 7, 300006 and 600005. The last
        // is 59003 bytes into the second BF16 region, so it splits a two-byte value.
        constexpr std::int64_t slotBytes = 299999;
        auto pool = BufferPool::create(BufferPoolConfiguration(4, slotBytes, 16384, false, false));
        TileReaderConfiguration configuration;
        configuration.queueDepth = 3;
        configuration.readAhead = 3;
        configuration.noCache = noCache;
        auto reader = TileReader::openPath(path, configuration, pool, {}, source);
        // With a source given, the reader's size is the decoded size, which is what region offsets
        // are measured against.
        EXPECT_EQ(reader->sourceBytes(), tables.decodedBytes);

        std::vector<RegionDescriptor> regions;
        for (std::uint64_t offset = 7, index = 0; offset < tables.decodedBytes; offset += slotBytes, ++index) {
            // The last region is clipped to the end of the content: 807627 - 600005 leaves 207622
            // bytes.
            const auto length =
                static_cast<std::int64_t>(std::min<std::uint64_t>(slotBytes, tables.decodedBytes - offset));
            regions.push_back({{1, index}, offset, length});
        }
        reader->schedule(regions);
        for (const RegionDescriptor& region : regions) {
            auto lease = reader->acquireRegion(region);
            const auto bytes = lease->bytes();
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(),
                                   reinterpret_cast<const std::byte*>(content.data() + region.offset)))
                << region.text() << (noCache ? " uncached" : "");
            // Releasing before the next acquire means the test holds one lease at a time.
            lease->release();
        }
        const TileReaderStatistics statistics = reader->statistics();
        EXPECT_EQ(statistics.errorCount, 0);
        EXPECT_TRUE(statistics.storedBytesRead.has_value());
        reader->close();
    }
}

}  // namespace
}  // namespace corvane
