/*
 * Converts the engine's two enum settings to and from their text and JSON forms, and builds a
 * short label from a configuration. Parsing compares against rawText over the lists of all values,
 * so each text is spelled in one place only.
 */
#include "kimi-k3/experts/stream/ExpertStreamConfiguration.hpp"

#include <nlohmann/json.hpp>

namespace corvane {

std::string_view rawText(CacheArm arm) {
    switch (arm) {
        case CacheArm::none:
            return "no-cache";
        case CacheArm::lru:
            return "lru";
        case CacheArm::pinnedHotSet:
            return "pinned-hot-set";
    }
    // Reached only by a value outside the switch. A new arm needs a case here and an entry in
    // allCacheArms, or it would be written as "no-cache" and read back as none.
    return "no-cache";
}

std::optional<CacheArm> cacheArmFromText(std::string_view text) {
    for (const CacheArm arm : allCacheArms) {
        if (rawText(arm) == text) return arm;
    }
    return std::nullopt;
}

void to_json(nlohmann::json& json, CacheArm arm) { json = std::string(rawText(arm)); }

void from_json(const nlohmann::json& json, CacheArm& arm) {
    const auto found = cacheArmFromText(json.get<std::string>());
    // A value that is not a string has already thrown a type error in get. The target is assigned
    // only after a match, so it keeps its old value on failure.
    if (!found) throw nlohmann::json::type_error::create(302, "unknown cache arm " + json.dump(), &json);
    arm = *found;
}

std::string_view rawText(GatherProgram program) { return program == GatherProgram::batched ? "batched" : "per-expert"; }

std::optional<GatherProgram> gatherProgramFromText(std::string_view text) {
    for (const GatherProgram program : allGatherPrograms) {
        if (rawText(program) == text) return program;
    }
    return std::nullopt;
}

void to_json(nlohmann::json& json, GatherProgram program) { json = std::string(rawText(program)); }

void from_json(const nlohmann::json& json, GatherProgram& program) {
    const auto found = gatherProgramFromText(json.get<std::string>());
    if (!found) throw nlohmann::json::type_error::create(302, "unknown gather program " + json.dump(), &json);
    program = *found;
}

// Names only part of the settings: configurations that differ in, say, windowTokens or
// hiddenStateSeed share a label.
std::string ExpertStreamConfiguration::label() const {
    std::string text(rawText(granularity));
    text += "/" + std::string(rawText(cacheArm)) + "/" + std::to_string(cacheBudgetExperts) + "e";
    text += "/qd" + std::to_string(queueDepth) + "/ra" + std::to_string(readAhead);
    text += noCache ? "/nocache" : "/cached";
    text += "/" + std::string(rawText(gatherProgram));
    if (gatherProgram == GatherProgram::batched) text += "/x" + std::to_string(expertsPerDispatch);
    return text;
}

}  // namespace corvane
