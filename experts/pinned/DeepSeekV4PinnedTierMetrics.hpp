// The account of a DeepSeek V4 run's pinned weight tier, for the run record and the run summary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

struct DeepSeekV4PinnedTierMetrics {
    std::int64_t pinnedLayerCount = 0;
    std::vector<std::int64_t> pinnedLayers;  // ascending
    bool pinsOutputHead = false;
    std::uint64_t outputHeadResidentBytes = 0;
    std::uint64_t budgetBytes = 0;
    std::uint64_t residentBytes = 0;
    std::uint64_t freedBytes = 0;
    std::uint64_t bytesLoaded = 0;
    std::uint64_t bytesServed = 0;
    std::int64_t servedCount = 0;
    std::int64_t filledTensorCount = 0;
    std::int64_t refusedFillCount = 0;
    bool accountingOverflowed = false;

    static DeepSeekV4PinnedTierMetrics empty() { return {}; }

    // "[v4 pins] none", or "[v4 pins] <n> layers[ + output head], <resident> B resident of <budget> B
    // budget, <loaded> B loaded / <served> B served over <hits> hits, <tensors> tensors held".
    std::string summaryLine() const;

    bool operator==(const DeepSeekV4PinnedTierMetrics&) const = default;
};

// The thirteen fields under their own names, every one required when decoding.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DeepSeekV4PinnedTierMetrics, pinnedLayerCount, pinnedLayers, pinsOutputHead,
                                   outputHeadResidentBytes, budgetBytes, residentBytes, freedBytes, bytesLoaded,
                                   bytesServed, servedCount, filledTensorCount, refusedFillCount, accountingOverflowed)

}  // namespace corvane
