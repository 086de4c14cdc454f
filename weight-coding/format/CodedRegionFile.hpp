// An opened coded-region file: its header fields and group, region and chunk tables,
// read through a descriptor and validated against the placement rule before any
// weight byte is read. Immutable once built; any thread may read it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "weight-coding/format/CodedFormatError.hpp"
#include "weight-coding/format/CodedRegionFormat.hpp"

namespace corvane {

using CodedDigest = std::array<std::uint8_t, 32>;

struct CodedGroup {
    std::uint64_t decodedOffset = 0;
    std::uint64_t decodedLength = 0;
    std::uint64_t storedOffset = 0;
    std::uint64_t storedLength = 0;
    std::uint32_t firstRegion = 0;
    std::uint32_t regionCount = 0;
    CodedDigest decodedSHA256{};

    // Saturates instead of wrapping; validated tables never come near the limit.
    std::uint64_t decodedEnd() const;
    bool operator==(const CodedGroup&) const = default;
};

struct CodedRegion {
    std::uint64_t decodedOffset = 0;
    std::uint64_t decodedLength = 0;
    std::uint64_t storedOffset = 0;
    std::uint64_t storedLength = 0;
    CodedTransform transform = CodedTransform::raw;
    std::uint32_t firstChunk = 0;
    std::uint32_t chunkCount = 0;

    std::uint64_t decodedEnd() const;
    bool operator==(const CodedRegion&) const = default;
};

struct CodedChunk {
    std::uint64_t storedOffset = 0;
    std::uint32_t frameBytes = 0;
    std::uint32_t decodedBytes = 0;

    // Bytes the chunk occupies on disk: the frame, plus the verbatim low plane for BF16.
    std::uint64_t storedBytes(CodedTransform transform) const;
    bool operator==(const CodedChunk&) const = default;
};

struct CodedRegionFile {
    std::string path;
    std::uint64_t headerBytes = 0;
    std::uint64_t decodedBytes = 0;
    std::uint64_t storedBytes = 0;
    std::uint32_t chunkBytes = CodedRegionFormat::chunkBytes;
    CodedDigest decodedSHA256{};
    std::vector<CodedGroup> groups;
    std::vector<CodedRegion> regions;
    std::vector<CodedChunk> chunks;

    // Reads the header region through `fileDescriptor` with positional reads (neither
    // seeking nor closing it) and validates everything. Throws CodedFormatError or
    // StorageCoreError.
    static CodedRegionFile open(int fileDescriptor, const std::string& path);
    // Parses and validates a buffer holding the header region of a file of `fileBytes`.
    static CodedRegionFile parseHeader(std::span<const std::uint8_t> header, std::uint64_t fileBytes,
                                       const std::string& path);
    // The placement rule: throws CodedFormatError::Layout naming the first broken rule.
    void validateTables() const;

    // Index of the last group (region) whose decodedOffset is at or below `decodedOffset`;
    // 0 for tables of fewer than two entries. Callers check range and coverage.
    std::size_t groupIndex(std::uint64_t decodedOffset) const;
    std::size_t regionIndex(std::uint64_t decodedOffset) const;

    bool operator==(const CodedRegionFile&) const = default;
};

}  // namespace corvane
