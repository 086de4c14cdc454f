#include "weight-coding/decode/CodedDecodeStatistics.hpp"

#include <nlohmann/json.hpp>

namespace corvane {

CodedDecodeStatistics::Snapshot CodedDecodeStatistics::snapshot() const {
    std::lock_guard lock(mutex_);
    return current_;
}

std::optional<CodedDecodeStatistics::Snapshot> CodedDecodeStatistics::Snapshot::delta(const Snapshot& earlier) const {
    constexpr double tolerance = 1e-9;
    if (storedBytesRead < earlier.storedBytesRead || decodedBytes < earlier.decodedBytes ||
        codedReads < earlier.codedReads || chunksDecoded < earlier.chunksDecoded ||
        groupDigestsVerified < earlier.groupDigestsVerified ||
        decodeWorkerSeconds < earlier.decodeWorkerSeconds - tolerance ||
        decodeWaitSeconds < earlier.decodeWaitSeconds - tolerance) {
        return std::nullopt;
    }
    Snapshot difference;
    difference.storedBytesRead = storedBytesRead - earlier.storedBytesRead;
    difference.decodedBytes = decodedBytes - earlier.decodedBytes;
    difference.codedReads = codedReads - earlier.codedReads;
    difference.chunksDecoded = chunksDecoded - earlier.chunksDecoded;
    difference.groupDigestsVerified = groupDigestsVerified - earlier.groupDigestsVerified;
    difference.decodeWorkerSeconds = std::max(0.0, decodeWorkerSeconds - earlier.decodeWorkerSeconds);
    difference.decodeWaitSeconds = std::max(0.0, decodeWaitSeconds - earlier.decodeWaitSeconds);
    return difference;
}

void to_json(nlohmann::json& json, const CodedDecodeStatistics::Snapshot& s) {
    json = nlohmann::json{{"storedBytesRead", s.storedBytesRead},
                          {"decodedBytes", s.decodedBytes},
                          {"codedReads", s.codedReads},
                          {"chunksDecoded", s.chunksDecoded},
                          {"decodeWorkerSeconds", s.decodeWorkerSeconds},
                          {"decodeWaitSeconds", s.decodeWaitSeconds},
                          {"groupDigestsVerified", s.groupDigestsVerified}};
}

void from_json(const nlohmann::json& json, CodedDecodeStatistics::Snapshot& s) {
    json.at("storedBytesRead").get_to(s.storedBytesRead);
    json.at("decodedBytes").get_to(s.decodedBytes);
    json.at("codedReads").get_to(s.codedReads);
    json.at("chunksDecoded").get_to(s.chunksDecoded);
    json.at("decodeWorkerSeconds").get_to(s.decodeWorkerSeconds);
    json.at("decodeWaitSeconds").get_to(s.decodeWaitSeconds);
    // Snapshots written before the verified-group count existed decode with 0.
    s.groupDigestsVerified = json.value("groupDigestsVerified", std::uint64_t{0});
}

}  // namespace corvane
