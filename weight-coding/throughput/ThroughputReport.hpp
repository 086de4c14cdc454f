// The "coded-decode-throughput" JSON report: the machine, build and process that ran the decode
// benchmark, what was loaded and how, the pool measurements and arm measurements, the latency of
// single-worker decoding and a correctness summary. A build with coverage counters gets a report
// whose figures are marked diagnostic only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/core/MemorySnapshots.hpp"
#include "weight-coding/throughput/ArmMeasurement.hpp"
#include "weight-coding/throughput/Measurement.hpp"
#include "weight-coding/throughput/Sample.hpp"
#include "weight-coding/throughput/SampleVerification.hpp"

namespace corvane::CodedDecodeThroughput {

// What the caller measured, as the report describes it.
struct Workload {
    std::string source;
    std::vector<std::int64_t> workers;
    double minimumSeconds = 0;
    double maximumSeconds = 0;
    std::uint64_t maximumInputBytes = 0;
    std::optional<std::map<std::string, nlohmann::json>> statistics;  // passed through unchanged
};

// Facts of the process at the time the report is built.
struct ReportFacts {
    std::string timestamp;
    std::string thermalStateEnd;
    bool lowPowerModeEnabled = false;
    bool coverageInstrumented = false;
    std::vector<std::string> commandLine;
    std::optional<MemoryUsage> memory;

    static ReportFacts current();
};

// "built with coverage counters, ..." : why a coverage build's figures are no result.
extern const char* const coverageRefusal;
// "a fixed CodedDecodePool per configuration: ..."
extern const char* const workerModel;

// The report's bytes (pretty UTF-8 JSON, sorted keys, "/" unescaped). Correctness fails when the
// caller met an error, when any arm counted failures, or when a verification found a mismatch
// or a chunk that did not decode; without verifications the report says that decoded bytes were
// not compared with a reference. Throws JSONEncodingError for a non-finite number.
std::string writeReport(const std::vector<const Sample*>& samples, const std::vector<Measurement>& measurements,
                        const Workload& workload, const std::string& thermalStateStart,
                        const std::optional<std::string>& firstError, const std::vector<ArmMeasurement>& arms,
                        const std::vector<SampleVerification>& verifications = {});

// The document itself, with the process facts given.
nlohmann::json reportDocument(const std::vector<const Sample*>& samples, const std::vector<Measurement>& measurements,
                              const Workload& workload, const std::string& thermalStateStart,
                              const std::optional<std::string>& firstError, const std::vector<ArmMeasurement>& arms,
                              const std::vector<SampleVerification>& verifications, const ReportFacts& facts);

}  // namespace corvane::CodedDecodeThroughput
