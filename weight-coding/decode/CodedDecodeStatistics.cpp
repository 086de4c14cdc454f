/*
 * Copies the live counters out under the lock, subtracts one copy from another, and carries copies
 * to and from JSON. Only snapshot touches the shared state here; the rest works on plain values
 * and needs no lock. Reading goes from from_json through a StrictReader into
 * decodeCodedDecodeSnapshot.
 */
#include "weight-coding/decode/CodedDecodeStatistics.hpp"

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"

namespace corvane {

CodedDecodeStatistics::Snapshot CodedDecodeStatistics::snapshot() const {
    // The whole struct is copied under one lock, so no update can land between two fields.
    std::lock_guard lock(mutex_);
    return current_;
}

std::optional<CodedDecodeStatistics::Snapshot> CodedDecodeStatistics::Snapshot::delta(const Snapshot& earlier) const {
    constexpr double tolerance = 1e-9;
    // Unsigned subtraction would wrap, turning 3 - 5 into a number near 2^64, so drops are refused
    // first. Seconds get slack for rounding: 2.0 after 2.0000000005 passes, 2.0 after 2.1 does
    // not.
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
    // A drop within the tolerance got past the check above and would come out slightly negative,
    // hence the clamp.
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
    s = decodeCodedDecodeSnapshot(StrictReader(json));
}

CodedDecodeStatistics::Snapshot decodeCodedDecodeSnapshot(const StrictReader& json) {
    // The keys repeat those of to_json and have to change with them.
    CodedDecodeStatistics::Snapshot s;
    s.storedBytesRead = json.uint64("storedBytesRead");
    s.decodedBytes = json.uint64("decodedBytes");
    s.codedReads = json.uint64("codedReads");
    s.chunksDecoded = json.uint64("chunksDecoded");
    s.decodeWorkerSeconds = json.number("decodeWorkerSeconds");
    s.decodeWaitSeconds = json.number("decodeWaitSeconds");
    // Snapshots written before the verified-group count existed decode with 0.
    s.groupDigestsVerified = json.optionalUInt64("groupDigestsVerified").value_or(0);
    return s;
}

}  // namespace corvane
