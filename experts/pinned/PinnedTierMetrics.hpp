// The account of a K3 run's pinned-layer cache: what it holds, loaded, served and freed, with the
// balance checks and the one-line summary the K3 scenario prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"

namespace corvane {

struct PinnedTierMetrics {
    std::int64_t pinnedLayerCount = 0;
    std::vector<std::int64_t> pinnedLayers;  // ascending
    std::uint64_t budgetBytes = 0;
    std::uint64_t residentBytes = 0;
    std::uint64_t freedBytes = 0;
    std::uint64_t bytesLoaded = 0;
    std::uint64_t bytesServed = 0;
    std::uint64_t bytesChargedAsRead = 0;
    std::int64_t hitCount = 0;
    std::int64_t missedTensorCount = 0;
    std::int64_t filledLayerCount = 0;
    std::int64_t servedLayerCount = 0;
    bool accountingOverflowed = false;

    static PinnedTierMetrics empty() { return {}; }

    // served + charged as read, saturating: every byte handed out became an array (a copy in its
    // stored dtype).
    std::uint64_t bytesWidened() const;
    // No overflow; resident + freed == loaded; loaded >= charged as read; nothing served from an
    // empty cache.
    bool isAccountingBalanced() const;
    // "[pins] none", or "[pins] <n> layers, <resident> B resident of <budget> B budget, <loaded> B
    // loaded / <served> B served, <hits> hits over <filled> filled + <served passes> served passes".
    std::string summaryLine() const;

    bool operator==(const PinnedTierMetrics&) const = default;
};

// The stored fields in order, then "bytesWidened" and "isAccountingBalanced".
void to_json(nlohmann::ordered_json& json, const PinnedTierMetrics& metrics);
void to_json(nlohmann::json& json, const PinnedTierMetrics& metrics);
// Every stored field is required except "accountingOverflowed" (absent: false); the derived keys
// are ignored. Throws StrictReadError.
PinnedTierMetrics decodePinnedTierMetrics(const StrictReader& reader);
void from_json(const nlohmann::json& json, PinnedTierMetrics& metrics);

}  // namespace corvane
