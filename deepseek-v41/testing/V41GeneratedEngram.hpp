// The Engram hash geometry a generated tiny V4.1 artifact was made with, read back from its
// generator.json: the small constants and the class of every token id. Tests and tools hash over
// these; production code only knows the published constants.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "deepseek-v41/engram/DeepSeekV41EngramConstants.hpp"
#include "deepseek-v41/engram/DeepSeekV41EngramIndexSource.hpp"

namespace corvane {

struct DeepSeekV41Config;

namespace v41testing {

struct V41GeneratedEngram {
    DeepSeekV41EngramConstants constants;
    std::shared_ptr<const std::vector<std::int32_t>> classes;  // one class per token id
    std::int64_t classCount = 0;
};

// Reads "generator.json" of a generated folder. Throws std::runtime_error naming what is missing or
// inconsistent (no Engram record, classes outside 0..<classCount).
V41GeneratedEngram readGeneratedEngram(const std::filesystem::path& folder);

// A fresh index source over the generated geometry, checked against the configuration.
std::unique_ptr<DeepSeekV41PublishedEngramIndexSource> makeIndexSource(const V41GeneratedEngram& engram,
                                                                       const DeepSeekV41Config& config);

}  // namespace v41testing
}  // namespace corvane
