// The payloads of a run's events besides telemetry and phase summaries: the run's handle, its
// acceptance, phase changes with their progress, one event per token, and the summary carried by
// the last event with its thermal trail and optional logits digest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/ModelID.hpp"
#include "platform/json/DateText.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/text/HexDigits.hpp"
#include "platform/text/Uuid.hpp"
#include "runs/common/RecordCoding.hpp"
#include "runs/contract/RunTelemetry.hpp"
#include "runs/contract/RunnerCapabilities.hpp"
#include "runs/memory/PinPlan.hpp"

namespace corvane {

// Wraps the Uuid in a type of its own so that a handle can't be mixed up with another Uuid.
// Equality and order are those of the Uuid, and the JSON form is an object with the key rawValue,
// not a bare string.
struct RunHandleID {
    Uuid rawValue;

    static RunHandleID random() { return {Uuid::random()}; }
    bool operator==(const RunHandleID&) const = default;
    auto operator<=>(const RunHandleID&) const = default;
};

// The field order matters: from_json fills pass and then of by position. Nothing here checks that
// pass stays within of.
struct RunPromptPassProgress {
    std::int64_t pass = 0;
    std::int64_t of = 0;
    bool operator==(const RunPromptPassProgress&) const = default;
};

// The same shape as RunPromptPassProgress but a separate type, with the JSON key token in place of
// pass, so the two can't be exchanged by mistake.
struct RunReplayProgress {
    std::int64_t token = 0;
    std::int64_t of = 0;
    bool operator==(const RunReplayProgress&) const = default;
};

// The optional parts are independent of each other: the type itself ties neither replay nor
// promptPass to a generationStage.
struct RunPhase {
    std::string name;
    std::optional<RunGenerationStage> generationStage;
    std::optional<double> fraction;
    std::string detail;
    std::optional<RunReplayProgress> replay;
    std::optional<RunPromptPassProgress> promptPass;
    bool operator==(const RunPhase&) const = default;
};

struct TokenEvent {
    std::int64_t index = 0;
    std::int64_t tokenID = 0;
    std::optional<std::string> text;
    double secondsSincePreviousToken = 0;
    bool isPrefillToken = false;
    std::optional<double> top1Top2Gap;

    // Lists keyed by identity key a token by its index.
    std::int64_t id() const { return index; }
    // Compares the doubles too, so an event holding a NaN is unequal even to itself.
    bool operator==(const TokenEvent&) const = default;
};

struct RunAcceptance {
    RunHandleID handle;
    ModelID model;
    std::uint64_t declaredBudgetBytes = 0;
    // Absent is distinct from a plan that is present, and equality tells the two apart.
    std::optional<PinPlan> pinPlan;
    RunKnobs effectiveKnobs;
    std::string artifactRoot;
    SystemTime startedAt;
    bool operator==(const RunAcceptance&) const = default;
};

// The fields are filled by position in decodeThermalTransition, so a new or moved field has to be
// matched there.
struct ThermalTransition {
    ThermalStateName state = ThermalStateName::unknown;
    double atSeconds = 0;
    std::string phase;
    bool operator==(const ThermalTransition&) const = default;
};

// A default value is not well formed, because its hex is empty; fill hex before relying on
// isWellFormed.
struct RunLogitsDigest {
    enum class Algorithm { sha256 };
    static std::optional<Algorithm> algorithmFromRawValue(std::string_view text);

    Algorithm algorithm = Algorithm::sha256;
    std::int64_t tokenIndex = 0;
    std::string hex;

    // A non-negative index and 64 lowercase hex digits.
    bool isWellFormed() const;
    bool operator==(const RunLogitsDigest&) const = default;
};

struct RunSummary {
    RunHandleID handle;
    ModelID model;
    std::vector<std::int64_t> tokenIDs;
    // Absent and empty text differ: an empty string is written to the JSON, an absent one leaves
    // no key.
    std::optional<std::string> text;
    double wallSeconds = 0;
    std::optional<double> tokensPerSecond;
    RunTelemetry finalTelemetry;
    std::uint64_t peakFootprintBytes = 0;
    // Starts as false, so a summary claims a respected budget only once that has been set.
    bool budgetRespected = false;
    std::vector<ThermalTransition> thermalTrail;
    std::optional<RunLogitsDigest> logitsDigest;
    // Raw bytes, carried without being parsed; the filename below is a separate optional and can
    // be absent on its own.
    std::optional<std::vector<std::uint8_t>> resultJSON;
    std::optional<std::string> resultJSONFilename;
    std::string headline;
    std::vector<std::string> lines;
    std::string gitRevision;
    bool operator==(const RunSummary&) const = default;
};

void to_json(nlohmann::json& json, const RunHandleID& handle);
void from_json(const nlohmann::json& json, RunHandleID& handle);
// Takes a reader so that decodeRunSummary can pass on its handle member directly; from_json wraps
// the same function.
RunHandleID decodeRunHandleID(const StrictReader& reader);
void to_json(nlohmann::json& json, const RunPromptPassProgress& value);
void from_json(const nlohmann::json& json, RunPromptPassProgress& value);
void to_json(nlohmann::json& json, const RunReplayProgress& value);
void from_json(const nlohmann::json& json, RunReplayProgress& value);
nlohmann::json encodeThermalTransition(const ThermalTransition& value);
ThermalTransition decodeThermalTransition(const StrictReader& reader);
nlohmann::json encodeRunLogitsDigest(const RunLogitsDigest& value);
RunLogitsDigest decodeRunLogitsDigest(const StrictReader& reader);
// Dates in the coding's form, resultJSON as Base64; non-finite numbers refused.
nlohmann::json encodeRunSummary(const RunSummary& value, const RecordCoding& coding = {});
// Pass the coding that was used for encoding, or the dates are read in another form than they were
// written in.
RunSummary decodeRunSummary(const StrictReader& reader, const RecordCoding& coding = {});

}  // namespace corvane
