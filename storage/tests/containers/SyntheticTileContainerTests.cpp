/*
 * Runs the synthetic tile writer against real files in a temporary folder and checks the bytes,
 * the write calls and the errors that come out. Most tests write a small container, read the whole
 * file back, cut tiles out of it with the returned layout, and compare them with the deterministic
 * streams or pass them to the verifiers. An IOFaults object must exist before the write it is to
 * record or disturb, so it is declared just ahead of that call. The digest and content tests also
 * build layouts directly with validateGeometry, which needs no file.
 */
#include "storage/containers/SyntheticTileContainer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files/TemporaryFolder.hpp"
#include "storage/content/DeterministicContent.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "storage/hashing/SHA256.hpp"
#include "storage/tests/containers/ContainersIOFaults.hpp"
#include "storage/tests/containers/ContainersTestFiles.hpp"

namespace corvane {
namespace {

namespace QTC = QuantizedTileContainer;
using containers_test::IOFaults;
using containers_test::readFile;
using containers_test::RecordedWrite;
using Bytes = std::vector<std::uint8_t>;

// One tile: 262144 packed bytes and 16384 scale bytes.
const TileGeometry kSmall{128, 4096, 32, 4, TileQuantMode::mxfp4};
// The sum of the two parts, 262144 + 16384, which is also 17 * 16384, so consecutive small tiles
// follow each other without padding.
constexpr std::size_t kSmallStride = 278528;

// Copies exactly one stride, so the file must reach the end of that tile; a truncated file would
// make the iterators run past its end.
Bytes tileOf(const Bytes& file, const QTC::Layout& layout, std::int64_t index) {
    const auto start = file.begin() + static_cast<std::ptrdiff_t>(layout.tileOffset(index));
    return Bytes(start, start + layout.tileStride);
}

// Mirrors the number format of the verifyTile messages, which drop a leading zero: 7 becomes "0x7"
// and 90 becomes "0x5a".
std::string hex(std::uint8_t value) {
    const char* digits = "0123456789abcdef";
    std::string text = "0x";
    if (value >= 16) text += digits[value >> 4];
    text += digits[value & 15];
    return text;
}

class SyntheticTileContainerTest : public ::testing::Test {
protected:
    TemporaryFolder folder{"corvane-synthetic-"};
    // Initialised from the folder, so it has to stay declared after it.
    std::string path = folder.file("s.tiles");

    // Counts whatever lies directly in the folder, which is how a temporary file left behind by a
    // write would show up.
    std::size_t entriesInFolder() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder.path()), {}));
    }
};

TEST_F(SyntheticTileContainerTest, CanonicalContainerIsWrittenInBatches) {
    const TileGeometry canonical{2048, 4096, 32, 4, TileQuantMode::mxfp4};
    IOFaults faults;
    const QTC::Layout layout = QTC::writeSynthetic(path, canonical, 4, 1, 3, false);
    const std::size_t stride = 4456448;
    // Four tiles at three per write give the header, a full batch and a remainder of one. The last
    // write begins at 16384 + 3 * 4456448 = 13385728 and ends at the file size checked below,
    // 17842176.
    EXPECT_EQ(faults.writes(),
              (std::vector<RecordedWrite>{{0, 16384}, {16384, 3 * stride}, {16384 + 3 * stride, stride}}));
    EXPECT_EQ(std::filesystem::file_size(path), 17842176u);
    EXPECT_EQ(QTC::open(path), layout);
    EXPECT_EQ(layout.formatVersion, 1u);

    const Bytes file = readFile(path);
    for (std::int64_t t = 0; t < 4; ++t) {
        EXPECT_EQ(QTC::verifyTile(tileOf(file, layout, t), layout, t), std::nullopt) << t;
    }
}

TEST_F(SyntheticTileContainerTest, ContentIsAFunctionOfSeedAndTile) {
    const QTC::Layout layout = QTC::writeSynthetic(path, kSmall, 3, 42, 2, false);
    const Bytes first = readFile(path);
    QTC::writeSynthetic(folder.file("again.tiles"), kSmall, 3, 42, 1, true);
    EXPECT_EQ(readFile(folder.file("again.tiles")), first);  // batching and caching do not matter
    QTC::writeSynthetic(folder.file("other.tiles"), kSmall, 3, 43, 2, false);
    EXPECT_NE(readFile(folder.file("other.tiles")), first);

    const Bytes tile0 = tileOf(first, layout, 0);
    const Bytes tile1 = tileOf(first, layout, 1);
    EXPECT_NE(tile0, tile1);
    const std::size_t packedBytes = 262144;
    // The packed part of a tile is its own stream read from offset 0, not a slice of one stream
    // running through the file, so a tile can be recomputed without its neighbours.
    const Bytes packedStream = DeterministicContent::bytes(QTC::packedTileSeed(layout, 1), 0, packedBytes);
    EXPECT_TRUE(std::equal(packedStream.begin(), packedStream.end(), tile1.begin()));
    EXPECT_TRUE(
        std::all_of(tile1.begin() + packedBytes, tile1.end(), [](std::uint8_t b) { return b >= 100 && b <= 140; }));
    // Both ends of the range have to occur: 16384 scale bytes over 41 values is about 400 of each,
    // so a range one too narrow would be noticed. The seed is fixed, so the result does not vary
    // between runs.
    EXPECT_EQ(std::count(tile1.begin() + packedBytes, tile1.end(), 100) > 0, true);
    EXPECT_EQ(std::count(tile1.begin() + packedBytes, tile1.end(), 140) > 0, true);
}

TEST_F(SyntheticTileContainerTest, TilesPerWriteBelowTwoWritesOneTileAtATime) {
    // Zero and negative values count as one tile per write, giving the header and three tiles,
    // four writes in all. The recorder is created anew in each pass so that the count starts from
    // nothing.
    for (std::int64_t perWrite : {0, 1, -5}) {
        IOFaults faults;
        QTC::writeSynthetic(path, kSmall, 3, 7, perWrite, false);
        EXPECT_EQ(faults.writes().size(), 4u) << perWrite;
    }
    IOFaults faults;
    QTC::writeSynthetic(path, kSmall, 3, 7, 1000, false);  // one batch holds every tile
    EXPECT_EQ(faults.writes(), (std::vector<RecordedWrite>{{0, 16384}, {16384, 3 * kSmallStride}}));
}

TEST_F(SyntheticTileContainerTest, RefusedGeometryTouchesNothing) {
    try {
        // This affine geometry is valid for a layout; it is the writer that refuses it, because it
        // has no affine content to generate.
        QTC::writeSynthetic(path, {512, 4096, 64, 4, TileQuantMode::affine}, 1, 0, 1, false);
        ADD_FAILURE();
    } catch (const TileContainerError& error) {
        EXPECT_EQ(error, TileContainerError::geometryUnsupported(
                             "the synthetic writer produces mxfp4 content only; affine containers "
                             "come from a converter"));
    }
    // Here the mode is supported but the group size of 64 is not.
    EXPECT_THROW(QTC::writeSynthetic(path, {2048, 4096, 64, 4, TileQuantMode::mxfp4}, 1, 0, 1, false),
                 TileContainerError);
    // Both refusals must come before any file is created, the temporary one included.
    EXPECT_EQ(entriesInFolder(), 0u);
}

// A failed write leaves whatever the path held before, and no temporary file.
TEST_F(SyntheticTileContainerTest, FailedWritesLeaveThePreviousFile) {
    const QTC::Layout layout = QTC::writeSynthetic(path, kSmall, 2, 1, 1, false);
    const Bytes previous = readFile(path);
    {
        IOFaults faults;
        // Writes are numbered from zero with the header first, so at one tile per write number 1
        // is tile 0.
        faults.failWrite(1, -1, ENOSPC);
        try {
            QTC::writeSynthetic(path, kSmall, 2, 99, 1, false);
            ADD_FAILURE();
        } catch (const StorageCoreError& error) {
            // The error names the destination path the caller passed, not a temporary file.
            EXPECT_EQ(error, StorageCoreError::posix("pwrite", path, ENOSPC));
        }
    }
    {
        IOFaults faults;
        // Write 2 is tile 1, and it transfers nothing. The error must carry that tile's offset,
        // 16384 + 278528 = 294912, along with the wanted and the actual length.
        faults.failWrite(2, 0);
        try {
            QTC::writeSynthetic(path, kSmall, 2, 99, 1, false);
            ADD_FAILURE();
        } catch (const StorageCoreError& error) {
            EXPECT_EQ(error, StorageCoreError::shortTransfer("pwrite", path, layout.tileOffset(1),
                                                             static_cast<std::int64_t>(kSmallStride), 0));
        }
    }
    EXPECT_EQ(readFile(path), previous);
    EXPECT_EQ(entriesInFolder(), 1u);

    IOFaults faults;
    // Interrupted writes are retried rather than reported, and they do not appear in the record:
    // the header and two tiles still make three writes.
    faults.interruptNextWrites(3);
    QTC::writeSynthetic(path, kSmall, 2, 99, 1, false);
    EXPECT_EQ(faults.writes().size(), 3u);
    EXPECT_NE(readFile(path), previous);
    EXPECT_EQ(entriesInFolder(), 1u);
}

TEST_F(SyntheticTileContainerTest, VerifyTileNamesTheFirstDifference) {
    const QTC::Layout layout = QTC::writeSynthetic(path, kSmall, 3, 5, 3, false);
    Bytes file = readFile(path);
    const std::size_t packedBytes = 262144;

    // A byte flipped in the file shows up in the tile read back.
    const std::size_t at = layout.tileOffset(2) + 10;
    const std::uint8_t original = file[at];
    // Flipping bits with a nonzero mask is certain to change the byte, whatever the seed produced
    // there.
    file[at] ^= 0x5a;
    Bytes tile = tileOf(file, layout, 2);
    EXPECT_EQ(QTC::verifyTile(tile, layout, 2),
              "tile 2: packed byte 10 is " + hex(file[at]) + ", expected " + hex(original));
    // With a second difference later on, the first is still the one reported.
    tile[packedBytes + 3] ^= 1;
    EXPECT_EQ(QTC::verifyTile(tile, layout, 2),
              "tile 2: packed byte 10 is " + hex(file[at]) + ", expected " + hex(original));

    Bytes tile1 = tileOf(file, layout, 1);
    const std::uint8_t scale0 = tile1[packedBytes];
    // 7 lies outside the 100 to 140 that scale bytes take, so it must differ from the expected
    // byte. Scale bytes are numbered from the start of the scales, not of the tile.
    tile1[packedBytes] = 7;
    EXPECT_EQ(QTC::verifyTile(tile1, layout, 1), "tile 1: scale byte 0 is 0x7, expected " + hex(scale0));

    // Comparing a tile with another tile's content fails at its first byte that differs.
    EXPECT_NE(QTC::verifyTile(tileOf(file, layout, 0), layout, 1), std::nullopt);

    Bytes shortTile = tileOf(file, layout, 0);
    shortTile.pop_back();
    EXPECT_EQ(QTC::verifyTile(shortTile, layout, 0), "tile 0: got 278527 bytes, expected 278528");
    // Bytes after the tile are not examined.
    Bytes longer = tileOf(file, layout, 0);
    longer.push_back(0xff);
    EXPECT_EQ(QTC::verifyTile(longer, layout, 0), std::nullopt);

    QTC::Layout checkpoint = layout;
    // Only the kind changes and the bytes still match the seed, so the refusal below can come from
    // nothing but the content kind.
    checkpoint.contentKind = TileContentKind::checkpointDerived;
    try {
        QTC::verifyTile(longer, checkpoint, 0);
        ADD_FAILURE();
    } catch (const TileContainerError& error) {
        EXPECT_STREQ(error.what(),
                     "tile container content kind does not permit this operation: verifyTile "
                     "regenerates content from the seed, and this container is "
                     "checkpoint-derived; check its tile digests instead");
    }
}

// Digests taken from a synthetic file are put into a checkpoint-derived layout of the same
// geometry, which gives a container with digests without needing a converter. Both layouts must
// place tiles at the same offsets for the digests to match.
TEST_F(SyntheticTileContainerTest, VerifyTileDigest) {
    const QTC::Layout synthetic = QTC::writeSynthetic(path, kSmall, 2, 5, 2, false);
    const Bytes file = readFile(path);
    std::vector<QTC::TileDigest> digests;
    for (std::int64_t t = 0; t < 2; ++t) {
        const Bytes tile = tileOf(file, synthetic, t);
        const SHA256::Digest d = SHA256::digest(std::span<const std::uint8_t>(tile));
        digests.emplace_back(d.begin(), d.end());
    }
    const QTC::Layout layout = QTC::validateGeometry(kSmall, 2, 5, TileContentKind::checkpointDerived, digests);
    Bytes tile1 = tileOf(file, layout, 1);
    EXPECT_NO_THROW(QTC::verifyTileDigest(tile1, layout, 1));
    // Only the first stride of bytes is hashed; a trailing byte included in the hash would change
    // the digest.
    Bytes longer = tile1;
    longer.push_back(1);
    EXPECT_NO_THROW(QTC::verifyTileDigest(longer, layout, 1));

    // Expects a TileContainerError with exactly this text; a call that returns normally is
    // recorded as a failure under the expected message.
    const auto expectError = [&](const Bytes& bytes, const QTC::Layout& l, std::int64_t index,
                                 const std::string& message) {
        try {
            QTC::verifyTileDigest(bytes, l, index);
            ADD_FAILURE() << message;
        } catch (const TileContainerError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    };
    expectError(tile1, synthetic, 1,
                "tile container content kind does not permit this operation: this container "
                "carries no per-tile digests");
    // Valid indexes here are 0 and 1, so these two calls lie just past either end.
    expectError(tile1, layout, 2, "tile 2 requested from a container of 2 tiles");
    expectError(tile1, layout, -1, "tile -1 requested from a container of 2 tiles");
    Bytes shortTile(tile1.begin(), tile1.end() - 1);
    expectError(shortTile, layout, 1,
                "tile container '<memory>' is truncated: header describes 278528 bytes, file is "
                "278527");
    Bytes flipped = tile1;
    flipped[1000] ^= 1;
    const SHA256::Digest computed = SHA256::digest(std::span<const std::uint8_t>(flipped));
    expectError(flipped, layout, 1,
                "tile 1 fails its recorded SHA-256: header says " + hexString(digests[1]) + ", bytes hash to " +
                    hexString(std::span<const std::uint8_t>(computed.data(), computed.size())));
}

// Pins the generator without writing a file. Each scale byte uses up one whole word of the stream,
// as 100 + word % 41: a word of 83 gives 101. The buffers are far shorter than a tile and receive
// just the beginning of its content.
TEST(SyntheticTileContentTest, ScaleBytesFollowTheirStream) {
    const QTC::Layout layout =
        QTC::validateGeometry(kSmall, 1, 3, TileContentKind::syntheticDeterministic, std::nullopt);
    const std::uint64_t seed = QTC::scaleTileSeed(layout, 0);
    std::vector<std::byte> scales(20);
    QTC::fillSyntheticScales(scales, layout, 0);
    for (std::size_t j = 0; j < scales.size(); ++j) {
        const std::uint64_t word = DeterministicContent::word(seed, j);
        EXPECT_EQ(std::to_integer<std::uint8_t>(scales[j]), 100 + word % 41);
        EXPECT_EQ(QTC::syntheticScaleByte(seed, static_cast<std::int64_t>(j)), 100 + word % 41);
    }
    EXPECT_NE(QTC::packedTileSeed(layout, 0), QTC::scaleTileSeed(layout, 0));
    // Thirteen is no multiple of eight, so the fill must also cope with an end inside a 64-bit
    // word.
    std::vector<std::byte> packed(13);
    QTC::fillSyntheticPacked(packed, layout, 0);
    const Bytes stream = DeterministicContent::bytes(QTC::packedTileSeed(layout, 0), 0, 13);
    for (std::size_t i = 0; i < packed.size(); ++i) {
        EXPECT_EQ(std::to_integer<std::uint8_t>(packed[i]), stream[i]);
    }
    QTC::fillSyntheticPacked({}, layout, 0);  // an empty buffer is left alone
}

}  // namespace
}  // namespace corvane
