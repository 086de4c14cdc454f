// Test helpers for the decode benchmark: small coded files written by the writer into a private
// temporary folder, samples loaded from them, and frames spoiled on purpose.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "weight-coding/tests/CodedTestFiles.hpp"
#include "weight-coding/throughput/Sample.hpp"

namespace corvane::testing {

inline constexpr std::uint64_t contentSeed = 29;

// A file with `count` bytes regions of 1,000 + 2 x i decoded bytes (one chunk each, all sizes
// different) in one group, so that which chunks a run decoded shows in its byte totals.
inline std::vector<CodedGroupPlan> distinctChunksPlan(int count, CodedTransform transform = CodedTransform::bytes) {
    CodedGroupPlan group;
    for (int i = 0; i < count; ++i) group.regions.push_back({transform, static_cast<std::uint64_t>(1000 + 2 * i)});
    return {group};
}

// Options whose frame `spoiled` carries a wrong XXH64 checksum (its last byte flipped).
inline CodedWriterOptions spoilFrame(std::size_t spoiled) {
    CodedWriterOptions options;
    options.frameFilter = [spoiled](std::size_t index, std::vector<std::uint8_t> frame) {
        if (index == spoiled) frame.back() ^= 0xFF;
        return frame;
    };
    return options;
}

class CodedSampleFiles {
public:
    std::string write(const std::string& name, const std::vector<CodedGroupPlan>& plan,
                      const CodedWriterOptions& options = {}) {
        std::string path = folder_.file(name);
        writeCodedRegionFile(path, plan, syntheticBF16Content(contentSeed), options);
        return path;
    }

    static CodedDecodeThroughput::Sample load(
        const std::string& path, CodedDecodeThroughput::Plane plane,
        std::uint64_t maximumInputBytes = std::numeric_limits<std::uint64_t>::max()) {
        OpenFile file(path);
        return CodedDecodeThroughput::Sample::load(file.fd(), path, plane, maximumInputBytes);
    }

    const std::string& folder() const { return folder_.path(); }

private:
    TemporaryFolder folder_{"throughput-"};
};

// The sum of the decoded bytes of the chunks at `positions` of the sample.
inline std::uint64_t decodedBytesAt(const CodedDecodeThroughput::Sample& sample,
                                    const std::vector<std::int64_t>& positions) {
    std::uint64_t total = 0;
    for (std::int64_t position : positions) {
        total += static_cast<std::uint64_t>(sample.chunks()[static_cast<std::size_t>(position)].decodedBytes);
    }
    return total;
}

}  // namespace corvane::testing
