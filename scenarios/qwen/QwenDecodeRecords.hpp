// The records of a Qwen decode run: one per pass (time, bytes requested, footprint, MLX memory,
// key/value cache, pool occupancy and, when asked, the logit margin), the memory growth per token
// over a prompt run's measured passes, the prompt run, and the document ("qwen-decode.json").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runners/telemetry/HarnessTelemetry.hpp"
#include "storage/environment/EnvironmentReport.hpp"
#include "storage/pipeline/ReadPipelineCounters.hpp"

namespace corvane::QwenDecodeRecords {

struct StepRecord {
    std::int64_t index = 0;
    std::int64_t tokenId = 0;
    std::int64_t inputTokens = 0;
    double seconds = 0;
    std::uint64_t bytesRequested = 0;
    std::uint64_t footprintBytes = 0;
    std::optional<std::uint64_t> availableBytes;
    std::string thermalState;
    std::int64_t kvCacheBytes = 0;
    std::int64_t mlxActiveBytes = 0;
    std::int64_t mlxCacheBytes = 0;
    std::int64_t mlxPeakBytes = 0;
    std::int64_t poolInUseBytes = 0;
    std::optional<double> logitMarginULPs;
    std::optional<std::int64_t> top1Id;
    std::optional<std::int64_t> top2Id;
};

struct Growth {
    std::int64_t tokens = 0;
    double footprintPerToken = 0;
    double kvPerToken = 0;
    double mlxActivePerToken = 0;
    double mlxCachePerToken = 0;
    double poolPerToken = 0;
    double unexplainedPerToken = 0;
    std::int64_t kvFirst = 0;
    std::int64_t kvLast = 0;
    std::int64_t mlxCacheFirst = 0;
    std::int64_t mlxCacheLast = 0;
    std::int64_t mlxActiveFirst = 0;
    std::int64_t mlxActiveLast = 0;
    bool operator==(const Growth&) const = default;
};

struct PromptRun {
    std::string prompt;
    std::string kind;
    std::string text;
    std::int64_t repetition = 0;
    std::int64_t tokens = 0;
    std::optional<std::int64_t> firstTokenId;
    std::optional<std::int64_t> expectedFirstTokenId;
    std::vector<std::int64_t> tokenIds;
    double tokensPerSecond = 0;
    double medianStepSeconds = 0;
    double wallSeconds = 0;
    std::uint64_t bytesPerToken = 0;
    std::uint64_t totalBytesRequested = 0;
    std::int64_t expertReads = 0;
    double acquireWaitSeconds = 0;
    ReadPipelineCounters reads;  // the backend's read pipeline over the run
    std::int64_t errors = 0;
    HarnessTelemetry peak;
    Growth growth;
    std::vector<StepRecord> steps;
};

struct Payload {
    std::string scenario = "qwen-decode";
    std::string revision;
    EnvironmentReport environment;
    std::string modelDirectory;
    std::string containerDirectory;
    std::uint64_t declaredBudgetBytes = 0;
    std::int64_t residentNonExpertBytes = 0;
    std::int64_t tokensPerRun = 0;
    std::map<std::string, std::string> configuration;
    std::vector<PromptRun> runs;
};

// Growth per token between the first and the last measured pass (all records but pass 0); all
// zeros with fewer than two measured passes.
Growth measureGrowth(const std::vector<StepRecord>& steps);

// The middle value of the sorted list, the mean of the two middle ones for an even count, 0 for none.
double medianSeconds(std::vector<double> seconds);

// The top two logits (lowest index first among equals) and their gap in bfloat16 units in the last
// place of the largest; absent with fewer than two values.
struct LogitMargin {
    std::int64_t top1 = 0;
    std::int64_t top2 = 0;
    double top1Value = 0;
    double top2Value = 0;
    double marginULPs = 0;
};
std::optional<LogitMargin> logitMargin(const std::vector<float>& logits);

void to_json(nlohmann::json& json, const StepRecord& record);
void to_json(nlohmann::json& json, const Growth& growth);
void to_json(nlohmann::json& json, const PromptRun& run);
void to_json(nlohmann::json& json, const Payload& payload);

}  // namespace corvane::QwenDecodeRecords
