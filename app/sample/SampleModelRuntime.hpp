// The sample model's Kimi K3 runtime: the product's index gate and artifact inspection, a tokenizer
// read from the verified copy's own rank file (the sample's small vocabulary under the K3 chat
// template), and the K3 decode runner at a stated scale, which the product scale refuses for so
// small a model.
#pragma once

#include <cstdint>
#include <filesystem>

#include "run-control/runtimes/ModelRuntime.hpp"

namespace corvane {

// The longest reply a sample turn gives.
inline constexpr std::int64_t sampleModelMaximumNewTokens = 64;

// The runtime of "kimi-k3" over the sample's verified copy, measuring it in `preparationFolder`.
ModelRuntime makeSampleModelRuntime(std::filesystem::path preparationFolder,
                                    std::int64_t maximumNewTokens = sampleModelMaximumNewTokens);

}  // namespace corvane
