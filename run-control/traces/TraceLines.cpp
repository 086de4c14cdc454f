/*
 * Turns the figures of a run into trace records, and the records into JSON text. The from, set and
 * apply functions copy values out of the run contract's types into plain structs, deciding which
 * optional fields stay empty. The to_json overloads then map each struct to its keys, leaving
 * empty optionals out, and nested records go through their own overload. encodeTraceLine is the
 * last step: it builds the JSON through traceLineJSON, which picks the overload by the variant's
 * alternative, and refuses a line with a non-finite number.
 */
#include "run-control/traces/TraceLines.hpp"

#include <array>
#include <charconv>

#include "platform/device/MemoryFacts.hpp"
#include "platform/json/JSONText.hpp"
#include "storage/core/BuildInfo.hpp"
#include "storage/environment/DeviceInfo.hpp"
#include "storage/hashing/SHA256.hpp"

namespace corvane {

namespace {

// Tests presence, not value: a present 0, false or empty list is still written.
template <typename T>
void putOptional(nlohmann::json& json, const char* key, const std::optional<T>& value) {
    if (value) json[key] = *value;
}

std::string dateText(SystemTime time) { return iso8601Text(time, DatePrecision::seconds); }

// Splits at `separator` and drops empty pieces, so leading, trailing and repeated separators add
// no words. The views point into `text`, which must outlive them.
std::vector<std::string_view> wordsOf(std::string_view text, char separator) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    while (start <= text.size()) {
        // Capping the end at the text's size matters: when no separator is left, find gives npos,
        // and npos + 1 would wrap to 0 and start over. For "3/61" the ends are 1 and 4, giving "3"
        // and "61", and start becomes 5, which ends the loop.
        const std::size_t end = std::min(text.find(separator, start), text.size());
        if (end > start) words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// Accepts a text that is one whole integer: "+3" gives 3 and "-3" gives -3, while "", "+", "3x"
// and a value beyond 64 bits give none. "+-3" is refused too, because its plus is not skipped and
// from_chars takes no plus itself.
std::optional<std::int64_t> decimal(std::string_view text) {
    std::int64_t value = 0;
    const char* first = text.data();
    // A leading "+" is a decimal integer's sign as much as "-" is.
    if (!text.empty() && text.front() == '+' && text.size() > 1 && text[1] != '-') ++first;
    const auto result = std::from_chars(first, text.data() + text.size(), value);
    // from_chars stops quietly at the first character that is not a digit, so the end pointer must
    // be compared as well as the error code.
    if (result.ec != std::errc{} || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// The ids 1 and 23 hash as "1,23". An empty list hashes no bytes at all, which is the value
// RunTraceEnd::tokenIDsSHA256 starts with.
std::string tokenIDsDigest(const std::vector<std::int64_t>& ids) {
    // The digest of the ids' decimal texts joined by commas, hashed as it is formed: a long prompt
    // costs neither a copy of its whole text nor an allocation per id.
    SHA256::Hasher hasher;
    // Left uninitialised on purpose of cost: just the first `fill` bytes are ever hashed.
    std::array<char, 4096> chunk;
    constexpr std::size_t longestID = 21;  // "-9223372036854775808" and its comma
    std::size_t fill = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Flushing before the write keeps room for a comma and the longest id, so to_chars cannot
        // run out of space and its error code needs no test. At fill 4075 there are 21 bytes left
        // and the id fits; at 4076 there are 20 and the chunk is hashed first.
        if (chunk.size() - fill < longestID) {
            hasher.update(chunk.data(), fill);
            fill = 0;
        }
        if (i > 0) chunk[fill++] = ',';
        fill = static_cast<std::size_t>(std::to_chars(chunk.data() + fill, chunk.data() + chunk.size(), ids[i]).ptr -
                                        chunk.data());
    }
    // Hashes what the loop left in the chunk; without it the last ids would be missing from the
    // digest.
    hasher.update(chunk.data(), fill);
    const auto digest = hasher.finalize();
    return hexString(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

// "block 3/61" splits into "block" and "3/61", then into index 3 and count 61. The two numbers are
// taken as written, with no relation between them tested.
std::optional<TraceBlock> traceBlock(std::string_view detail) {
    const auto words = wordsOf(detail, ' ');
    if (words.size() != 2 || words[0] != "block") return std::nullopt;
    const auto parts = wordsOf(words[1], '/');
    if (parts.size() != 2) return std::nullopt;
    const auto index = decimal(parts[0]);
    const auto count = decimal(parts[1]);
    if (!index || !count) return std::nullopt;
    return TraceBlock{*index, *count};
}

PinPlanLine PinPlanLine::from(const PinPlan& plan) {
    PinPlanLine line;
    line.budgetBytes = plan.budgetBytes;
    line.pinnedBytes = plan.pinnedBytes;
    line.pinnedLayerCount = static_cast<std::int64_t>(plan.pinnedLayers.size());
    // The output head is reported through this flag alone; pinnedLayerCount counts just the
    // entries of pinnedLayers. The presence test must come first, as a plan may have no pinned
    // globals.
    line.pinsOutputHead = plan.pinnedGlobals && plan.pinnedGlobals->unit.as<PinUnit::OutputHead>() != nullptr;
    line.workingFloorBytes = plan.floor.totalBytes();
    return line;
}

DeviceLine DeviceLine::current(const SysctlSource& source) {
    const OSInfo os = OSInfo::current(source);
    DeviceLine line;
    line.model = Sysctl::string("hw.model", source);
    line.osBuild = os.build;
    line.osName = os.name;
    line.osVersion = os.version;
    // The qualifier is needed: inside this struct the bare name means the field, not the function.
    // This figure does not come from `source`, so a substituted source leaves it unchanged.
    line.physicalMemoryBytes = corvane::physicalMemoryBytes();
    return line;
}

BuildLine BuildLine::current() {
    BuildLine line;
    line.gitRevision = std::string(BuildInfo::gitRevision());
    line.version = std::string(BuildInfo::version());
    return line;
}

ThermalLine ThermalLine::from(const ThermalTransition& transition) {
    // Filled by position, so this order must follow the field order of ThermalLine.
    return {transition.atSeconds, transition.phase, transition.state};
}

void RunTraceStart::setPrompt(const Prompt& prompt, bool recordsTokenIDs) {
    // Clearing first means a record used again for a text prompt keeps no count, digest or ids of
    // an earlier one.
    promptTokenCount.reset();
    promptTokenIDs.reset();
    promptTokenIDsSHA256.reset();
    if (const auto* ids = std::get_if<Prompt::TokenIDs>(&prompt.value)) {
        promptTokenCount = static_cast<std::int64_t>(ids->ids.size());
        // Count and digest are set even when raw ids are not recorded, so prompts can still be
        // compared by digest.
        promptTokenIDsSHA256 = tokenIDsDigest(ids->ids);
        if (recordsTokenIDs) promptTokenIDs = ids->ids;
    }
}

std::string RunTraceStart::statedScale(std::uint64_t budgetBytes, std::int64_t positionLimit) {
    // A budget of 1000 and a limit of 4096 give "stated(1000,4096)", without spaces.
    return "stated(" + std::to_string(budgetBytes) + "," + std::to_string(positionLimit) + ")";
}

// Terms that share a name are added up: two inside terms "a" of 0.2 and 0.3 seconds become one
// entry of 0.5, while an outside "a" is summed separately.
RunTracePass RunTracePass::from(const RunPhaseSummary& summary) {
    RunTracePass line;
    line.index = summary.passIndex;
    line.prefill = summary.passKind == RunPassKind::prefill;
    line.seconds = summary.passSeconds;
    std::map<std::string, double> beside;
    for (const auto& term : summary.terms) {
        // Must be a reference, so that the sums reach the chosen map and not a copy.
        auto& sums = term.isInsidePass ? line.terms : beside;
        sums[term.name] += term.seconds;
    }
    if (!beside.empty()) line.beside = std::move(beside);
    return line;
}

RunTraceToken RunTraceToken::from(const TokenEvent& token, bool recordsTokenIDs) {
    RunTraceToken line;
    if (recordsTokenIDs) line.id = token.tokenID;
    line.index = token.index;
    line.prefill = token.isPrefillToken;
    // The gap since the previous token, not a time since the run began.
    line.seconds = token.secondsSincePreviousToken;
    return line;
}

std::uint64_t budgetedFootprintBytes(const RunTelemetry& telemetry) {
    if (!telemetry.entryFootprintBytes) return telemetry.footprintBytes;
    // The comparison guards the unsigned subtraction, which would wrap to a huge number. A
    // footprint of 900 with an entry of 600 gives 300; a footprint of 500 gives 0.
    return telemetry.footprintBytes > *telemetry.entryFootprintBytes
               ? telemetry.footprintBytes - *telemetry.entryFootprintBytes
               : 0;
}

// compressedBytes has no source here and stays empty, so its key is missing from telemetry
// samples.
RunTraceSample RunTraceSample::fromTelemetry(const RunTelemetry& telemetry, std::optional<TraceBlock> block,
                                             std::int64_t tokens) {
    RunTraceSample sample;
    sample.availableBytes = telemetry.availableBytes;
    sample.block = block;
    // Qualified because the field of the same name hides the function here.
    sample.budgetedFootprintBytes = corvane::budgetedFootprintBytes(telemetry);
    sample.declaredBudgetBytes = telemetry.declaredBudgetBytes;
    sample.elapsed = telemetry.elapsed;
    sample.entryFootprintBytes = telemetry.entryFootprintBytes;
    sample.footprintBytes = telemetry.footprintBytes;
    sample.mlxActiveBytes = telemetry.mlxActiveBytes;
    sample.mlxCacheBytes = telemetry.mlxCacheBytes;
    sample.peakFootprintBytes = telemetry.peakFootprintBytes;
    sample.phase = telemetry.phase;
    sample.residentBytes = telemetry.residentBytes;
    // Both sentry fields are set together or both stay empty.
    if (const auto sentry = budgetSentryFigures(telemetry)) {
        sample.sentryChecks = sentry->checks;
        sample.sentryWorstOvershootBytes = sentry->worstOvershootBytes;
    }
    sample.source = Source::telemetry;
    // The "stage" key is written in every sample, so a missing stage needs a text of its own.
    sample.stage = telemetry.generationStage ? std::string(rawValue(*telemetry.generationStage)) : "unknown";
    sample.thermalState = telemetry.thermalState;
    sample.tokens = tokens;
    return sample;
}

// Shared by samples and the end record, so both agree on when the sentry figures are absent.
std::optional<RunBudgetSentryTelemetry> budgetSentryFigures(const RunTelemetry& telemetry) {
    if (!telemetry.instrumentation) return std::nullopt;
    return telemetry.instrumentation->budgetSentry;
}

std::string_view rawValue(RunTraceOutcome outcome) {
    switch (outcome) {
        case RunTraceOutcome::halted:
            return "halted";
        case RunTraceOutcome::refused:
            return "refused";
        case RunTraceOutcome::finished:
            return "finished";
        case RunTraceOutcome::cancelled:
            return "cancelled";
        case RunTraceOutcome::abandoned:
            return "abandoned";
        case RunTraceOutcome::incomplete:
            return "incomplete";
    }
    // Reached just for a value outside the enumerators. Leaving out a default case lets compilers
    // warn when a new outcome has no text.
    return "incomplete";
}

// Both fields are assigned on each call, so ids kept by an earlier call are dropped when recording
// is off. The `tokens` count is not touched and must be set by the caller.
void RunTraceEnd::setTokenIDs(const std::vector<std::int64_t>& ids, bool recordsTokenIDs) {
    tokenIDsSHA256 = tokenIDsDigest(ids);
    tokenIDs = recordsTokenIDs ? std::optional(ids) : std::nullopt;
}

// Assigns each field it covers, with a value or with none, so a second call leaves nothing over
// from the first.
void RunTraceEnd::applyTelemetry(const RunTelemetry& telemetry, bool budgetBreached,
                                 std::optional<std::uint64_t> perToken) {
    // Both conditions must hold: a reported breach makes this false whatever the peak is, and a
    // peak equal to the budget still passes the comparison.
    budgetRespected = !budgetBreached && telemetry.declaredBudgetBytes >= telemetry.peakFootprintBytes;
    // When byte accounting is not reported, the three byte figures below are left out, so a reader
    // does not mistake them for measured values.
    const bool accounted = telemetry.isByteAccountingReported();
    bytesPerToken = accounted ? perToken : std::nullopt;
    bytesRead = accounted ? std::optional(telemetry.bytes.totalBytesRead) : std::nullopt;
    // Needs prefill bytes as well, so this key can be absent while bytesRead is present.
    prefillBytesRead =
        accounted && telemetry.prefillBytes ? std::optional(telemetry.prefillBytes->totalBytesRead) : std::nullopt;
    declaredBudgetBytes = telemetry.declaredBudgetBytes;
    decodeSeconds = telemetry.decodeSeconds;
    decodeTokens = telemetry.decodeTokensCompleted;
    entryFootprintBytes = telemetry.entryFootprintBytes;
    lowPowerMode = telemetry.lowPowerMode;
    peakFootprintBytes = telemetry.peakFootprintBytes;
    prefillSeconds = telemetry.prefillSeconds;
    const auto sentry = budgetSentryFigures(telemetry);
    sentryAllowanceBytes = sentry ? std::optional(sentry->allowanceBytes) : std::nullopt;
    sentryChecks = sentry ? std::optional(sentry->checks) : std::nullopt;
    sentryWorstOvershootBytes = sentry ? std::optional(sentry->worstOvershootBytes) : std::nullopt;
    thermalState = telemetry.thermalState;
}

void RunTraceEnd::setLogitsDigest(const std::optional<RunLogitsDigest>& digest) {
    // A missing digest and a malformed one end the same way: the field is emptied and the key is
    // not written.
    logitsDigest = digest && digest->isWellFormed() ? std::optional(digest->hex) : std::nullopt;
}

// Starting from a fresh object discards whatever `json` held. The order of the assignments does
// not matter, as nlohmann::json keeps object keys sorted; the same goes for the overloads below.
void to_json(nlohmann::json& json, const PolicyLine& line) {
    json = nlohmann::json::object();
    json["boundsLiveOperands"] = line.boundsLiveOperands;
    json["budgetOvershootAllowanceBytes"] = line.budgetOvershootAllowanceBytes;
    json["envelopePassTokens"] = line.envelopePassTokens;
    json["expertPoolSlots"] = line.expertPoolSlots;
    json["floorBytes"] = line.floorBytes;
    json["floorNewTokens"] = line.floorNewTokens;
    json["floorPromptTokens"] = line.floorPromptTokens;
    json["headWindowRows"] = line.headWindowRows;
    json["isExperimental"] = line.isExperimental;
    putOptional(json, "maximumPassTokens", line.maximumPassTokens);
    json["name"] = line.name;
    // An absent key therefore means 0.
    if (line.pinnedTransientBytesPerBlock != 0)
        json["pinnedTransientBytesPerBlock"] = line.pinnedTransientBytesPerBlock;
    json["pinnedTransientExecutionBytes"] = line.pinnedTransientExecutionBytes;
    json["transientExecutionBytes"] = line.transientExecutionBytes;
}

void to_json(nlohmann::json& json, const PinPlanLine& line) {
    json = nlohmann::json{{"budgetBytes", line.budgetBytes},
                          {"pinnedBytes", line.pinnedBytes},
                          {"pinnedLayerCount", line.pinnedLayerCount},
                          {"pinsOutputHead", line.pinsOutputHead},
                          {"workingFloorBytes", line.workingFloorBytes}};
}

void to_json(nlohmann::json& json, const DeviceLine& line) {
    json = nlohmann::json::object();
    putOptional(json, "model", line.model);
    putOptional(json, "osBuild", line.osBuild);
    json["osName"] = line.osName;
    json["osVersion"] = line.osVersion;
    json["physicalMemoryBytes"] = line.physicalMemoryBytes;
}

void to_json(nlohmann::json& json, const BuildLine& line) {
    json = nlohmann::json::object();
    putOptional(json, "build", line.build);
    json["gitRevision"] = line.gitRevision;
    putOptional(json, "version", line.version);
}

void to_json(nlohmann::json& json, const PublicationLine& line) {
    // A list made up of pairs that each begin with a string becomes an object in nlohmann::json,
    // not an array of arrays.
    json = nlohmann::json{{"repository", line.repository}, {"revision", line.revision}};
}

void to_json(nlohmann::json& json, const ThermalLine& line) {
    // The state goes through rawValue because nlohmann::json would write a bare enum as its
    // number.
    json = nlohmann::json{{"atSeconds", line.atSeconds}, {"phase", line.phase}, {"state", rawValue(line.state)}};
}

// The keys "kind", "format" and "containsTokenIDs" are also read by the inspection behind
// TraceLineFacts, so their names and value types must change there and here together.
void to_json(nlohmann::json& json, const RunTraceStart& line) {
    json = nlohmann::json::object();
    json["at"] = dateText(line.at);
    putOptional(json, "availableBytes", line.availableBytes);
    json["build"] = line.build;
    // Written as the caller set it; setPrompt does not touch this flag.
    json["containsTokenIDs"] = line.containsTokenIDs;
    json["conversation"] = line.conversation.text();
    json["declaredBudgetBytes"] = line.declaredBudgetBytes;
    json["device"] = line.device;
    putOptional(json, "deviceCeilingBytes", line.deviceCeilingBytes);
    json["footprintBytes"] = line.footprintBytes;
    json["format"] = line.format;
    json["gitRevision"] = line.gitRevision;
    json["kind"] = "start";
    json["maximumNewTokens"] = line.maximumNewTokens;
    json["model"] = line.model;
    putOptional(json, "pinPlan", line.pinPlan);
    putOptional(json, "policy", line.policy);
    putOptional(json, "promptTokenCount", line.promptTokenCount);
    // TraceLineFacts counts this key as held token ids whatever its value, so it must be missing,
    // not null or empty, when ids are not recorded.
    putOptional(json, "promptTokenIDs", line.promptTokenIDs);
    putOptional(json, "promptTokenIDsSHA256", line.promptTokenIDsSHA256);
    putOptional(json, "publication", line.publication);
    json["residentBytes"] = line.residentBytes;
    json["scale"] = line.scale;
    putOptional(json, "statedBudgetBytes", line.statedBudgetBytes);
}

void to_json(nlohmann::json& json, const RunTraceAccepted& line) {
    nlohmann::json knobs;
    to_json(knobs, line.knobs);
    // Should the knobs' overload leave the value null, readers still get an object under "knobs".
    if (knobs.is_null()) knobs = nlohmann::json::object();
    json = nlohmann::json{{"declaredBudgetBytes", line.declaredBudgetBytes},
                          {"elapsed", line.elapsed},
                          {"kind", "accepted"},
                          {"knobs", knobs}};
}

void to_json(nlohmann::json& json, const RunTracePass& line) {
    json = nlohmann::json::object();
    putOptional(json, "beside", line.beside);
    putOptional(json, "index", line.index);
    json["kind"] = "pass";
    json["prefill"] = line.prefill;
    json["seconds"] = line.seconds;
    // Written even when there are no inside terms, as {}, whereas "beside" disappears when it is
    // absent.
    json["terms"] = line.terms.empty() ? nlohmann::json::object() : nlohmann::json(line.terms);
}

void to_json(nlohmann::json& json, const RunTraceToken& line) {
    json = nlohmann::json::object();
    // Another key whose mere presence marks the trace as holding token ids, so no other use of a
    // top-level "id" fits in any line.
    putOptional(json, "id", line.id);
    json["index"] = line.index;
    json["kind"] = "token";
    json["prefill"] = line.prefill;
    json["seconds"] = line.seconds;
}

void to_json(nlohmann::json& json, const RunTraceSample& line) {
    json = nlohmann::json::object();
    putOptional(json, "availableBytes", line.availableBytes);
    // One optional becomes two flat keys, present or absent together: block 3 of 61 gives "block"
    // 3 and "blockCount" 61.
    if (line.block) {
        json["block"] = line.block->index;
        json["blockCount"] = line.block->count;
    }
    json["budgetedFootprintBytes"] = line.budgetedFootprintBytes;
    putOptional(json, "compressedBytes", line.compressedBytes);
    json["declaredBudgetBytes"] = line.declaredBudgetBytes;
    json["elapsed"] = line.elapsed;
    putOptional(json, "entryFootprintBytes", line.entryFootprintBytes);
    json["footprintBytes"] = line.footprintBytes;
    json["kind"] = "sample";
    json["mlxActiveBytes"] = line.mlxActiveBytes;
    json["mlxCacheBytes"] = line.mlxCacheBytes;
    json["peakFootprintBytes"] = line.peakFootprintBytes;
    json["phase"] = line.phase;
    json["residentBytes"] = line.residentBytes;
    putOptional(json, "sentryChecks", line.sentryChecks);
    putOptional(json, "sentryWorstOvershootBytes", line.sentryWorstOvershootBytes);
    json["source"] = line.source == RunTraceSample::Source::timer ? "timer" : "telemetry";
    json["stage"] = line.stage;
    // putOptional does not fit here, since the state must first be turned into its text.
    if (line.thermalState) json["thermalState"] = rawValue(*line.thermalState);
    json["tokens"] = line.tokens;
}

void to_json(nlohmann::json& json, const RunTraceEnd& line) {
    json = nlohmann::json::object();
    json["at"] = dateText(line.at);
    putOptional(json, "budgetRespected", line.budgetRespected);
    putOptional(json, "bytesPerToken", line.bytesPerToken);
    putOptional(json, "bytesRead", line.bytesRead);
    putOptional(json, "declaredBudgetBytes", line.declaredBudgetBytes);
    putOptional(json, "decodeSeconds", line.decodeSeconds);
    putOptional(json, "decodeTokens", line.decodeTokens);
    json["elapsed"] = line.elapsed;
    putOptional(json, "entryFootprintBytes", line.entryFootprintBytes);
    json["kind"] = "end";
    putOptional(json, "logitsDigest", line.logitsDigest);
    putOptional(json, "lowPowerMode", line.lowPowerMode);
    putOptional(json, "namedError", line.namedError);
    json["outcome"] = rawValue(line.outcome);
    putOptional(json, "peakFootprintBytes", line.peakFootprintBytes);
    putOptional(json, "prefillBytesRead", line.prefillBytesRead);
    putOptional(json, "prefillSeconds", line.prefillSeconds);
    putOptional(json, "sentryAllowanceBytes", line.sentryAllowanceBytes);
    putOptional(json, "sentryChecks", line.sentryChecks);
    putOptional(json, "sentryWorstOvershootBytes", line.sentryWorstOvershootBytes);
    if (line.thermalState) json["thermalState"] = rawValue(*line.thermalState);
    // Set before the loop, so a run without transitions writes [] and not a missing key. The loop
    // keeps the order of the trail.
    json["thermalTrail"] = nlohmann::json::array();
    for (const auto& transition : line.thermalTrail) json["thermalTrail"].push_back(transition);
    // The third key that marks held token ids; the digest beside it is written in every case.
    putOptional(json, "tokenIDs", line.tokenIDs);
    json["tokenIDsSHA256"] = line.tokenIDsSHA256;
    json["tokens"] = line.tokens;
    putOptional(json, "tokensPerSecond", line.tokensPerSecond);
}

// The generic lambda is compiled for each alternative, so a record type added to RunTraceLine
// without a to_json overload fails to build.
nlohmann::json traceLineJSON(const RunTraceLine& line) {
    return std::visit([](const auto& record) { return nlohmann::json(record); }, line);
}

std::optional<std::string> encodeTraceLine(const RunTraceLine& line) {
    const nlohmann::json json = traceLineJSON(line);
    // An empty result means that all numbers are finite. Otherwise the whole line is refused, not
    // just the offending key, and the caller must handle the missing text.
    if (!firstNonFiniteNumber(json).empty()) return std::nullopt;
    // Compact style keeps the record on one line, which TraceLineReader relies on when it splits
    // at line feeds.
    return jsonText(json, JSONTextStyle{.pretty = false, .escapeSlashes = true});
}

}  // namespace corvane
