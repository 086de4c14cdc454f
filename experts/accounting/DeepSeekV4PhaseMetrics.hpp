// The value form of the DeepSeek V4 phase accounting: a snapshot of every bracket or the
// difference of two snapshots for one pass, with its derived sums, consistency rule, JSON form,
// run phase terms and log lines.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "experts/accounting/DeepSeekV4EvalCensus.hpp"
#include "platform/json/StrictReader.hpp"
#include "runs/contract/RunPhaseSummary.hpp"

namespace corvane {

struct DeepSeekV4PhaseMetrics {
    std::int64_t deterministicReadCount = 0;
    std::int64_t tileDigestCount = 0;
    std::int64_t tileDigestSkippedUnderAuthorityCount = 0;
    std::int64_t pinnedServedCount = 0;
    std::int64_t expertGatherCallCount = 0;
    std::int64_t expertAcquireCount = 0;
    std::int64_t outputHeadWindowCount = 0;
    std::int64_t engramPageReadCount = 0;
    std::int64_t reclaimCount = 0;
    std::int64_t expertBackendLifecycleCount = 0;
    std::int64_t layerArtifactSetupCount = 0;
    std::int64_t tileAdoptionCount = 0;
    std::int64_t packedFinitenessMemoHitCount = 0;
    std::int64_t activationScaleSyncCount = 0;
    std::int64_t finitenessSweepCount = 0;
    std::int64_t routingSelectCount = 0;
    std::int64_t sparseAttentionCount = 0;
    std::int64_t lightningIndexerCount = 0;
    std::int64_t gpuWaitCount = 0;
    std::int64_t gpuSubmitCount = 0;
    std::optional<double> passSeconds;
    double deterministicReadSeconds = 0;
    double tileDigestSeconds = 0;
    double expertPhaseSeconds = 0;
    double engramPageReadSeconds = 0;
    double outputHeadReadSeconds = 0;
    double outputHeadComputeSeconds = 0;
    double reclaimSeconds = 0;
    double expertBackendLifecycleSeconds = 0;
    double layerArtifactSetupSeconds = 0;
    double tileAdoptionSeconds = 0;
    double activationScaleSyncSeconds = 0;
    double finitenessSweepSeconds = 0;
    double routingSelectSeconds = 0;
    double sparseAttentionSeconds = 0;
    double lightningIndexerSeconds = 0;
    double gpuWaitSeconds = 0;
    double gpuSubmitSeconds = 0;
    double expertIOWaitSeconds = 0;
    double expertGatherComputeSeconds = 0;
    double expertRouteSeconds = 0;
    double expertPrefetchSeconds = 0;
    double expertStackCopySeconds = 0;
    double expertStackAllocationSeconds = 0;
    double expertOperandBuildSeconds = 0;
    double expertActivationRoundSeconds = 0;
    double expertExpressionSeconds = 0;
    std::int64_t expertRouteCount = 0;
    std::int64_t expertPrefetchCount = 0;
    std::int64_t expertStackCopyCount = 0;
    std::int64_t expertStackAllocationCount = 0;
    std::int64_t expertStackFreshAllocationCount = 0;
    std::int64_t expertOperandBuildCount = 0;
    std::int64_t expertOperandAdoptedCount = 0;
    std::int64_t expertActivationRoundCount = 0;
    std::int64_t expertExpressionCount = 0;
    std::int64_t expertTileCollisionCount = 0;
    std::int64_t expertRoutedSetCount = 0;
    double scaleExpansionSeconds = 0;
    std::int64_t scaleExpansionCount = 0;
    bool timingAccountingOverflowed = false;
    bool eventAccountingOverflowed = false;
    std::optional<DeepSeekV4EvalCensus> evalCensus;

    // One numeric stored field: its JSON key and where it lives. Exactly one pointer is set.
    struct Field {
        std::string_view key;
        std::int64_t DeepSeekV4PhaseMetrics::*count = nullptr;
        double DeepSeekV4PhaseMetrics::*seconds = nullptr;
    };
    // The 59 count and seconds fields in stored order (passSeconds, the flags and the census are
    // not among them).
    static const std::array<Field, 59>& numericFields();

    // Derived values.
    double attributedSeconds() const;
    std::optional<double> unattributedSeconds() const;
    double expertGatherHostSeconds() const;
    double expertUnattributedSeconds() const;
    double storageWaitSeconds() const;
    double residualBracketSeconds() const;
    double hostSyncSeconds() const;
    double blockingGPUWaitSeconds() const;

    // False with a timing overflow, a negative or NaN seconds field, expert sub-phases that
    // exceed the expert phase, or attributed time beyond the stated pass.
    bool isConsistent() const;
    // This later snapshot minus an earlier one: absent when either side overflowed, some field
    // decreased (or is NaN) or the censuses cannot be subtracted. An inconsistent difference is
    // returned all the same; isConsistent() tells the caller to mark it.
    std::optional<DeepSeekV4PhaseMetrics> subtracting(const DeepSeekV4PhaseMetrics& earlier) const;
    DeepSeekV4PhaseMetrics withPassSeconds(double seconds) const;
    std::vector<RunPhaseTerm> runPhaseTerms() const;
    std::optional<RunPhaseSummary> runPhaseSummary(RunPassKind passKind, std::optional<std::int64_t> passIndex) const;
    std::string phaseLine() const;
    std::optional<std::string> gatherLine() const;
    std::optional<std::string> censusLine() const;
    std::optional<double> passShare(double seconds) const;

    bool operator==(const DeepSeekV4PhaseMetrics&) const = default;
};

// The 63 stored keys in order followed by the eight derived ones; throws JSONEncodingError for a
// seconds value that is not finite.
void to_json(nlohmann::ordered_json& json, const DeepSeekV4PhaseMetrics& metrics);
void to_json(nlohmann::json& json, const DeepSeekV4PhaseMetrics& metrics);
// Fourteen keys are required; the other stored keys read as zero, false or absent.
DeepSeekV4PhaseMetrics decodeDeepSeekV4PhaseMetrics(const StrictReader& reader);
void from_json(const nlohmann::json& json, DeepSeekV4PhaseMetrics& metrics);

}  // namespace corvane
