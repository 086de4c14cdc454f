#include "qwen4/stated/Qwen4StatedRunRecord.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/files/AtomicWrite.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "platform/json/JSONText.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/json/StrictValue.hpp"
#include "qwen4/profile/Qwen4ProfileMode.hpp"

namespace corvane::Qwen4StatedRun {

std::string Record::fileName() const {
    std::string name = "qwen4-" + layout + "-" + std::string(rawValue(rung));
    if (device != "gpu") name += "-" + device;
    if (std::any_of(turns.begin(), turns.end(), [](const auto& turn) { return turn.forcedTokenIDs.has_value(); }))
        name += "-forced";
    if (turns.size() > 1) {
        name += "-chat";
        if (std::any_of(turns.begin() + 1, turns.end(), [](const auto& turn) { return turn.passTokens == 1; }))
            name += "-stepwise";
    }
    if (decodeProfile) name += "-profile-" + std::string(rawValue(decodeProfile->mode));
    if (turns.empty()) {
        name += "-" + std::to_string(generatedTokenIDs.size()) + "tok";
    } else {
        for (const auto& turn : turns) name += "-" + std::to_string(turn.generatedTokenIDs.size()) + "tok";
    }
    return name + ".json";
}

namespace {

template <typename T>
void putOptional(nlohmann::json& json, const char* key, const std::optional<T>& value) {
    if (value) json[key] = *value;
}

template <typename T>
std::optional<T> getOptional(const StrictReader& reader, const char* key) {
    std::optional<T> value;
    readStrictOptionalMember(reader, key, value);
    return value;
}

}  // namespace

void to_json(nlohmann::json& json, const Record& r) {
    json = nlohmann::json::object();
    json["codeRevision"] = r.codeRevision;
    json["containerPath"] = r.containerPath;
    json["sourceRepository"] = r.sourceRepository;
    json["sourceRevision"] = r.sourceRevision;
    json["layout"] = r.layout;
    json["normWeightConvention"] = r.normWeightConvention;
    json["hyperConnectionDownIncludesInject"] = r.hyperConnectionDownIncludesInject;
    json["routerArithmetic"] = r.routerArithmetic;
    json["qsaTieRule"] = r.qsaTieRule;
    json["rung"] = r.rung;
    json["plan"] = r.plan;
    json["prefillPasses"] = r.prefillPasses;
    json["activationDType"] = r.activationDType;
    json["verifiesTileDigests"] = r.verifiesTileDigests;
    json["expertPoolSlots"] = r.expertPoolSlots;
    json["device"] = r.device;
    json["promptTokenIDs"] = r.promptTokenIDs;
    json["generatedTokenIDs"] = r.generatedTokenIDs;
    putOptional(json, "forcedTokenIDs", r.forcedTokenIDs);
    putOptional(json, "expectedTokenIDs", r.expectedTokenIDs);
    putOptional(json, "matchesExpected", r.matchesExpected);
    json["stopsAtEndOfSequence"] = r.stopsAtEndOfSequence;
    json["stopRule"] = r.stopRule;
    json["stopTokenIDs"] = r.stopTokenIDs;
    json["finishReason"] = r.finishReason;
    json["logProbabilityDType"] = r.logProbabilityDType;
    json["logProbabilityRule"] = r.logProbabilityRule;
    json["steps"] = r.steps;
    putOptional(json, "top1EqualsForcedSteps", r.top1EqualsForcedSteps);
    json["openSeconds"] = r.openSeconds;
    json["prefillSeconds"] = r.prefillSeconds;
    json["decodeSeconds"] = r.decodeSeconds;
    json["prefillReads"] = r.prefillReads;
    json["decodeReadsPerToken"] = r.decodeReadsPerToken;
    json["turns"] = r.turns;
    json["conversationPositions"] = r.conversationPositions;
    putOptional(json, "allTurnsMatchExpected", r.allTurnsMatchExpected);
    json["expertTilesRead"] = nlohmann::json(r.expertTilesRead);
    json["expertTileHits"] = nlohmann::json(r.expertTileHits);
    json["residentLayerDenseBytes"] = r.residentLayerDenseBytes;
    json["residentFinalMixerBytes"] = r.residentFinalMixerBytes;
    json["residentHeadBytes"] = r.residentHeadBytes;
    json["residentExpertBytes"] = r.residentExpertBytes;
    json["stateBytes"] = r.stateBytes;
    putOptional(json, "peakFootprintBytes", r.peakFootprintBytes);
    json["mlxPeakBytes"] = r.mlxPeakBytes;
    json["planRequiredBytes"] = r.planRequiredBytes;
    putOptional(json, "peakWithinPlan", r.peakWithinPlan);
    putOptional(json, "expertQueueDepth", r.expertQueueDepth);
    putOptional(json, "turnWallSeconds", r.turnWallSeconds);
    putOptional(json, "decodeProfile", r.decodeProfile);
    putOptional(json, "streamReadAhead", r.streamReadAhead);
}

void from_json(const nlohmann::json& json, Record& r) {
    if (!json.is_object()) throw StrictReadError(StrictReadError::WrongType{"", "object"});
    // Numbers are whole and in range where the field is a count or an id: -1 or 1.5 is refused.
    const StrictReader reader(json);
    const auto get = [&reader]<typename T>(const char* key, T& into) { readStrictMember(reader, key, into); };
    Record v;
    get("codeRevision", v.codeRevision);
    get("containerPath", v.containerPath);
    get("sourceRepository", v.sourceRepository);
    get("sourceRevision", v.sourceRevision);
    get("layout", v.layout);
    get("normWeightConvention", v.normWeightConvention);
    get("hyperConnectionDownIncludesInject", v.hyperConnectionDownIncludesInject);
    get("routerArithmetic", v.routerArithmetic);
    get("qsaTieRule", v.qsaTieRule);
    get("rung", v.rung);
    get("plan", v.plan);
    get("prefillPasses", v.prefillPasses);
    get("activationDType", v.activationDType);
    get("verifiesTileDigests", v.verifiesTileDigests);
    get("expertPoolSlots", v.expertPoolSlots);
    get("device", v.device);
    get("promptTokenIDs", v.promptTokenIDs);
    get("generatedTokenIDs", v.generatedTokenIDs);
    v.forcedTokenIDs = getOptional<std::vector<std::int64_t>>(reader, "forcedTokenIDs");
    v.expectedTokenIDs = getOptional<std::vector<std::int64_t>>(reader, "expectedTokenIDs");
    v.matchesExpected = getOptional<bool>(reader, "matchesExpected");
    get("stopsAtEndOfSequence", v.stopsAtEndOfSequence);
    get("stopRule", v.stopRule);
    get("stopTokenIDs", v.stopTokenIDs);
    get("finishReason", v.finishReason);
    get("logProbabilityDType", v.logProbabilityDType);
    get("logProbabilityRule", v.logProbabilityRule);
    get("steps", v.steps);
    v.top1EqualsForcedSteps = getOptional<std::int64_t>(reader, "top1EqualsForcedSteps");
    get("openSeconds", v.openSeconds);
    get("prefillSeconds", v.prefillSeconds);
    get("decodeSeconds", v.decodeSeconds);
    get("prefillReads", v.prefillReads);
    get("decodeReadsPerToken", v.decodeReadsPerToken);
    get("turns", v.turns);
    get("conversationPositions", v.conversationPositions);
    v.allTurnsMatchExpected = getOptional<bool>(reader, "allTurnsMatchExpected");
    get("expertTilesRead", v.expertTilesRead);
    get("expertTileHits", v.expertTileHits);
    get("residentLayerDenseBytes", v.residentLayerDenseBytes);
    get("residentFinalMixerBytes", v.residentFinalMixerBytes);
    get("residentHeadBytes", v.residentHeadBytes);
    get("residentExpertBytes", v.residentExpertBytes);
    get("stateBytes", v.stateBytes);
    v.peakFootprintBytes = getOptional<std::uint64_t>(reader, "peakFootprintBytes");
    get("mlxPeakBytes", v.mlxPeakBytes);
    get("planRequiredBytes", v.planRequiredBytes);
    v.peakWithinPlan = getOptional<bool>(reader, "peakWithinPlan");
    v.expertQueueDepth = getOptional<std::int64_t>(reader, "expertQueueDepth");
    v.turnWallSeconds = getOptional<std::vector<double>>(reader, "turnWallSeconds");
    v.decodeProfile = getOptional<Qwen4DecodeProfile::Summary>(reader, "decodeProfile");
    v.streamReadAhead = getOptional<Qwen4StreamReadAhead>(reader, "streamReadAhead");
    r = std::move(v);
}

std::string recordText(const Record& record) {
    const nlohmann::json json = record;
    return jsonText(json, JSONTextStyle{.pretty = true, .escapeSlashes = true});
}

Record decodeRecordText(std::string_view text) { return parseBoundedJSON<nlohmann::json>(text).get<Record>(); }

std::string writeRecord(const Record& record, const std::string& directory) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) throw std::filesystem::filesystem_error("cannot create the stated-run record folder", directory, error);
    const std::string text = recordText(record);
    const std::string path = (std::filesystem::path(directory) / record.fileName()).string();
    writeFileAtomically(path, std::string_view(text));
    return path;
}

}  // namespace corvane::Qwen4StatedRun
