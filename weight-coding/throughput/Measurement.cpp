/*
 * Computes decode rates and converts a whole pool measurement to and from JSON. Nested values such
 * as the plane, the latency summary and the worker shares go through their own conversions. The
 * keys in the two functions must stay paired: from_json looks up all but the load averages with
 * at, which throws when a member is missing.
 */
#include "weight-coding/throughput/Measurement.hpp"

#include "storage/core/JSONOutput.hpp"

namespace corvane::CodedDecodeThroughput {

double gigabytesPerSecond(std::uint64_t bytes, double seconds) {
    // Gigabytes are decimal: 3,000,000,000 bytes in 2 seconds give 1.5. A NaN duration fails the
    // comparison and also gives 0.
    return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e9 : 0;
}

void to_json(nlohmann::json& json, const Measurement& measurement) {
    // Replaces whatever the value held before, so no older member survives.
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
    // Fields are filled one after another, so an exception part way leaves the earlier ones
    // already overwritten.
    json.at("plane").get_to(measurement.plane);
    json.at("workers").get_to(measurement.workers);
    json.at("samplePasses").get_to(measurement.samplePasses);
    json.at("chunksDecoded").get_to(measurement.chunksDecoded);
    json.at("storedBytes").get_to(measurement.storedBytes);
    json.at("decodedBytes").get_to(measurement.decodedBytes);
    json.at("wallSeconds").get_to(measurement.wallSeconds);
    json.at("workerSeconds").get_to(measurement.workerSeconds);
    // Rates are taken as stored, not recomputed from the bytes and seconds beside them.
    json.at("decodedGBPerSecond").get_to(measurement.decodedGBPerSecond);
    json.at("storedGBPerSecond").get_to(measurement.storedGBPerSecond);
    json.at("decodedGBPerWorkerSecond").get_to(measurement.decodedGBPerWorkerSecond);
    json.at("contextBytesPerWorker").get_to(measurement.contextBytesPerWorker);
    json.at("frameLatency").get_to(measurement.frameLatency);
    json.at("perChunk").get_to(measurement.perChunk);
    // Read as optional because to_json omits a load average that was not available; a lookup with
    // at would reject such a report.
    measurement.loadAverageStart = decodeIfPresent<double>(json, "loadAverageStart");
    measurement.loadAverageEnd = decodeIfPresent<double>(json, "loadAverageEnd");
    json.at("perWorker").get_to(measurement.perWorker);
}

}  // namespace corvane::CodedDecodeThroughput
