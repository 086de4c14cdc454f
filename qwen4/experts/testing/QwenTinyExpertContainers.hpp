// Test and tool support: an expert containers folder written from a plain Qwen checkpoint's
// switch_mlp stacks: one affine, checkpoint-derived tile container per layer and projection with
// per-tile digests, tiles holding the experts in a seeded shuffled order, and its "manifest.json".
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::qwen4testing {

// Returns the manifest written into `folder` (created when missing).
nlohmann::json writeExpertContainers(const std::string& checkpointFolder, const std::string& folder,
                                     std::uint64_t seed);

}  // namespace corvane::qwen4testing
