#include "weight-coding/throughput/Measurement.hpp"

#include "storage/core/JSONOutput.hpp"

namespace corvane::CodedDecodeThroughput {

double gigabytesPerSecond(std::uint64_t bytes, double seconds) {
    return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e9 : 0;
}

void to_json(nlohmann::json& json, const WorkerShare& share) {
    json = nlohmann::json{{"worker", share.worker},
                          {"qualityOfService", share.qualityOfService},
                          {"chunks", share.chunks},
                          {"decodedBytes", share.decodedBytes},
                          {"meanEntropyDecodeUs", share.meanEntropyDecodeUs},
                          {"minEntropyDecodeUs", share.minEntropyDecodeUs},
                          {"meanJobCPUUs", share.meanJobCPUUs}};
}

void from_json(const nlohmann::json& json, WorkerShare& share) {
    json.at("worker").get_to(share.worker);
    json.at("qualityOfService").get_to(share.qualityOfService);
    json.at("chunks").get_to(share.chunks);
    json.at("decodedBytes").get_to(share.decodedBytes);
    json.at("meanEntropyDecodeUs").get_to(share.meanEntropyDecodeUs);
    json.at("minEntropyDecodeUs").get_to(share.minEntropyDecodeUs);
    json.at("meanJobCPUUs").get_to(share.meanJobCPUUs);
}

void to_json(nlohmann::json& json, const PerChunk& perChunk) {
    json = nlohmann::json{{"entropyDecodeUs", perChunk.entropyDecodeUs},
                          {"copyOutUs", perChunk.copyOutUs},
                          {"otherInJobUs", perChunk.otherInJobUs},
                          {"poolOverheadUs", perChunk.poolOverheadUs},
                          {"jobWallUs", perChunk.jobWallUs},
                          {"jobCPUUs", perChunk.jobCPUUs},
                          {"cpuToWall", perChunk.cpuToWall},
                          {"minEntropyDecodeUs", perChunk.minEntropyDecodeUs}};
}

void from_json(const nlohmann::json& json, PerChunk& perChunk) {
    json.at("entropyDecodeUs").get_to(perChunk.entropyDecodeUs);
    json.at("copyOutUs").get_to(perChunk.copyOutUs);
    json.at("otherInJobUs").get_to(perChunk.otherInJobUs);
    json.at("poolOverheadUs").get_to(perChunk.poolOverheadUs);
    json.at("jobWallUs").get_to(perChunk.jobWallUs);
    json.at("jobCPUUs").get_to(perChunk.jobCPUUs);
    json.at("cpuToWall").get_to(perChunk.cpuToWall);
    json.at("minEntropyDecodeUs").get_to(perChunk.minEntropyDecodeUs);
}

void to_json(nlohmann::json& json, const Measurement& measurement) {
    json = nlohmann::json::object();
    json["plane"] = measurement.plane;
    json["workers"] = measurement.workers;
    json["samplePasses"] = measurement.samplePasses;
    json["chunksDecoded"] = measurement.chunksDecoded;
    json["storedBytes"] = measurement.storedBytes;
    json["decodedBytes"] = measurement.decodedBytes;
    json["wallSeconds"] = measurement.wallSeconds;
    json["workerSeconds"] = measurement.workerSeconds;
    json["decodedGBPerSecond"] = measurement.decodedGBPerSecond;
    json["storedGBPerSecond"] = measurement.storedGBPerSecond;
    json["decodedGBPerWorkerSecond"] = measurement.decodedGBPerWorkerSecond;
    json["contextBytesPerWorker"] = measurement.contextBytesPerWorker;
    json["frameLatency"] = measurement.frameLatency;
    json["perChunk"] = measurement.perChunk;
    encodeIfPresent(json, "loadAverageStart", measurement.loadAverageStart);
    encodeIfPresent(json, "loadAverageEnd", measurement.loadAverageEnd);
    json["perWorker"] = measurement.perWorker;
}

void from_json(const nlohmann::json& json, Measurement& measurement) {
    json.at("plane").get_to(measurement.plane);
    json.at("workers").get_to(measurement.workers);
    json.at("samplePasses").get_to(measurement.samplePasses);
    json.at("chunksDecoded").get_to(measurement.chunksDecoded);
    json.at("storedBytes").get_to(measurement.storedBytes);
    json.at("decodedBytes").get_to(measurement.decodedBytes);
    json.at("wallSeconds").get_to(measurement.wallSeconds);
    json.at("workerSeconds").get_to(measurement.workerSeconds);
    json.at("decodedGBPerSecond").get_to(measurement.decodedGBPerSecond);
    json.at("storedGBPerSecond").get_to(measurement.storedGBPerSecond);
    json.at("decodedGBPerWorkerSecond").get_to(measurement.decodedGBPerWorkerSecond);
    json.at("contextBytesPerWorker").get_to(measurement.contextBytesPerWorker);
    json.at("frameLatency").get_to(measurement.frameLatency);
    json.at("perChunk").get_to(measurement.perChunk);
    measurement.loadAverageStart = decodeIfPresent<double>(json, "loadAverageStart");
    measurement.loadAverageEnd = decodeIfPresent<double>(json, "loadAverageEnd");
    json.at("perWorker").get_to(measurement.perWorker);
}

}  // namespace corvane::CodedDecodeThroughput
