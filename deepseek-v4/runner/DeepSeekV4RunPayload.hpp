// The run document of a finished or cancelled V4 run, "deepseek-v4-decode-run.json": what ran
// (publication, source, prompt, knobs, plans), what it produced (tokens, last logits' digest),
// how long each pass took with its phase split, the bytes and the peak against the budget, and
// the teardown. Written pretty-printed with sorted keys, "/" as "\/" and dates as seconds since the
// reference date; a document holding a NaN or an infinity is not written at all.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deepseek-v4/runner/DeepSeekV4ProductMemoryPlan.hpp"
#include "deepseek-v4/runner/DeepSeekV4RunEngine.hpp"
#include "experts/accounting/DeepSeekV4PhaseMetrics.hpp"
#include "experts/pinned/DeepSeekV4PinnedTierMetrics.hpp"
#include "platform/json/StrictReader.hpp"
#include "runs/contract/RunRecords.hpp"
#include "runs/contract/RunTelemetry.hpp"
#include "runs/memory/PinPlan.hpp"
#include "storage/environment/EnvironmentReport.hpp"

namespace corvane {

inline constexpr const char* deepSeekV4RunDocumentFilename = "deepseek-v4-decode-run.json";

struct DeepSeekV4RunPayload {
    std::string runner = "deepseek-v4-decode";
    std::string handle;
    std::string revision;
    std::string outcome;
    EnvironmentReport environment;
    std::string artifactRoot;
    std::string publicationRepository;
    std::string publicationRevision;
    std::string sourceRepository;
    std::string sourceRevision;
    std::vector<std::int64_t> promptTokenIDs;
    std::int64_t requestedNewTokens = 0;
    std::vector<std::int64_t> generatedTokenIDs;
    std::optional<std::string> logitsSHA256;
    double wallSeconds = 0;
    std::optional<double> prefillSeconds;
    double decodeSeconds = 0;
    std::int64_t decodeTokensCompleted = 0;
    std::vector<double> passSeconds;
    std::optional<DeepSeekV4PhaseMetrics> prefillPhaseMetrics;
    std::vector<DeepSeekV4PhaseMetrics> decodePhaseMetrics;
    std::optional<std::uint64_t> prefillPinnedServedBytes;
    std::vector<std::uint64_t> decodePinnedServedBytes;
    std::optional<double> tokensPerSecond;
    bool byteAccountingReported = false;
    std::uint64_t declaredBudgetBytes = 0;
    std::uint64_t peakFootprintBytes = 0;
    // Where the peak came from ("VmHWM" or "sampled"), the largest sample, and why the kernel's mark
    // was not used where it was not; absent in documents written before the peak named its source.
    std::optional<std::string> peakFootprintSource;
    std::optional<std::uint64_t> sampledPeakFootprintBytes;
    std::optional<std::string> peakFootprintNote;
    bool budgetRespected = false;
    RunTelemetry telemetry;
    std::vector<ThermalTransition> thermalTrail;
    std::map<std::string, std::string> configuration;
    std::optional<DeepSeekV4ProductMemoryPlan> productMemoryPlan;
    std::optional<PinPlan> pinPlan;
    std::optional<DeepSeekV4PinnedTierMetrics> pinnedTier;
    DeepSeekV4TeardownRecord teardown;

    bool operator==(const DeepSeekV4RunPayload&) const = default;
};

// Throws JSONEncodingError naming the first non-finite number.
nlohmann::json encodeDeepSeekV4RunPayload(const DeepSeekV4RunPayload& payload);
// The document's bytes, or absent when a number in it is not finite.
std::optional<std::vector<std::uint8_t>> deepSeekV4RunDocumentBytes(const DeepSeekV4RunPayload& payload);
// Required keys must be present, optional keys may be missing; throws StrictReadError.
DeepSeekV4RunPayload decodeDeepSeekV4RunPayload(const StrictReader& reader);

// The SHA-256 of the logits packed as little-endian float32, as lowercase hex.
std::string deepSeekV4LogitsSHA256(const std::vector<float>& logits);

}  // namespace corvane
