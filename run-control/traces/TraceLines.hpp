// The lines of a run trace: one JSON object per line for the turn's start, the runner's
// acceptance, each pass, token and sample, and the end, with the nested records they carry. Each
// record encodes to exactly its keys (absent values left out, never null); encodeTraceLine gives the
// compact, key-sorted text with "/" escaped, or nothing for a line holding a non-finite number.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/device/Sysctl.hpp"
#include "platform/json/DateText.hpp"
#include "platform/text/Uuid.hpp"
#include "runs/contract/RunContract.hpp"

namespace corvane {

// The format number a start line carries; readers refuse traces of a later format.
inline constexpr std::int64_t runTraceFormat = 2;

// The position a phase announces in its detail ("block 3/61"): the block's index and the count.
struct TraceBlock {
    std::int64_t index = 0;
    std::int64_t count = 0;
    bool operator==(const TraceBlock&) const = default;
};

// SHA-256 of the ids' decimal texts joined by ",", as 64 lower-case hex digits.
std::string tokenIDsDigest(const std::vector<std::int64_t>& ids);

// Exactly two space-separated words, "block" and "<index>/<count>" (decimal); anything else none.
std::optional<TraceBlock> traceBlock(std::string_view detail);

struct PolicyLine {
    bool boundsLiveOperands = false;
    std::uint64_t budgetOvershootAllowanceBytes = 0;
    std::int64_t envelopePassTokens = 0;
    std::int64_t expertPoolSlots = 0;
    std::uint64_t floorBytes = 0;
    std::int64_t floorNewTokens = 0;
    std::int64_t floorPromptTokens = 0;
    std::int64_t headWindowRows = 0;
    bool isExperimental = false;
    std::optional<std::int64_t> maximumPassTokens;
    std::string name;
    std::uint64_t pinnedTransientBytesPerBlock = 0;  // written only when not 0
    std::uint64_t pinnedTransientExecutionBytes = 0;
    std::uint64_t transientExecutionBytes = 0;
    bool operator==(const PolicyLine&) const = default;
};

struct PinPlanLine {
    std::uint64_t budgetBytes = 0;
    std::uint64_t pinnedBytes = 0;
    std::int64_t pinnedLayerCount = 0;
    bool pinsOutputHead = false;
    std::uint64_t workingFloorBytes = 0;

    static PinPlanLine from(const PinPlan& plan);
    bool operator==(const PinPlanLine&) const = default;
};

struct DeviceLine {
    std::optional<std::string> model;
    std::optional<std::string> osBuild;
    std::string osName;
    std::string osVersion;
    std::uint64_t physicalMemoryBytes = 0;

    // "Linux", the kernel release's x.y.z, the kernel's version text as the build, the DMI product
    // name as the model (absent where the firmware gives none, as in most virtual machines).
    static DeviceLine current(const SysctlSource& source = systemSysctlSource());
    bool operator==(const DeviceLine&) const = default;
};

struct BuildLine {
    std::optional<std::string> build;
    std::string gitRevision;
    std::optional<std::string> version;

    // From the build configuration: its version and git revision; this build carries no separate
    // build number, so "build" is absent.
    static BuildLine current();
    bool operator==(const BuildLine&) const = default;
};

struct PublicationLine {
    std::string repository;
    std::string revision;
    bool operator==(const PublicationLine&) const = default;
};

struct ThermalLine {
    double atSeconds = 0;
    std::string phase;
    ThermalStateName state = ThermalStateName::unknown;

    static ThermalLine from(const ThermalTransition& transition);
    bool operator==(const ThermalLine&) const = default;
};

struct RunTraceStart {
    SystemTime at;
    std::optional<std::uint64_t> availableBytes;
    BuildLine build;
    bool containsTokenIDs = false;
    Uuid conversation;
    std::uint64_t declaredBudgetBytes = 0;
    DeviceLine device;
    std::optional<std::uint64_t> deviceCeilingBytes;
    std::uint64_t footprintBytes = 0;
    std::int64_t format = runTraceFormat;
    std::string gitRevision;
    std::int64_t maximumNewTokens = 0;
    std::string model;
    std::optional<PinPlanLine> pinPlan;
    std::optional<PolicyLine> policy;
    std::optional<std::int64_t> promptTokenCount;
    std::optional<std::vector<std::int64_t>> promptTokenIDs;
    std::optional<std::string> promptTokenIDsSHA256;
    std::optional<PublicationLine> publication;
    std::uint64_t residentBytes = 0;
    std::string scale = "product";
    std::optional<std::uint64_t> statedBudgetBytes;

    // A prompt of token ids sets the count and digest, and the ids themselves only when the trace
    // records raw ids; a text prompt clears all three.
    void setPrompt(const Prompt& prompt, bool recordsTokenIDs);
    // "stated(<budget>,<position limit>)".
    static std::string statedScale(std::uint64_t budgetBytes, std::int64_t positionLimit);
    bool operator==(const RunTraceStart&) const = default;
};

struct RunTraceAccepted {
    std::uint64_t declaredBudgetBytes = 0;
    double elapsed = 0;
    RunKnobs knobs;
    bool operator==(const RunTraceAccepted&) const = default;
};

struct RunTracePass {
    std::optional<std::map<std::string, double>> beside;
    std::optional<std::int64_t> index;
    bool prefill = false;
    double seconds = 0;
    std::map<std::string, double> terms;

    // Inside terms summed by name under "terms", outside ones under "beside" (absent when none).
    static RunTracePass from(const RunPhaseSummary& summary);
    bool operator==(const RunTracePass&) const = default;
};

struct RunTraceToken {
    std::optional<std::int64_t> id;
    std::int64_t index = 0;
    bool prefill = false;
    double seconds = 0;

    // The id is kept only when the trace records raw ids; the token's text never is.
    static RunTraceToken from(const TokenEvent& token, bool recordsTokenIDs);
    bool operator==(const RunTraceToken&) const = default;
};

struct RunTraceSample {
    enum class Source { telemetry, timer };

    std::optional<std::uint64_t> availableBytes;
    std::optional<TraceBlock> block;  // "block" and "blockCount"
    std::uint64_t budgetedFootprintBytes = 0;
    std::optional<std::uint64_t> compressedBytes;
    std::uint64_t declaredBudgetBytes = 0;
    double elapsed = 0;
    std::optional<std::uint64_t> entryFootprintBytes;
    std::uint64_t footprintBytes = 0;
    std::uint64_t mlxActiveBytes = 0;
    std::uint64_t mlxCacheBytes = 0;
    std::uint64_t peakFootprintBytes = 0;
    std::string phase;
    std::uint64_t residentBytes = 0;
    std::optional<std::uint64_t> sentryChecks;
    std::optional<std::uint64_t> sentryWorstOvershootBytes;
    Source source = Source::telemetry;
    std::string stage;
    std::optional<ThermalStateName> thermalState;
    std::int64_t tokens = 0;

    // A "telemetry" sample of one telemetry event, its trace block and the snapshot's token count.
    static RunTraceSample fromTelemetry(const RunTelemetry& telemetry, std::optional<TraceBlock> block,
                                        std::int64_t tokens);
    bool operator==(const RunTraceSample&) const = default;
};

// The footprint charged to the budget: footprint above the entry footprint (0 below it), or the
// whole footprint without one.
std::uint64_t budgetedFootprintBytes(const RunTelemetry& telemetry);

// The telemetry's budget-sentry figures; none without instrumentation or a sentry part.
std::optional<RunBudgetSentryTelemetry> budgetSentryFigures(const RunTelemetry& telemetry);

enum class RunTraceOutcome { halted, refused, finished, cancelled, abandoned, incomplete };
std::string_view rawValue(RunTraceOutcome outcome);

struct RunTraceEnd {
    SystemTime at;
    std::optional<bool> budgetRespected;
    std::optional<std::uint64_t> bytesPerToken;
    std::optional<std::uint64_t> bytesRead;
    std::optional<std::uint64_t> declaredBudgetBytes;
    std::optional<double> decodeSeconds;
    std::optional<std::int64_t> decodeTokens;
    double elapsed = 0;
    std::optional<std::uint64_t> entryFootprintBytes;
    std::optional<std::string> logitsDigest;
    std::optional<bool> lowPowerMode;
    std::optional<std::string> namedError;
    RunTraceOutcome outcome = RunTraceOutcome::incomplete;
    std::optional<std::uint64_t> peakFootprintBytes;
    std::optional<std::uint64_t> prefillBytesRead;
    std::optional<double> prefillSeconds;
    std::optional<std::uint64_t> sentryAllowanceBytes;
    std::optional<std::uint64_t> sentryChecks;
    std::optional<std::uint64_t> sentryWorstOvershootBytes;
    std::optional<ThermalStateName> thermalState;
    std::vector<ThermalLine> thermalTrail;
    std::optional<std::vector<std::int64_t>> tokenIDs;
    std::string tokenIDsSHA256 = tokenIDsDigest({});
    std::int64_t tokens = 0;
    std::optional<double> tokensPerSecond;

    // The digest always, the raw ids only when the trace records them.
    void setTokenIDs(const std::vector<std::int64_t>& ids, bool recordsTokenIDs);
    // The keys that come from the run's last telemetry; `budgetBreached` is the snapshot's flag and
    // `bytesPerToken` its per-token figure.
    void applyTelemetry(const RunTelemetry& telemetry, bool budgetBreached, std::optional<std::uint64_t> bytesPerToken);
    // Only a well-formed digest is written.
    void setLogitsDigest(const std::optional<RunLogitsDigest>& digest);
    bool operator==(const RunTraceEnd&) const = default;
};

using RunTraceLine =
    std::variant<RunTraceStart, RunTraceAccepted, RunTracePass, RunTraceToken, RunTraceSample, RunTraceEnd>;

void to_json(nlohmann::json& json, const PolicyLine& line);
void to_json(nlohmann::json& json, const PinPlanLine& line);
void to_json(nlohmann::json& json, const DeviceLine& line);
void to_json(nlohmann::json& json, const BuildLine& line);
void to_json(nlohmann::json& json, const PublicationLine& line);
void to_json(nlohmann::json& json, const ThermalLine& line);
void to_json(nlohmann::json& json, const RunTraceStart& line);
void to_json(nlohmann::json& json, const RunTraceAccepted& line);
void to_json(nlohmann::json& json, const RunTracePass& line);
void to_json(nlohmann::json& json, const RunTraceToken& line);
void to_json(nlohmann::json& json, const RunTraceSample& line);
void to_json(nlohmann::json& json, const RunTraceEnd& line);
nlohmann::json traceLineJSON(const RunTraceLine& line);

// The line's text without its final line feed: compact, keys sorted, "/" written as "\/", dates in
// whole UTC seconds. None when any number in it is not finite (JSON has no form for it).
std::optional<std::string> encodeTraceLine(const RunTraceLine& line);

}  // namespace corvane
