/*
 * Pins the 16384-byte tile container header: what headerBytes and encodeHeader write, what
 * decodeHeader accepts, and how readLayout adds the file-size check. Three sample layouts, one per
 * format version, supply headers that are round-tripped, inspected at fixed byte offsets, or
 * damaged and decoded again. The damage table fixes both the error text and the order of the
 * decoder's checks, so moving a check in the decoder can fail cases here. The remaining tests
 * cover short input and layouts that the encoder must refuse.
 */
#include "storage/containers/QuantizedTileContainer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace QTC = QuantizedTileContainer;
using Bytes = std::vector<std::uint8_t>;

// Stores the lowest byte first, so 4096 at offset 12 becomes 00 10 00 00. There is no bounds
// check: at + 4 must not pass the end of the buffer.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(Bytes& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Byte j of digest i is i * 37 + j modulo 256, so bytes differ within a digest and between
// neighbouring tiles. A table entry written in the wrong slot or shifted by a byte would therefore
// show up in a comparison.
std::vector<QTC::TileDigest> digestsFor(std::int64_t count) {
    std::vector<QTC::TileDigest> digests;
    for (std::int64_t i = 0; i < count; ++i) {
        QTC::TileDigest d(32);
        for (std::size_t j = 0; j < d.size(); ++j) d[j] = static_cast<std::uint8_t>(i * 37 + j);
        digests.push_back(d);
    }
    return digests;
}

// One valid layout per format version.
QTC::Layout version1Layout() {
    // The seed has eight different bytes, which makes its byte order visible in the placement
    // test.
    return QTC::validateGeometry({2048, 4096, 32, 4, TileQuantMode::mxfp4}, 4, 0x1234567890abcdefULL,
                                 TileContentKind::syntheticDeterministic, std::nullopt);
}
QTC::Layout version2Layout() {
    // Affine mode with digests sets flags 1 | 2 = 3. The corruption cases count on this when they
    // clear or add single bits.
    return QTC::validateGeometry({512, 4096, 64, 4, TileQuantMode::affine}, 2, 77, TileContentKind::checkpointDerived,
                                 digestsFor(2));
}
QTC::Layout version3Layout() {
    // The flags here are 2 | 4 | 8 = 14: digests, block scales and fp8, without biases.
    return QTC::validateGeometry({128, 7168, 128, 8, TileQuantMode::fp8E4M3Block, std::nullopt, 128}, 3, 5,
                                 TileContentKind::checkpointDerived, digestsFor(3));
}

// Any number other than 1 or 2 yields the version 3 layout.
QTC::Layout layoutOf(int version) {
    switch (version) {
        case 1:
            return version1Layout();
        case 2:
            return version2Layout();
        default:
            return version3Layout();
    }
}

TEST(QuantizedTileHeaderTest, RoundTripsEveryVersion) {
    for (int version : {1, 2, 3}) {
        SCOPED_TRACE(version);
        QTC::Layout layout = layoutOf(version);
        // Guards the samples themselves: if validateGeometry picked another version for one of
        // them, the cases built on it would no longer test the version they name.
        EXPECT_EQ(layout.formatVersion, static_cast<std::uint32_t>(version));
        Bytes header = QTC::headerBytes(layout);
        ASSERT_EQ(header.size(), 16384u);
        EXPECT_EQ(QTC::decodeHeader(header), layout);
    }
    // A checkpoint-derived canonical container without digests is a version-2 file too.
    auto plain = QTC::validateGeometry({2048, 4096, 32, 4, TileQuantMode::mxfp4}, 1, 0,
                                       TileContentKind::checkpointDerived, std::nullopt);
    EXPECT_EQ(QTC::decodeHeader(QTC::headerBytes(plain)), plain);
}

// A round trip can't notice a field that moved in the encoder and the decoder alike, so this test
// reads the raw bytes at literal offsets.
TEST(QuantizedTileHeaderTest, FieldPlacement) {
    Bytes v1 = QTC::headerBytes(version1Layout());
    EXPECT_EQ(std::string(v1.begin(), v1.begin() + 8), "CRVNTIL1");
    EXPECT_EQ(v1[8], 1);
    // 16384 is 0x4000, so byte 12 is 0 and byte 13 is 64.
    EXPECT_EQ(v1[12] | (v1[13] << 8), 16384);
    EXPECT_EQ(v1[72], 0xef);  // seed, little-endian
    EXPECT_EQ(v1[79], 0x12);
    // Version 1 fields end at byte 80, and the rest of the header must be zero.
    EXPECT_TRUE(std::all_of(v1.begin() + 80, v1.end(), [](std::uint8_t b) { return b == 0; }));

    auto withDigests = QTC::validateGeometry({2048, 4096, 32, 4, TileQuantMode::mxfp4}, 4, 1,
                                             TileContentKind::syntheticDeterministic, digestsFor(4));
    Bytes v2 = QTC::headerBytes(withDigests);
    EXPECT_EQ(v2[8], 2);
    EXPECT_EQ(v2[92], 2);     // flags: tileDigests
    EXPECT_EQ(v2[112], 128);  // digest table offset
    for (std::size_t i = 0; i < 4; ++i) {
        // Digest i occupies bytes 128 + 32 * i up to 160 + 32 * i. Four digests fill 128 to 255,
        // which is why the zero check below starts at 256.
        EXPECT_TRUE(
            std::equal(v2.begin() + 128 + 32 * i, v2.begin() + 160 + 32 * i, (*withDigests.tileDigests)[i].begin()));
    }
    EXPECT_TRUE(std::all_of(v2.begin() + 256, v2.end(), [](std::uint8_t b) { return b == 0; }));

    Bytes v3 = QTC::headerBytes(version3Layout());
    // Version 3 keeps its extra fields in bytes 128 to 159, so its digest table starts 32 bytes
    // later than in version 2.
    EXPECT_EQ(v3[112], 160);
    EXPECT_EQ(v3[128], 128);                     // scaleBlockRows
    // The exact size and the padded region size are separate fields, and a reader needs both: 56
    // bytes of scales sit in a region of 16384.
    EXPECT_EQ(v3[40], 56);                       // exact scale bytes
    EXPECT_EQ(v3[140] | (v3[141] << 8), 16384);  // scale region
}

TEST(QuantizedTileHeaderTest, Version1IgnoresBytesAfterItsFields) {
    Bytes header = QTC::headerBytes(version1Layout());
    // Both bytes lie past offset 80. Later versions keep fields in that area, but a version 1
    // header must decode the same whatever it holds.
    header[100] = 0xff;
    header[16383] = 1;
    EXPECT_EQ(QTC::decodeHeader(header), version1Layout());
}

// One corruption per ordered check. Each case also breaks a later check where one exists,
// so the expected text shows that the first failing check decides.
TEST(QuantizedTileHeaderTest, DecodingRefusesEachCorruptionWithItsText) {
    struct Case {
        const char* name;
        int version;
        // Edits a freshly encoded header of the chosen version in place.
        std::function<void(Bytes&)> corrupt;
        std::string message;
    };
    // The rows follow the decoder's order: magic, version, length, single fields, flags against
    // mode and version, digest table, geometry, derived sizes, and finally declared version and
    // flags. A new check needs a row at its own place in this order.
    const std::vector<Case> cases = {
        {"magic", 2,
         [](Bytes& b) {
             std::copy_n("ABCDEFGH", 8, b.begin());
             put32(b, 8, 4);
         },
         "not a corvane tile container: magic was 'ABCDEFGH'"},
        {"magic with invalid UTF-8", 1,
         [](Bytes& b) {
             // 0xff can't occur in UTF-8, and 0xc3 needs a continuation byte but is followed by
             // 'L'. Both must come out as \x escapes while the valid letters around them stay
             // readable.
             b[4] = 0xff;
             b[5] = 0xc3;
         },
         "not a corvane tile container: magic was 'CRVN\\xFF\\xC3L1'"},
        {"magic with terminal escapes", 1,
         [](Bytes& b) {
             // Spells the start of a terminal colour sequence. The escape byte has to be printed
             // as the text \x1B so that the message can't control a terminal that shows it.
             b[0] = 0x1b;
             b[1] = '[';
             b[2] = '3';
             b[3] = '1';
         },
         "not a corvane tile container: magic was '\\x1B[31TIL1'"},
        {"engram magic", 1, [](Bytes& b) { std::copy_n("CRVNENG1", 8, b.begin()); },
         "not a corvane tile container: magic was 'CRVNENG1'"},
        {"version", 2,
         [](Bytes& b) {
             put32(b, 8, 4);
             put32(b, 12, 4096);
         },
         "tile container version 4 is not supported (this build reads 1 and 2 and 3)"},
        {"version zero", 1, [](Bytes& b) { put32(b, 8, 0); },
         "tile container version 0 is not supported (this build reads 1 and 2 and 3)"},
        {"header length", 2,
         [](Bytes& b) {
             put32(b, 12, 4096);
             put32(b, 80, 7);
         },
         "tile container header is malformed: header length 4096 != 16384"},
        {"quant mode", 2,
         [](Bytes& b) {
             put32(b, 80, 3);
             put32(b, 88, 2);
         },
         "tile container header is malformed: unknown quantization mode 3"},
        {"content kind", 2,
         [](Bytes& b) {
             // 16 | 3 keeps the sample's valid flags and adds one unknown bit, which is checked
             // later than the content kind.
             put32(b, 88, 2);
             put32(b, 92, 16 | 3);
         },
         "tile container header is malformed: unknown content kind 2"},
        {"unknown flag bits", 2,
         [](Bytes& b) {
             put32(b, 92, 16);
             put32(b, 120, 4);
         },
         "tile container header is malformed: feature flags 0x10 include bits this build does "
         "not implement (known: 0xf)"},
        {"scale type", 2,
         [](Bytes& b) {
             put32(b, 120, 4);
             put32(b, 124, 1);
         },
         "tile container header is malformed: unknown scale element type 4"},
        {"reserved word", 3,
         [](Bytes& b) {
             put32(b, 124, 7);
             put32(b, 92, 2 | 1);
         },
         "tile container header is malformed: reserved header word is 7, not zero"},
        {"biases flag missing", 2,
         [](Bytes& b) {
             // Clears bit 1, biases, which affine mode requires, and leaves just the digest bit.
             put32(b, 92, 2);
             put64(b, 112, 99);
         },
         "tile container header is malformed: the biases feature flag disagrees with mode affine"},
        {"biases flag on fp8", 3, [](Bytes& b) { put32(b, 92, 15); },
         "tile container header is malformed: the biases feature flag disagrees with mode "
         "fp8-e4m3-block"},
        {"version-3 flag in version 2", 2,
         [](Bytes& b) {
             // Bit 4 belongs to version 3. The biases and digest bits stay correct, so the biases
             // check passes and the version check decides.
             put32(b, 92, 1 | 2 | 4);
             put64(b, 112, 0);
         },
         "tile container header is malformed: version 2 sets a version-3 feature flag (0x7) it "
         "has no field for"},
        {"version-3 reserved word", 3,
         [](Bytes& b) {
             put32(b, 148, 1);
             put64(b, 112, 128);
         },
         "tile container header is malformed: reserved version-3 header words are not zero"},
        {"version-3 reserved long", 3, [](Bytes& b) { b[159] = 1; },
         "tile container header is malformed: reserved version-3 header words are not zero"},
        {"digest table offset", 3,
         [](Bytes& b) {
             // 128 is the right table offset for version 2 but not for version 3, where fields
             // occupy that space.
             put64(b, 112, 128);
             put64(b, 56, 1);
         },
         "tile container header is malformed: digest table offset 128 != 160"},
        {"digest table too large", 2,
         [](Bytes& b) {
             // 128 + 509 * 32 = 16416, which is 32 bytes more than the header has.
             put32(b, 16, 509);
             put64(b, 56, 1);
         },
         "tile container header is malformed: a digest table for 509 tiles does not fit in the "
         "header"},
        {"digest offset without flag", 2,
         [](Bytes& b) {
             // Dropping the digest flag leaves the table offset at 128, and a non-zero offset
             // without the flag is refused.
             put32(b, 92, 1);
             put32(b, 84, 7);
         },
         "tile container header is malformed: a digest table offset is set but the feature flag "
         "is not"},
        {"geometry", 1,
         [](Bytes& b) {
             put32(b, 28, 64);
             put64(b, 56, 1);
         },
         "tile geometry is not supported: mxfp4 fixes the group size at 32, not 64"},
        {"affine bits", 2, [](Bytes& b) { put32(b, 84, 7); },
         "tile geometry is not supported: bits 7 is not supported; affine packs 2, 3, 4, 5, 6, 8"},
        {"scale block rows", 3,
         [](Bytes& b) {
             put32(b, 128, 100);
             put64(b, 140, 1);
         },
         "tile geometry is not supported: rows 128 must be a multiple of scaleBlockRows 100; "
         "partial final blocks are not supported"},
        {"stride", 1, [](Bytes& b) { put64(b, 56, 1); },
         "tile container header is malformed: header fields contradict the geometry: packed "
         "4194304 (expected 4194304), scales 262144 (expected 262144), scaleOffset 4194304 "
         "(expected 4194304), stride 1 (expected 4456448), firstTile 16384 (expected 16384), "
         "biasBytes 0 (expected 0), biasOffset 0 (expected 0)"},
        {"bias offset and region", 3,
         [](Bytes& b) {
             // The bias offset and the version 3 region sizes are compared in two steps with
             // separate messages, and the bias offset belongs to the first.
             put64(b, 104, 5);
             put64(b, 132, 1);
         },
         "tile container header is malformed: header fields contradict the geometry: packed "
         "917504 (expected 917504), scales 56 (expected 56), scaleOffset 917504 (expected "
         "917504), stride 933888 (expected 933888), firstTile 16384 (expected 16384), biasBytes "
         "0 (expected 0), biasOffset 5 (expected 0)"},
        {"region sizes", 3,
         [](Bytes& b) {
             // 56 is the exact scale size, but this field must hold the padded region size, 16384.
             put64(b, 140, 56);
             put32(b, 92, 2 | 4);
         },
         "tile container header is malformed: header sub-region sizes contradict the geometry: "
         "packed region 917504 (expected 917504), scale region 56 (expected 16384)"},
        {"declared version", 1,
         [](Bytes& b) {
             // Version 1 leaves the bits field at offset 84 zero, and version 2 reads it. Writing
             // 4 there gets the header through the geometry check, so that the declared version is
             // what fails.
             put32(b, 8, 2);
             put32(b, 84, 4);
         },
         "tile container header is malformed: file declares version 2 but its contents are a "
         "version 1 container"},
        {"flags", 3, [](Bytes& b) { put32(b, 92, 2 | 8); },
         "tile container header is malformed: feature flags 0xa contradict the geometry "
         "(expected 0xe)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Encoding anew for each case keeps one corruption from leaking into the next.
        Bytes header = QTC::headerBytes(layoutOf(c.version));
        c.corrupt(header);
        try {
            QTC::decodeHeader(header);
            ADD_FAILURE() << "decoded";
        } catch (const TileContainerError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

TEST(QuantizedTileHeaderTest, ShortHeaderIsRefusedWithoutReadingPastIt) {
    Bytes header = QTC::headerBytes(version1Layout());
    // 100 bytes would hold all 80 bytes of version 1 fields, but the decoder asks for the full
    // header length whatever the version.
    header.resize(100);
    EXPECT_THROW(QTC::decodeHeader(header), TileContainerError);
}

TEST(QuantizedTileHeaderTest, EncoderRefusesLayoutsItCannotRepresent) {
    QTC::Layout layout = version1Layout();
    // Set directly on the layout, past validateGeometry, so the encoder has to check for itself.
    // Cut to 32 bits, 2^32 rows would be stored as 0.
    layout.geometry.rows = std::int64_t{1} << 32;
    Bytes buffer(16384, 0);
    try {
        QTC::encodeHeader(layout, buffer);
        ADD_FAILURE() << "encoded";
    } catch (const TileContainerError& error) {
        EXPECT_EQ(error, TileContainerError::geometryUnsupported(
                             "rows 4294967296 does not fit the header's 32-bit field (at most "
                             "4294967295)"));
    }
    // The refusal must come before the first write, leaving the caller's buffer as it was.
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; }));

    QTC::Layout tooManyDigests = version2Layout();
    // 600 digests take 19200 bytes, more than the whole header.
    tooManyDigests.tileDigests = digestsFor(600);
    EXPECT_THROW(QTC::encodeHeader(tooManyDigests, buffer), TileContainerError);

    Bytes small(100, 0);
    // A buffer too small for the header is reported as std::invalid_argument.
    EXPECT_THROW(QTC::encodeHeader(version1Layout(), small), std::invalid_argument);
}

TEST(QuantizedTileHeaderTest, ReadLayoutChecksHeaderAndFileSize) {
    QTC::Layout layout = version1Layout();
    Bytes header = QTC::headerBytes(layout);
    const std::uint64_t fileBytes = layout.fileBytes();
    EXPECT_EQ(QTC::readLayout(header, fileBytes, "/m/a.tiles"), layout);
    // Extra bytes after the last tile are allowed; just a file shorter than the layout is refused.
    EXPECT_EQ(QTC::readLayout(header, fileBytes + 100, "/m/a.tiles"), layout);
    try {
        QTC::readLayout(header, fileBytes - 1, "/m/a.tiles");
        ADD_FAILURE();
    } catch (const TileContainerError& error) {
        EXPECT_EQ(error, TileContainerError::truncated("/m/a.tiles", fileBytes, fileBytes - 1));
        EXPECT_EQ(std::string(error.what()),
                  "tile container '/m/a.tiles' is truncated: header describes 17842176 bytes, "
                  "file is 17842175");
    }
    Bytes shortHeader(header.begin(), header.begin() + 100);
    try {
        QTC::readLayout(shortHeader, fileBytes, "/m/a.tiles");
        ADD_FAILURE();
    } catch (const TileContainerError& error) {
        // Without a full header the tile sizes are unknown, so the error names the header's 16384
        // bytes and the 100 received, not the file size passed in.
        EXPECT_EQ(error, TileContainerError::truncated("/m/a.tiles", 16384, 100));
    }
}

}  // namespace
}  // namespace corvane
