// The fields every family's decode run document carries under the same keys and in the same form:
// what ran (runner, revision, outcome, environment, artifact root), the request's new-token count,
// the final logits' digest, the passes' time, the peak against the budget, the final telemetry, the
// thermal trail, the configuration and the pin plan. A family's document derives from it (directly,
// or through the DeepSeek families' DecodeRunDocument) and writes its own keys beside these.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"
#include "runs/contract/RunRecords.hpp"
#include "runs/contract/RunTelemetry.hpp"
#include "runs/memory/PinPlan.hpp"
#include "storage/environment/EnvironmentReport.hpp"

namespace corvane {

struct DecodeRunFields {
    std::string runner;
    std::string revision;
    std::string outcome;
    EnvironmentReport environment;
    std::string artifactRoot;
    std::int64_t requestedNewTokens = 0;
    std::optional<std::string> logitsSHA256;
    double wallSeconds = 0;
    std::optional<double> prefillSeconds;
    double decodeSeconds = 0;
    std::vector<double> passSeconds;
    std::optional<double> tokensPerSecond;
    std::uint64_t declaredBudgetBytes = 0;
    std::uint64_t peakFootprintBytes = 0;
    // Why the kernel's high-water mark was not the peak, where it was not.
    std::optional<std::string> peakFootprintNote;
    bool budgetRespected = false;
    RunTelemetry telemetry;
    std::vector<ThermalTransition> thermalTrail;
    std::map<std::string, std::string> configuration;
    std::optional<PinPlan> pinPlan;

    bool operator==(const DecodeRunFields&) const = default;
};

// Writes these fields into `json` (an object), absent optionals left out; throws JSONEncodingError
// naming the first non-finite number among them.
void encodeDecodeRunFields(const DecodeRunFields& fields, nlohmann::json& json);
// The final logits' digest: the SHA-256 of the logits packed as little-endian float32, as
// lowercase hex.
std::string decodeRunLogitsSHA256(const std::vector<float>& logits);

// Reads them back: required keys must be present, optional keys may be missing; throws
// StrictReadError.
void decodeDecodeRunFields(const StrictReader& reader, DecodeRunFields& fields);

}  // namespace corvane
