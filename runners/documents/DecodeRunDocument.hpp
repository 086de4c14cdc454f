// The run document every family's decode run writes, its fields under the same keys and in the
// same form: what ran (runner, revision, outcome, environment, artifact root), the handle, the
// prompt and generated ids and the request's new-token count, the final logits' digest, the
// passes' time, the peak against the budget and where it came from, the final telemetry, the
// thermal trail, the configuration and the pin plan; with the form a family writes the ids and the
// handle in, and the coders a family's document calls for them. A family's document derives from
// it (directly, or through PhasedRunDocument), adds its own fields, and writes and reads them
// beside these.
#pragma once

#include <cstdint>
#include <functional>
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

// How a family's document writes the ids and the handle.
struct DecodeRunDocumentForm {
    const char* promptTokenIDsKey = "promptTokenIDs";
    const char* generatedTokenIDsKey = "generatedTokenIDs";
    // The handle as {"rawValue": "<uuid>"} rather than as the uuid's text.
    bool handleAsRawValue = false;
};

struct DecodeRunDocument {
    std::string runner;
    std::string revision;
    std::string outcome;
    EnvironmentReport environment;
    std::string artifactRoot;
    // The run handle's uuid text.
    std::string handle;
    std::vector<std::int64_t> promptTokenIDs;
    std::int64_t requestedNewTokens = 0;
    std::vector<std::int64_t> generatedTokenIDs;
    std::optional<std::string> logitsSHA256;
    double wallSeconds = 0;
    std::optional<double> prefillSeconds;
    double decodeSeconds = 0;
    std::vector<double> passSeconds;
    std::optional<double> tokensPerSecond;
    std::uint64_t declaredBudgetBytes = 0;
    std::uint64_t peakFootprintBytes = 0;
    // Where the peak came from ("VmHWM" or "sampled"); absent in documents written before the peak
    // named its source.
    std::optional<std::string> peakFootprintSource;
    // The largest footprint sample beside the peak, where the family records it.
    std::optional<std::uint64_t> sampledPeakFootprintBytes;
    // Why the kernel's high-water mark was not the peak, where it was not.
    std::optional<std::string> peakFootprintNote;
    bool budgetRespected = false;
    RunTelemetry telemetry;
    std::vector<ThermalTransition> thermalTrail;
    std::map<std::string, std::string> configuration;
    std::optional<PinPlan> pinPlan;

    bool operator==(const DecodeRunDocument&) const = default;
};

// Writes the document's fields into `json` (an object) in `form`, absent optionals left out;
// throws JSONEncodingError naming the first non-finite number among them.
void encodeDecodeRunDocument(const DecodeRunDocument& document, nlohmann::json& json,
                             const DecodeRunDocumentForm& form = {});
// Reads them back in `form`: required keys must be present, optional keys may be missing; throws
// StrictReadError.
void decodeDecodeRunDocument(const StrictReader& reader, DecodeRunDocument& document,
                             const DecodeRunDocumentForm& form = {});
// The final logits' digest: the SHA-256 of the logits packed as little-endian float32, as
// lowercase hex.
std::string decodeRunLogitsSHA256(const std::vector<float>& logits);
// Throws JSONEncodingError when any number of a whole document, nested coders' values included,
// is not finite.
void requireFiniteRunDocument(const nlohmann::json& json);
// A whole document's bytes (pretty-printed, keys sorted), or absent when `encode` finds a number
// that is not finite.
std::optional<std::vector<std::uint8_t>> decodeRunDocumentBytes(const std::function<nlohmann::json()>& encode);

}  // namespace corvane
