// The summary of a paged routed-expert backend's run against its byte budget: expert size against
// the slot pool, bytes read, the peaks of the pool, the array library and the process, and whether
// the budget held. Coded as JSON with the field names as keys, in field order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"

namespace corvane {

struct RoutedExpertReport {
    std::int64_t containerTotalBytes = 0;
    std::int64_t budgetBytes = 0;
    std::int64_t slotCount = 0;
    std::int64_t slotBytes = 0;
    std::int64_t queueDepth = 0;
    std::int64_t readAhead = 0;
    double budgetRatio = 0.0;
    std::int64_t readCount = 0;
    std::uint64_t bytesRead = 0;
    std::int64_t shortReadCount = 0;
    std::int64_t gatherCount = 0;
    std::int64_t tileFetchCount = 0;
    std::int64_t poolPeakBytes = 0;
    std::int64_t poolPeakSlots = 0;
    std::vector<std::string> poolFaults;
    bool budgetRespected = false;
    std::int64_t mlxPeakBytes = 0;
    // The peak bytes of tile copies held outside the pool at one time.
    std::int64_t outsidePoolPeakBytes = 0;
    std::optional<std::uint64_t> processPeakResidentBytes;

    friend bool operator==(const RoutedExpertReport&, const RoutedExpertReport&) = default;
};

// "processPeakResidentBytes" is left out when absent; a non-finite budgetRatio is written as 0.
void to_json(nlohmann::ordered_json& json, const RoutedExpertReport& report);
void to_json(nlohmann::json& json, const RoutedExpertReport& report);
// Every key but "processPeakResidentBytes" is required. Decoding is strict: a missing key, a wrong
// type, a fraction or a sign where the field has none is a StrictReadError naming the path.
void from_json(const nlohmann::json& json, RoutedExpertReport& report);
RoutedExpertReport decodeRoutedExpertReport(const StrictReader& json);

}  // namespace corvane
