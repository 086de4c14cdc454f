// What one drive assessment runs off the main executor: the spot-test configuration (whose planned
// bytes the first progress shows) and the blocking assessment itself.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "storage-locations/assessment/VolumeAssessor.hpp"

namespace corvane {

struct AssessmentMeasuring {
    // The folder, its scan or none, the catalog, the token workloads, the assessment time, the
    // cancellation query and the progress callback (called from the measuring thread).
    using Assess = std::function<VolumeAssessmentReport(
        const std::string& folder, const std::optional<LocationScan>& scan, const ModelCatalogSnapshot& catalog,
        const std::map<ModelID, TokenWorkload>& workloads, SystemTime now, const ReadSpotTest::IsCancelled& isCancelled,
        const ReadSpotTest::Progress& progress)>;

    ReadSpotTest::Configuration configuration;
    Assess assess;

    // A volume assessor over this spot test, margin and hardware probe.
    static AssessmentMeasuring withAssessor(ReadSpotTest::Configuration configuration,
                                            std::optional<std::uint64_t> marginBytes,
                                            std::shared_ptr<const HardwareLinkProbing> hardwareProbe);
    // The application's: the standard spot test, the default margin and the sysfs hardware probe.
    static AssessmentMeasuring standard();
};

}  // namespace corvane
