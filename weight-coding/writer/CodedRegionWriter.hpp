// Writes coded-region files for tests and tools (the system itself only reads them): the
// tables follow the placement rule, and every chunk is one zstd frame with its content
// size and XXH64 checksum, in each transform. Options can leave out frame fields or
// replace frames, so that tests can reach the refusals of reading.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "weight-coding/format/CodedRegionFile.hpp"

namespace corvane {

struct CodedRegionPlan {
    CodedTransform transform = CodedTransform::bytes;
    std::uint64_t decodedLength = 0;
};

struct CodedGroupPlan {
    std::vector<CodedRegionPlan> regions;
};

// Fills `out` with the decoded content starting at `decodedOffset`. Called more than once
// for the same bytes, so it must be deterministic.
using CodedContentSource = std::function<void(std::uint64_t decodedOffset, std::span<std::uint8_t> out)>;

struct CodedWriterOptions {
    int compressionLevel = 3;
    bool frameChecksum = true;
    bool frameContentSize = true;
    // Called for every frame before it is placed, with its index in the chunk table; what it
    // returns is stored instead (the tables follow the new length).
    std::function<std::vector<std::uint8_t>(std::size_t chunkIndex, std::vector<std::uint8_t> frame)> frameFilter;
};

// The whole file in memory.
std::vector<std::uint8_t> encodeCodedRegionFile(const std::vector<CodedGroupPlan>& groups,
                                                const CodedContentSource& content,
                                                const CodedWriterOptions& options = {});

// Writes the file next to `path` and renames it into place; returns its tables. Throws
// StorageCoreError for file failures and std::invalid_argument for an impossible plan.
CodedRegionFile writeCodedRegionFile(const std::string& path, const std::vector<CodedGroupPlan>& groups,
                                     const CodedContentSource& content, const CodedWriterOptions& options = {});

// Content sources for generated files: BF16 weights with a bell-shaped spread (whose high
// bytes compress well), the storage core's deterministic (incompressible) content, and a
// copy of bytes in memory.
CodedContentSource syntheticBF16Content(std::uint64_t seed);
CodedContentSource randomContent(std::uint64_t seed);
CodedContentSource bytesContent(std::vector<std::uint8_t> bytes);

}  // namespace corvane
