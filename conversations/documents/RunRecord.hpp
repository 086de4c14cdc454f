// The memory of one finished run that the model pages show (never stored).
#pragma once

#include <cstdint>
#include <string>

#include "catalog/identity/ModelIdentity.hpp"
#include "platform/json/DateText.hpp"
#include "platform/text/Uuid.hpp"
#include "runs/contract/RunTelemetry.hpp"

namespace corvane {

struct RunRecord {
    Uuid id = Uuid::random();
    ModelID model;
    SystemTime at;
    std::uint64_t declaredBudgetBytes = 0;
    std::uint64_t peakFootprintBytes = 0;
    // The run's wall time divided by the tokens it decoded (see the field's users).
    double secondsPerToken = 0;
    ThermalStateName thermalState = ThermalStateName::unknown;
    // The running chat's dense read-ahead depth; 1 when it has none or no longer exists.
    std::int64_t readAheadDepth = 1;
    std::int64_t tokenID = 0;
    std::string tokenText;
    std::string logitsDigest;
    bool budgetRespected = false;

    bool operator==(const RunRecord&) const = default;
};

}  // namespace corvane
