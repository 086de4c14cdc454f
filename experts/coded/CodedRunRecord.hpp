// The account of a run's coded-weight decoding: the coding, the staging the run stated and was
// given, the decode counters of the whole run, each forward pass's share, and the cost per
// decoded token. A JSON value that run payloads carry as their "coding" member.
#pragma once

#include "platform/json/StrictReader.hpp"
#include "weight-coding/decode/CodedDecodeStatistics.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct CodedRunRecord {
    struct Staging {
        std::int64_t deterministicReads = 0;
        std::int64_t expertReads = 0;
        std::int64_t decodeWorkers = 0;
        std::uint64_t statedBytes = 0;
        std::uint64_t allocatedBytes = 0;
        bool operator==(const Staging&) const = default;
    };

    struct Pass {
        std::int64_t passIndex = 0;
        bool isPrefill = false;
        std::uint64_t storedBytesRead = 0;
        std::uint64_t decodedBytes = 0;
        std::uint64_t chunksDecoded = 0;
        std::uint64_t codedReads = 0;
        double decodeWorkerSeconds = 0;
        double decodeWaitSeconds = 0;
        double passSeconds = 0;
        bool operator==(const Pass&) const = default;
    };

    std::string codec;           // "zstd-frames"
    std::string codecVersion;    // the linked libzstd, "major.minor.patch"
    std::string encoderLibzstd;  // the zstd release the coded files were written with
    std::int64_t codedRegionVersion = 0;
    Staging staging;
    // The resources' counters when the record was built: cumulative, not the sum of the passes.
    CodedDecodeStatistics::Snapshot totals;
    std::vector<Pass> passes;
    std::int64_t decodeTokens = 0;  // closed passes that are not prefill
    // Absent when decodeTokens is 0.
    std::optional<std::uint64_t> storedBytesPerDecodeToken;
    std::optional<std::uint64_t> decodedBytesPerDecodeToken;
    std::optional<double> decodeWorkerSecondsPerDecodeToken;

    bool operator==(const CodedRunRecord&) const = default;
};

// Keys are the field names, every one required.
void to_json(nlohmann::json& json, const CodedRunRecord::Staging& staging);
void from_json(const nlohmann::json& json, CodedRunRecord::Staging& staging);
void to_json(nlohmann::json& json, const CodedRunRecord::Pass& pass);
void from_json(const nlohmann::json& json, CodedRunRecord::Pass& pass);

// Keys are the field names; the three per-token keys are left out when absent and optional when
// read, every other key is required. Encoding throws JSONEncodingError for a non-finite number.
void to_json(nlohmann::json& json, const CodedRunRecord& record);
// Decoding is strict: a missing key, a wrong type, a fraction or a sign where the field has none
// is a StrictReadError naming the path ("$.passes[2].decodedBytes: expected unsigned integer").
void from_json(const nlohmann::json& json, CodedRunRecord& record);
CodedRunRecord decodeCodedRunRecord(const StrictReader& json);

}  // namespace corvane
