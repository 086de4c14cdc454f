#include "storage/containers/EngramRowPageContainer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/testing/EngramTestHeaders.hpp"

namespace corvane {
namespace {

namespace ERP = EngramRowPageContainer;
using engram_test::AffineHeader;
using engram_test::Bytes;
using engram_test::FP8Header;
using engram_test::put32;
using engram_test::put64;

constexpr std::uint64_t kMax64 = ~std::uint64_t{0};

template <typename Parse>
void expectRefusal(Parse parse, const Bytes& bytes, const std::string& message) {
    try {
        parse(bytes);
        ADD_FAILURE() << "parsed";
    } catch (const EngramContainerError& error) {
        EXPECT_EQ(std::string(error.what()), message);
    }
}

TEST(EngramRowPageHeaderTest, FP8WorkedExample) {
    ERP::Layout layout = ERP::parseHeader(FP8Header{}.bytes());
    EXPECT_EQ(layout.rowsPerPage, 3);
    EXPECT_EQ(layout.pageCount, 4u);
    EXPECT_EQ(layout.scaleOffsetInPage(), 3072);
    EXPECT_EQ(layout.padBytesPerPage(), 928);
    EXPECT_EQ(layout.pagedBytes(), 16384u);
    EXPECT_EQ(layout.fileBytes(), 32768u);
    EXPECT_EQ(layout.rowEnd(), 110u);
    EXPECT_EQ(layout.partIndex, 7);
    EXPECT_EQ(layout.firstPageOffset, 16384u);
    EXPECT_EQ(layout.valueDType, ERP::ValueDType::fp8E4M3);

    ERP::RowLocation seventh = layout.location(107);
    EXPECT_EQ(seventh, (ERP::RowLocation{2, 24576, 1024, 3104}));
    // The last row sits alone on a partly filled page; its scales still follow the full
    // value block.
    EXPECT_EQ(layout.location(109), (ERP::RowLocation{3, 28672, 0, 3072}));
    EXPECT_TRUE(layout.contains(100));
    EXPECT_FALSE(layout.contains(110));
}

TEST(EngramRowPageHeaderTest, AffineWorkedExample) {
    ERP::AffineLayout layout = ERP::parseAffineHeader(AffineHeader{}.bytes());
    EXPECT_EQ(layout.rowPackedBytes, 512);
    EXPECT_EQ(layout.rowScaleBytes, 32);
    EXPECT_EQ(layout.rowBiasBytes, 32);
    EXPECT_EQ(layout.rowBytes(), 576);
    EXPECT_EQ(layout.rowsPerPage, 7);
    EXPECT_EQ(layout.scaleOffsetInPage, 3584);
    EXPECT_EQ(layout.biasOffsetInPage, 3808);
    EXPECT_EQ(layout.padBytesPerPage(), 64);
    EXPECT_EQ(layout.pageCount, 15u);
    EXPECT_EQ(layout.fileBytes(), 77824u);
    EXPECT_EQ(layout.scaleDType, TileScaleDType::bfloat16);
    EXPECT_EQ(layout.location(100 + 15), (ERP::AffineRowLocation{2, 16384 + 2 * 4096, 512, 3584 + 32, 3808 + 32}));
}

TEST(EngramRowPageHeaderTest, AcceptedPageSizesAndPartIndices) {
    for (std::uint32_t pageBytes : {4096u, 8192u, 16384u}) {
        SCOPED_TRACE(pageBytes);
        FP8Header fp8;
        fp8.pageBytes = pageBytes;
        fp8.rowsPerPage = pageBytes / 1056;
        fp8.pageCount = (10 + fp8.rowsPerPage - 1) / fp8.rowsPerPage;
        fp8.partIndex = 0xffffffffu;
        EXPECT_EQ(ERP::parseHeader(fp8.bytes()).partIndex, 0xffffffff);

        AffineHeader affine;
        affine.pageBytes = pageBytes;
        affine.rowsPerPage = pageBytes / 576;
        affine.pageCount = (100 + affine.rowsPerPage - 1) / affine.rowsPerPage;
        affine.scaleOffsetInPage = affine.rowsPerPage * 512;
        affine.biasOffsetInPage = affine.scaleOffsetInPage + affine.rowsPerPage * 32;
        EXPECT_EQ(ERP::parseAffineHeader(affine.bytes()).rowsPerPage, affine.rowsPerPage);
    }
    // Bytes after the header are not examined.
    Bytes longer = FP8Header{}.bytes();
    longer.resize(20000, 0xff);
    EXPECT_EQ(ERP::parseHeader(longer), ERP::parseHeader(FP8Header{}.bytes()));
}

struct Corruption {
    const char* name;
    std::function<void(Bytes&)> corrupt;
    std::string message;
};

// One corruption per ordered check; where a later check exists, the case breaks it too.
TEST(EngramRowPageHeaderTest, FP8HeaderRefusesEachCorruptionWithItsText) {
    const std::string malformed = "engram part header is malformed: ";
    const std::string geometry = "engram part geometry is not supported: ";
    const std::vector<Corruption> cases = {
        {"short", [](Bytes& b) { b.resize(16383); }, malformed + "header is 16383 bytes; the format reserves 16384"},
        {"magic",
         [](Bytes& b) {
             std::memcpy(b.data(), "CRVNTIL1", 8);
             put32(b, 8, 9);
         },
         "not a corvane engram part: magic was 'CRVNTIL1'"},
        {"version",
         [](Bytes& b) {
             put32(b, 8, 2);
             put32(b, 12, 1);
         },
         "engram part version 2 is not supported by this reader (FP8 rows are version 1, affine "
         "rows version 2, each with its own reader)"},
        {"header bytes",
         [](Bytes& b) {
             put32(b, 12, 4096);
             b[16383] = 1;
         },
         malformed + "headerBytes 4096 is not 16384"},
        {"reserved",
         [](Bytes& b) {
             b[16383] = 1;
             put32(b, 72, 1);
         },
         malformed + "reserved header bytes are not zero"},
        {"reserved first byte", [](Bytes& b) { b[88] = 1; }, malformed + "reserved header bytes are not zero"},
        {"value dtype",
         [](Bytes& b) {
             put32(b, 72, 1);
             put32(b, 76, 1);
         },
         geometry + "value dtype 1 is unknown"},
        {"scale dtype",
         [](Bytes& b) {
             put32(b, 76, 3);
             put64(b, 16, 0);
         },
         geometry + "scale dtype 3 is unknown"},
        {"no rows",
         [](Bytes& b) {
             put64(b, 32, 0);
             put32(b, 40, 0);
         },
         geometry + "a table and a part must both have rows"},
        {"part outside table",
         [](Bytes& b) {
             put64(b, 24, 995);
             put32(b, 44, 0);
         },
         geometry + "part rows [995, 995+10) fall outside a table of 1000"},
        {"part end overflows", [](Bytes& b) { put64(b, 24, kMax64 - 5); },
         geometry + "part rows [18446744073709551610, 18446744073709551610+10) fall outside a "
                    "table of 1000"},
        {"no scale bytes",
         [](Bytes& b) {
             put32(b, 44, 0);
             put32(b, 48, 100);
         },
         geometry + "a row needs both value and scale bytes"},
        {"unaligned page", [](Bytes& b) { put32(b, 48, 100); },
         geometry + "pageBytes 100 must be a positive multiple of 4096 so a page is one aligned "
                    "read"},
        {"zero page", [](Bytes& b) { put32(b, 48, 0); },
         geometry + "pageBytes 0 must be a positive multiple of 4096 so a page is one aligned "
                    "read"},
        {"page 12288", [](Bytes& b) { put32(b, 48, 12288); },
         geometry + "a 16384-byte header is not a whole number of 12288-byte pages, so no page "
                    "in the file is aligned"},
        {"page 32768", [](Bytes& b) { put32(b, 48, 32768); },
         geometry + "a 16384-byte header is not a whole number of 32768-byte pages, so no page "
                    "in the file is aligned"},
        {"row larger than page",
         [](Bytes& b) {
             put32(b, 40, 4096);
             put32(b, 52, 9);
         },
         geometry + "a 4128-byte row does not fit in a 4096-byte page, so no single aligned read "
                    "can return it"},
        {"rows per page",
         [](Bytes& b) {
             put32(b, 52, 2);
             put32(b, 80, 0);
         },
         geometry + "rowsPerPage 2 is not the densest packing 3 for a 1024+32 byte row in 4096 "
                    "bytes"},
        {"group size zero",
         [](Bytes& b) {
             put32(b, 80, 0);
             put64(b, 56, 9);
         },
         geometry + "scaleGroupSize must be positive"},
        {"group size",
         [](Bytes& b) {
             put32(b, 80, 16);
             put64(b, 56, 9);
         },
         geometry + "1024 value bytes over 32 scales is not a group of 16"},
        {"page count",
         [](Bytes& b) {
             put64(b, 56, 9);
             put64(b, 64, 0);
         },
         malformed + "pageCount 9 contradicts 10 rows at 3 per page (4)"},
        {"first page", [](Bytes& b) { put64(b, 64, 0); }, malformed + "firstPageOffset 0 is not 16384"},
        {"extent",
         [](Bytes& b) {
             put64(b, 16, std::uint64_t{1} << 62);
             put64(b, 24, 0);
             put64(b, 32, std::uint64_t{1} << 62);
             put64(b, 56, 1537228672809129302ULL);
         },
         malformed + "1537228672809129302 pages of 4096 bytes after 16384 do not fit in a file "
                     "offset"},
    };
    for (const Corruption& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes header = FP8Header{}.bytes();
        c.corrupt(header);
        expectRefusal([](const Bytes& b) { return ERP::parseHeader(b); }, header, c.message);
    }
}

TEST(EngramRowPageHeaderTest, AffineHeaderRefusesEachCorruptionWithItsText) {
    const std::string malformed = "engram part header is malformed: ";
    const std::string geometry = "engram part geometry is not supported: ";
    const std::vector<Corruption> cases = {
        {"short", [](Bytes& b) { b.resize(100); }, malformed + "header is 100 bytes; the format reserves 16384"},
        {"magic", [](Bytes& b) { std::memcpy(b.data(), "CRVNTIL1", 8); },
         "not a corvane engram part: magic was 'CRVNTIL1'"},
        {"version",
         [](Bytes& b) {
             put32(b, 8, 1);
             put64(b, 64, 0);
         },
         "engram part version 1 is not supported by this reader (FP8 rows are version 1, affine "
         "rows version 2, each with its own reader)"},
        {"first page",
         [](Bytes& b) {
             put64(b, 64, 0);
             put32(b, 72, 0);
         },
         malformed + "headerBytes 16384 or firstPageOffset 0 is not 16384"},
        {"header bytes", [](Bytes& b) { put32(b, 12, 8192); },
         malformed + "headerBytes 8192 or firstPageOffset 16384 is not 16384"},
        {"weight dtype",
         [](Bytes& b) {
             put32(b, 72, 0);
             b[200] = 1;
         },
         geometry + "weight dtype 0 is not affine (1)"},
        {"reserved",
         [](Bytes& b) {
             b[16383] = 1;
             put32(b, 88, 7);
         },
         malformed + "reserved header bytes are not zero"},
        {"bits",
         [](Bytes& b) {
             put32(b, 88, 7);
             put32(b, 76, 1);
         },
         geometry + "bits 7 is not an affine width 2, 3, 4, 5, 6, 8"},
        {"scale dtype",
         [](Bytes& b) {
             put32(b, 76, 1);
             put32(b, 80, 0);
         },
         geometry + "scale dtype 1 is not bfloat16 (2)"},
        {"group size zero", [](Bytes& b) { put32(b, 80, 0); },
         geometry + "1024 values a row are not whole groups of 0"},
        {"partial group",
         [](Bytes& b) {
             put32(b, 80, 48);
             put32(b, 48, 100);
         },
         geometry + "1024 values a row are not whole groups of 48"},
        {"words",
         [](Bytes& b) {
             put32(b, 88, 3);
             put32(b, 92, 1000);
             put32(b, 80, 40);
             put32(b, 48, 100);
         },
         geometry + "1000 values at 3 bits are not a whole number of uint32 words"},
        {"page 12288",
         [](Bytes& b) {
             put32(b, 48, 12288);
             put64(b, 32, 0);
         },
         geometry + "pageBytes 12288 is not an aligned read that divides the 16384-byte header"},
        {"row larger than page",
         [](Bytes& b) {
             put32(b, 92, 8192);
             put64(b, 32, 0);
         },
         geometry + "a 4608-byte row does not fit in a 4096-byte page"},
        {"no rows",
         [](Bytes& b) {
             put64(b, 16, 0);
             put32(b, 52, 8);
         },
         geometry + "a table and a part must both have rows"},
        {"part outside table",
         [](Bytes& b) {
             put64(b, 24, 901);
             put32(b, 52, 8);
         },
         geometry + "part rows [901, 901+100) fall outside a table of 1000"},
        {"rows per page", [](Bytes& b) { put32(b, 52, 8); },
         malformed + "header fields (packed, scales, biases, rows a page, scale at, bias at) "
                     "[512, 32, 32, 8, 3584, 3808] and 15 pages contradict the geometry [512, "
                     "32, 32, 7, 3584, 3808] and 15 pages"},
        {"bias bytes", [](Bytes& b) { put32(b, 96, 64); },
         malformed + "header fields (packed, scales, biases, rows a page, scale at, bias at) "
                     "[512, 32, 64, 7, 3584, 3808] and 15 pages contradict the geometry [512, "
                     "32, 32, 7, 3584, 3808] and 15 pages"},
        {"page count", [](Bytes& b) { put64(b, 56, 14); },
         malformed + "header fields (packed, scales, biases, rows a page, scale at, bias at) "
                     "[512, 32, 32, 7, 3584, 3808] and 14 pages contradict the geometry [512, "
                     "32, 32, 7, 3584, 3808] and 15 pages"},
        {"extent",
         [](Bytes& b) {
             put64(b, 16, std::uint64_t{1} << 62);
             put64(b, 24, 0);
             put64(b, 32, std::uint64_t{1} << 62);
             put64(b, 56, ((std::uint64_t{1} << 62) + 6) / 7);
         },
         malformed + "658812288346769701 pages of 4096 bytes after 16384 do not fit in a file "
                     "offset"},
    };
    for (const Corruption& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes header = AffineHeader{}.bytes();
        c.corrupt(header);
        expectRefusal([](const Bytes& b) { return ERP::parseAffineHeader(b); }, header, c.message);
    }
}

TEST(EngramRowPageHeaderTest, PageExtentLimit) {
    const std::uint64_t limitPages = (std::uint64_t{1} << 51) - 4;  // ends exactly at 2^63
    EXPECT_NO_THROW(ERP::checkPageExtent(limitPages - 1, 4096, 16384));
    EXPECT_THROW(ERP::checkPageExtent(limitPages, 4096, 16384), EngramContainerError);
    EXPECT_THROW(ERP::checkPageExtent(1, -4096, 16384), EngramContainerError);
    EXPECT_THROW(ERP::checkPageExtent(1, 4096, kMax64), EngramContainerError);
}

TEST(EngramRowPageHeaderTest, RowAndPageRefusals) {
    ERP::Layout layout = ERP::parseHeader(FP8Header{}.bytes());
    for (std::uint64_t row : {std::uint64_t{110}, std::uint64_t{99}, kMax64}) {
        try {
            layout.location(row);
            ADD_FAILURE() << row;
        } catch (const EngramContainerError& error) {
            EXPECT_EQ(error, EngramContainerError::rowOutOfRange(row, 100, 10));
        }
    }
    EXPECT_STREQ(EngramContainerError::rowOutOfRange(110, 100, 10).what(), "row 110 is not in this part [100, 110)");
    try {
        layout.pageOffset(4);
        ADD_FAILURE();
    } catch (const EngramContainerError& error) {
        EXPECT_STREQ(error.what(), "page 4 requested from a part of 4 pages");
    }
    EXPECT_EQ(layout.pageOffset(3), 28672u);

    // A hand-made layout whose pages cannot hold the rows it claims.
    ERP::Layout tooFewPages = layout;
    tooFewPages.pageCount = 2;
    EXPECT_EQ(tooFewPages.location(104).page, 1u);
    try {
        tooFewPages.location(107);
        ADD_FAILURE();
    } catch (const EngramContainerError& error) {
        EXPECT_EQ(error, EngramContainerError::pageOutOfRange(2, 2));
    }
    ERP::Layout noRoom = layout;
    noRoom.rowsPerPage = 0;
    EXPECT_THROW(noRoom.location(100), EngramContainerError);
}

TEST(EngramRowPageHeaderTest, PageOffsetsAreDistinctAndAscending) {
    ERP::Layout layout = ERP::parseHeader(FP8Header{}.bytes());
    const std::vector<std::uint64_t> rows{107, 100, 101, 107, 109};
    EXPECT_EQ(ERP::pageOffsets(layout, rows), (std::vector<std::uint64_t>{16384, 24576, 28672}));
    EXPECT_TRUE(ERP::pageOffsets(layout, {}).empty());
    const std::vector<std::uint64_t> outside{100, 110};
    EXPECT_THROW(ERP::pageOffsets(layout, outside), EngramContainerError);
}

}  // namespace
}  // namespace corvane
