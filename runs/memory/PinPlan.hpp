// A pin plan: what stays resident for a whole run under a declared budget, what streams every
// token, and the byte accounting that proves it adds up. Plans cross from the application to a
// runner and are stored as JSON, so validatePinPlan re-derives every identity rather than trust one.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"
#include "runs/memory/PinDecision.hpp"
#include "runs/memory/ReadAheadPairSchedule.hpp"
#include "runs/memory/WorkingSetFloor.hpp"

namespace corvane {

struct PinPlan {
    std::uint64_t budgetBytes = 0;
    WorkingSetFloor floor;
    std::optional<std::string> layerTableSHA256;
    std::optional<std::int64_t> layerCount;
    std::optional<std::int64_t> readAheadDepth;
    std::optional<std::int64_t> requestedMaximumNewTokens;
    std::optional<std::uint64_t> projectedFirstPassPinnedLayerFillBytes;
    std::optional<std::uint64_t> projectedPinnedLayerBytesServedAtTokenLimit;
    std::vector<PinDecision> pinnedLayers;
    std::optional<PinDecision> pinnedGlobals;
    std::optional<PinDecision> expertHotSet;
    std::optional<std::vector<PinDecision>> residentExperts;
    std::uint64_t pinnedBytes = 0;
    std::uint64_t expertHotSetBytes = 0;
    std::uint64_t unusedBudgetBytes = 0;
    std::optional<std::uint64_t> nextPinBudgetBytes;
    std::optional<PinUnit> nextPinUnit;
    std::uint64_t readAheadReserveBytes = 0;
    std::int64_t projectedStagedLayerCount = 0;
    std::int64_t projectedInlineLayerCount = 0;
    std::int64_t projectedRefusedPairCount = 0;
    std::vector<ReadAheadPairSchedule::Decision> refusedPairs;
    std::uint64_t projectedBytesPerTokenSaved = 0;
    std::uint64_t projectedBytesPerTokenRead = 0;
    std::uint64_t pinnedBytesPerToken = 0;
    std::uint64_t stagedBytesPerToken = 0;
    std::uint64_t inlineBytesPerToken = 0;
    std::uint64_t projectedPeakBytes = 0;
    std::optional<double> projectedTokenSeconds;
    std::optional<std::string> calibrationLabel;
    std::optional<double> baselineTokenSeconds;

    // The floor's total, saturating.
    std::uint64_t floorTotalBytes() const;
    // floor total (saturating) + pinned + expert tier + unused == budget, false on overflow.
    bool residencyBucketsBalance() const;
    // pinned + staged + inline == read + saved and pinned == saved, false on overflow.
    bool perTokenBucketsBalance() const;
    // staged + inline layers, saturating at the signed limits.
    std::int64_t streamedLayerCount() const;
    // Pinned layer indices merged into closed runs, in list order.
    std::vector<std::pair<std::int64_t, std::int64_t>> pinnedLayerRanges() const;
    // The pinned layers' indices, and whether the pinned globals are the output head: what a runner
    // hands its pinned tier.
    std::set<std::int64_t> pinnedLayerIndices() const;
    bool pinsOutputHead() const;

    bool operator==(const PinPlan&) const = default;
};

// None when the plan is sound, otherwise the sentence of the first failing rule.
std::optional<std::string> validatePinPlan(const PinPlan& plan);

// Throws JSONEncodingError for a non-finite number.
void to_json(nlohmann::json& json, const PinPlan& plan);
// Checks only the JSON shape; validatePinPlan checks the plan.
PinPlan decodePinPlan(const StrictReader& reader);
void from_json(const nlohmann::json& json, PinPlan& plan);

}  // namespace corvane
