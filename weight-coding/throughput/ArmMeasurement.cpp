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
    return std::nullopt;
}

void to_json(nlohmann::json& json, Arm arm) { json = std::string(rawValue(arm)); }

void from_json(const nlohmann::json& json, Arm& arm) {
    const std::string text = json.get<std::string>();
    const std::optional<Arm> named = armNamed(text);
    if (!named) throw std::invalid_argument("'" + text + "' names no decode benchmark arm");
    arm = *named;
}

void to_json(nlohmann::json& json, const ArmMeasurement& m) {
    json = nlohmann::json::object();
    json["arm"] = m.arm;
    json["plane"] = m.plane;
    json["workers"] = m.workers;
    json["chunksDecoded"] = m.chunksDecoded;
    json["decodedBytes"] = m.decodedBytes;
    json["wallSeconds"] = m.wallSeconds;
    json["decodedGBPerSecond"] = m.decodedGBPerSecond;
    json["meanEntropyDecodeUs"] = m.meanEntropyDecodeUs;
    json["minEntropyDecodeUs"] = m.minEntropyDecodeUs;
    json["meanCopyOutUs"] = m.meanCopyOutUs;
    json["cpuToWall"] = m.cpuToWall;
    json["qualityOfService"] = m.qualityOfService;
    json["chunksPerWorker"] = m.chunksPerWorker;
    json["failures"] = m.failures;
}

void from_json(const nlohmann::json& json, ArmMeasurement& m) {
    json.at("arm").get_to(m.arm);
    json.at("plane").get_to(m.plane);
    json.at("workers").get_to(m.workers);
    json.at("chunksDecoded").get_to(m.chunksDecoded);
    json.at("decodedBytes").get_to(m.decodedBytes);
    json.at("wallSeconds").get_to(m.wallSeconds);
    json.at("decodedGBPerSecond").get_to(m.decodedGBPerSecond);
    json.at("meanEntropyDecodeUs").get_to(m.meanEntropyDecodeUs);
    json.at("minEntropyDecodeUs").get_to(m.minEntropyDecodeUs);
    json.at("meanCopyOutUs").get_to(m.meanCopyOutUs);
    json.at("cpuToWall").get_to(m.cpuToWall);
    json.at("qualityOfService").get_to(m.qualityOfService);
    json.at("chunksPerWorker").get_to(m.chunksPerWorker);
    json.at("failures").get_to(m.failures);
}

}  // namespace corvane::CodedDecodeThroughput
