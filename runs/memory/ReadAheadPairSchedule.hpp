// Read-ahead pairs: with one layer read ahead, the computing layer (resident form) and the next
// layer (stored form) are in memory together; a pair fits when both and a fixed reserve fit the
// budget. The one implementation the memory dial, its summary and the weight sources share.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"

namespace corvane {

namespace ReadAheadPairSchedule {

struct LayerBytes {
    std::uint64_t storedBytes = 0;
    std::uint64_t residentBytes = 0;
    bool operator==(const LayerBytes&) const = default;
};

struct Decision {
    std::int64_t residentLayer = 0;
    std::int64_t stagedLayer = 0;
    std::uint64_t residentBytes = 0;  // the resident layer's resident bytes
    std::uint64_t stagedBytes = 0;    // the staged layer's stored bytes
    std::uint64_t reserveBytes = 0;
    std::uint64_t budgetBytes = 0;

    Decision() = default;
    Decision(std::int64_t residentLayer, std::uint64_t residentBytes, std::int64_t stagedLayer,
             std::uint64_t stagedBytes, std::uint64_t reserveBytes, std::uint64_t budgetBytes)
        : residentLayer(residentLayer),
          stagedLayer(stagedLayer),
          residentBytes(residentBytes),
          stagedBytes(stagedBytes),
          reserveBytes(reserveBytes),
          budgetBytes(budgetBytes) {}
    Decision(std::int64_t residentLayer, const LayerBytes& resident, std::int64_t stagedLayer, const LayerBytes& staged,
             std::uint64_t budgetBytes, std::uint64_t reserveBytes)
        : Decision(residentLayer, resident.residentBytes, stagedLayer, staged.storedBytes, reserveBytes, budgetBytes) {}

    // resident + staged + reserve <= budget; false when a sum overflows.
    bool fits() const;
    // resident + staged + reserve, saturating.
    std::uint64_t requiredBytes() const;
    // budget - required (capped at the signed maximum), negative when the pair does not fit,
    // the signed minimum when the required sum overflows or the deficit is too large.
    std::int64_t headroomBytes() const;

    bool operator==(const Decision&) const = default;
};

// One decision per neighbouring pair, in layer order: n layers give n - 1 decisions.
std::vector<Decision> decisions(const std::vector<LayerBytes>& layers, std::uint64_t budgetBytes,
                                std::uint64_t reserveBytes);

Decision decodeDecision(const StrictReader& reader);

void to_json(nlohmann::json& json, const LayerBytes& value);
void from_json(const nlohmann::json& json, LayerBytes& value);
void to_json(nlohmann::json& json, const Decision& value);
void from_json(const nlohmann::json& json, Decision& value);

}  // namespace ReadAheadPairSchedule

// The name the expert read-ahead code uses for the same schedule.
namespace DeterministicReadAheadSchedule = ReadAheadPairSchedule;

}  // namespace corvane
