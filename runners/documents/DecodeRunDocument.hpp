// The fields every DeepSeek family's decode run document carries (what ran, what it produced, the
// passes' time and phase split, the peak against the budget, telemetry, configuration and pin
// plan), with the coders a family's document calls for them. A family's document derives from it,
// adds its own fields, and writes and reads them beside these under the same keys.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "experts/accounting/DeepSeekV4PhaseMetrics.hpp"
#include "platform/json/StrictReader.hpp"
#include "runs/contract/RunRecords.hpp"
#include "runs/contract/RunTelemetry.hpp"
#include "runs/memory/PinPlan.hpp"
#include "storage/environment/EnvironmentReport.hpp"

namespace corvane {

struct DecodeRunDocument {
    std::string runner;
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
    std::optional<double> tokensPerSecond;
    bool byteAccountingReported = false;
    std::uint64_t declaredBudgetBytes = 0;
    std::uint64_t peakFootprintBytes = 0;
    // Where the peak came from ("VmHWM" or "sampled"), and why the kernel's mark was not used where
    // it was not; absent in documents written before the peak named its source.
    std::optional<std::string> peakFootprintSource;
    std::optional<std::string> peakFootprintNote;
    bool budgetRespected = false;
    RunTelemetry telemetry;
    std::vector<ThermalTransition> thermalTrail;
    std::map<std::string, std::string> configuration;
    std::optional<PinPlan> pinPlan;

    // The pass figures the document derives from the pass seconds and generated ids: the prefill's
    // seconds, the decode seconds added in order, decode tokens, and tokens per second when two or
    // more ids took a positive decode time.
    void derivePassFigures();

    bool operator==(const DecodeRunDocument&) const = default;
};

// Writes the shared fields into `json` (an object); throws JSONEncodingError naming the first
// non-finite number among them.
void encodeDecodeRunDocument(const DecodeRunDocument& document, nlohmann::json& json);
// Reads the shared fields: required keys must be present, optional keys may be missing; throws
// StrictReadError.
void decodeDecodeRunDocument(const StrictReader& reader, DecodeRunDocument& document);
// Throws JSONEncodingError when any number of a whole document, nested coders' values included,
// is not finite.
void requireFiniteRunDocument(const nlohmann::json& json);
// A whole document's bytes (pretty-printed, keys sorted), or absent when `encode` finds a number
// that is not finite.
std::optional<std::vector<std::uint8_t>> decodeRunDocumentBytes(const std::function<nlohmann::json()>& encode);

// The SHA-256 of the logits packed as little-endian float32, as lowercase hex.
std::string decodeRunLogitsSHA256(const std::vector<float>& logits);

}  // namespace corvane
