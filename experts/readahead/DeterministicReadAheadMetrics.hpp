// The run-level account of deterministic read-ahead: layers staged, skipped and missed, where
// every staged byte went (materialised, discarded or still outstanding), and how long the decode
// thread waited against how long the stager read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"

namespace corvane {

struct DeterministicReadAheadMetrics {
    std::int64_t depth = 0;
    std::uint64_t declaredBudgetBytes = 0;
    std::uint64_t reserveBytes = 0;
    std::int64_t stagedLayerCount = 0;
    std::int64_t skippedLayerCount = 0;
    std::int64_t pinnedSkippedLayerCount = 0;
    std::int64_t missedLayerCount = 0;
    std::int64_t missedTensorCount = 0;
    std::int64_t unusedStagedTensorCount = 0;
    std::uint64_t stagedBytes = 0;
    std::uint64_t peakStagedBytes = 0;
    std::uint64_t outstandingStagedBytes = 0;
    std::uint64_t materialisedStagedBytes = 0;
    std::uint64_t discardedStagedBytes = 0;
    bool accountingOverflowed = false;
    double prefetchWaitSeconds = 0;
    double stageReadSeconds = 0;
    double serialReadSeconds = 0;
    std::vector<double> waitSecondsByLayer;
    std::int64_t errorCount = 0;
    std::optional<std::string> firstError;

    static DeterministicReadAheadMetrics empty() { return {}; }

    // 1 - wait / read, floored at 0, when the stager read at all; else 0.
    double overlapEfficiency() const;
    // materialised / staged when anything was staged; else 0.
    double stagedByteUtilisation() const;
    // materialised + discarded + outstanding == staged, with no overflow anywhere.
    bool isAccountingBalanced() const;

    bool operator==(const DeterministicReadAheadMetrics&) const = default;
};

// The stored fields in order, then "overlapEfficiency" and "stagedByteUtilisation"; "firstError"
// only when present. Throws JSONEncodingError for a non-finite number.
void to_json(nlohmann::ordered_json& json, const DeterministicReadAheadMetrics& metrics);
void to_json(nlohmann::json& json, const DeterministicReadAheadMetrics& metrics);
// Every stored field is required except "accountingOverflowed" (absent: false) and "firstError";
// the derived keys are ignored. Throws StrictReadError.
DeterministicReadAheadMetrics decodeDeterministicReadAheadMetrics(const StrictReader& reader);
void from_json(const nlohmann::json& json, DeterministicReadAheadMetrics& metrics);

}  // namespace corvane
