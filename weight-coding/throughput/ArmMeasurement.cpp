/*
 * Translates arms to their text names and back, with the names spelled only in rawValue: armNamed
 * searches allArms through it, and the JSON functions build on both.
 */
#include "weight-coding/throughput/ArmMeasurement.hpp"

#include <stdexcept>

namespace corvane::CodedDecodeThroughput {

std::string_view rawValue(Arm arm) {
    switch (arm) {
        case Arm::pool:
            return "pool";
        case Arm::poolPrivateInput:
            return "pool-private-input";
        case Arm::threads:
            return "threads";
        case Arm::cThreads:
            return "c-pthreads";
    }
    return "pool";
}

std::optional<Arm> armNamed(std::string_view text) {
    for (Arm arm : allArms) {
        if (rawValue(arm) == text) return arm;
    }
    // Only an exact match counts; a different case or an added space ends here.
    return std::nullopt;
}

void to_json(nlohmann::json& json, Arm arm) { json = std::string(rawValue(arm)); }

void from_json(const nlohmann::json& json, Arm& arm) {
    const std::string text = json.get<std::string>();
    const std::optional<Arm> named = armNamed(text);
    // Throws before the assignment, so a bad name leaves the caller's arm unchanged.
    if (!named) throw std::invalid_argument("'" + text + "' names no decode benchmark arm");
    arm = *named;
}

}  // namespace corvane::CodedDecodeThroughput
