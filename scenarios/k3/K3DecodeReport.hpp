// What a K3 decode run hands back: the values it gathered, the JSON document ("k3-decode.json")
// with its records (per-layer and thermal samples, the top logits, the translation's counts), the
// headline and the summary lines.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "experts/coded/CodedRunRecord.hpp"
#include "experts/pinned/PinnedTierMetrics.hpp"
#include "experts/readahead/DeterministicReadAheadMetrics.hpp"
#include "kimi-k3/experts/phase/ExpertPhaseMetrics.hpp"
#include "runs/memory/PinPlan.hpp"
#include "scenarios/harness/HarnessScenario.hpp"
#include "scenarios/reference/MacReferenceLogits.hpp"
#include "storage/environment/EnvironmentReport.hpp"

namespace corvane::K3DecodeReport {

struct LayerSample {
    std::int64_t pass = 0;
    std::int64_t layer = 0;
    double seconds = 0;
    std::uint64_t deterministicBytesRead = 0;
    std::uint64_t expertBytesRequested = 0;
    std::uint64_t footprintBytes = 0;
    std::optional<std::uint64_t> availableBytes;
    std::int64_t mlxActiveBytes = 0;
    std::int64_t mlxCacheBytes = 0;
    std::string thermalState;
    std::string prefetch;  // "serial", "staged", "skipped", "pinned" or "missed"
    double prefetchWaitSeconds = 0;
};

struct ThermalSample {
    std::string state;
    double atSeconds = 0;
    std::int64_t pass = 0;
    std::int64_t layer = -1;
};

struct Top {
    std::int64_t id = 0;
    double logit = 0;
};

struct TranslationReport {
    std::int64_t layers = 0;
    std::int64_t denseLayers = 0;
    std::int64_t moeLayers = 0;
    std::int64_t experts = 0;
    std::int64_t symlinks = 0;
    std::int64_t manifestBytes = 0;
};

// Everything the run gathered.
struct Values {
    std::string scenario = "k3-decode";
    std::string revision;
    EnvironmentReport environment;
    std::string artifactDirectory;
    std::string translatedDirectory;
    std::vector<std::int64_t> promptTokenIds;
    std::int64_t greedyTokenId = 0;
    std::vector<std::int64_t> generatedTokenIds;
    std::string logitsFile;
    std::string logitsSHA256;
    std::int64_t nonFiniteLogits = 0;
    std::vector<Top> top8;
    double top1Top2Gap = 0;
    // The loaded reference's greedy id and gap (absent without a reference) and the comparison.
    std::optional<std::int64_t> macGreedyTokenId;
    std::optional<double> macTop1Top2Gap;
    std::optional<MacReferenceLogits::Comparison> macComparison;
    double minimumRelativeRoutingMargin = 0;
    std::vector<std::vector<double>> routerRelativeMargins;
    double wallSeconds = 0;
    std::vector<double> passSeconds;
    std::vector<double> layerSeconds;
    std::vector<double> layerReclaimSeconds;
    std::vector<double> layerAttentionBarrierSeconds;
    std::uint64_t deterministicBytesRead = 0;
    std::uint64_t expertBytesRequested = 0;
    std::int64_t expertReadCount = 0;
    std::int64_t gatherCount = 0;
    std::int64_t expertPoolBudgetBytes = 0;
    std::int64_t mlxPeakBytes = 0;
    DeterministicReadAheadMetrics deterministicReadAhead;
    PinnedTierMetrics pinnedTier;
    std::optional<PinPlan> pinPlan;
    ExpertPhaseMetrics expertPhase;
    std::vector<std::int64_t> readAheadSkippedLayers;
    std::uint64_t declaredBudgetBytes = 0;
    // The larger of the process's peak footprint and the largest layer-sample footprint.
    std::uint64_t peakFootprintBytes = 0;
    // The declared budget covers that peak, and the peak could be read at all.
    bool budgetRespected = false;
    HarnessTelemetry telemetry;
    std::vector<ThermalSample> thermalTrail;
    std::map<std::string, std::string> configuration;
    TranslationReport translation;
    std::vector<LayerSample> layers;
    bool containerCoded = false;
    std::optional<CodedRunRecord> coding;
    // Knobs the lines depend on.
    std::int64_t deterministicReadAheadDepth = 0;
};

// The peak a run reports (the larger of the process's peak footprint and the largest layer-sample
// footprint, the final footprint standing in when no layer completed) and whether the declared
// budget covers it; a peak that could not be read at all (0) is never judged as covered.
struct PeakJudgement {
    std::uint64_t peakFootprintBytes = 0;
    bool budgetRespected = false;
    bool operator==(const PeakJudgement&) const = default;
};
PeakJudgement judgePeak(std::uint64_t processPeakBytes, const std::vector<LayerSample>& samples,
                        std::uint64_t finalFootprintBytes, std::uint64_t declaredBudgetBytes);

// The document's JSON value, before encoding.
nlohmann::json payload(const Values& values);

// The headline: "token N in M min, peak P", the reference note when the greedy ids differ, and
// ", OVER BUDGET" when the declared budget is below the peak (", peak unreadable" when no peak could
// be read).
std::string headline(const Values& values);
std::vector<std::string> lines(const Values& values);

// The result with the encoded document ("k3-decode.json"); non-finite numbers are written as text
// and `log` is told where.
ScenarioResult result(const Values& values, const std::function<void(const std::string&)>& log);

void to_json(nlohmann::json& json, const LayerSample& sample);
void to_json(nlohmann::json& json, const ThermalSample& sample);
void to_json(nlohmann::json& json, const Top& top);
void to_json(nlohmann::json& json, const TranslationReport& report);

}  // namespace corvane::K3DecodeReport
