// Builders of engram part headers ("CRVNENG1") for tests and generators: the system never writes
// these files, so test fixtures lay out the fields themselves.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace corvane::engram_test {

using Bytes = std::vector<std::uint8_t>;

// Writes the lowest byte first whatever the host's byte order: 16384 becomes 00 40 00 00 in
// hexadecimal. The buffer must already reach past the field, as indexing is unchecked.
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put64(Bytes& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Version 1 (FP8 rows); defaults are the format's worked example, rows [100, 110).
struct FP8Header {
    // The defaults agree with each other: 3 rows of 1024 + 32 bytes take 3168 of a 4096-byte page,
    // a fourth would not fit, and 10 rows at 3 a page need 4 pages. Nothing is recomputed, so a
    // test that changes one field must set the dependent ones itself, or leave them to get an
    // inconsistent header.
    std::uint64_t tableRows = 1000;
    std::uint64_t rowBase = 100;
    std::uint64_t partRows = 10;
    std::uint32_t rowValueBytes = 1024;
    std::uint32_t rowScaleBytes = 32;
    std::uint32_t pageBytes = 4096;
    std::uint32_t rowsPerPage = 3;
    std::uint64_t pageCount = 4;
    std::uint64_t firstPageOffset = 16384;
    std::uint32_t scaleGroupSize = 32;
    std::uint32_t partIndex = 7;

    Bytes bytes() const {
        // Zero filling settles the bytes that no call below writes, such as 72 to 79.
        Bytes b(16384, 0);
        std::memcpy(b.data(), "CRVNENG1", 8);
        put32(b, 8, 1);
        put32(b, 12, 16384);
        put64(b, 16, tableRows);
        put64(b, 24, rowBase);
        put64(b, 32, partRows);
        put32(b, 40, rowValueBytes);
        put32(b, 44, rowScaleBytes);
        put32(b, 48, pageBytes);
        put32(b, 52, rowsPerPage);
        put64(b, 56, pageCount);
        put64(b, 64, firstPageOffset);
        put32(b, 80, scaleGroupSize);
        put32(b, 84, partIndex);
        return b;
    }
};

// Version 2 (affine rows); defaults are the format's worked example, rows [100, 200).
struct AffineHeader {
    // Here 1024 values of 4 bits pack into 512 bytes. Seven packed rows end at 3584, where the
    // scales start; 7 * 32 bytes later, at 3808, come the biases, which end at 4032 within the
    // page. 100 rows at 7 a page need 15 pages.
    std::uint64_t tableRows = 1000;
    std::uint64_t rowBase = 100;
    std::uint64_t partRows = 100;
    std::uint32_t rowPackedBytes = 512;
    std::uint32_t rowScaleBytes = 32;
    std::uint32_t pageBytes = 4096;
    std::uint32_t rowsPerPage = 7;
    std::uint64_t pageCount = 15;
    std::uint64_t firstPageOffset = 16384;
    std::uint32_t groupSize = 64;
    std::uint32_t partIndex = 3;
    std::uint32_t bits = 4;
    std::uint32_t rowValues = 1024;
    std::uint32_t rowBiasBytes = 32;
    std::uint32_t scaleOffsetInPage = 3584;
    std::uint32_t biasOffsetInPage = 3808;

    Bytes bytes() const {
        Bytes b(16384, 0);
        std::memcpy(b.data(), "CRVNENG1", 8);
        put32(b, 8, 2);
        put32(b, 12, 16384);
        put64(b, 16, tableRows);
        put64(b, 24, rowBase);
        put64(b, 32, partRows);
        put32(b, 40, rowPackedBytes);
        put32(b, 44, rowScaleBytes);
        put32(b, 48, pageBytes);
        put32(b, 52, rowsPerPage);
        put64(b, 56, pageCount);
        put64(b, 64, firstPageOffset);
        // These two values have no struct field, so a test that wants others must overwrite them
        // in the returned bytes with put32.
        put32(b, 72, 1);
        put32(b, 76, 2);
        put32(b, 80, groupSize);
        put32(b, 84, partIndex);
        put32(b, 88, bits);
        put32(b, 92, rowValues);
        put32(b, 96, rowBiasBytes);
        put32(b, 100, scaleOffsetInPage);
        put32(b, 104, biasOffsetInPage);
        return b;
    }
};

}  // namespace corvane::engram_test
