/*
 * Wraps a volume assessor in a copyable callable and pairs it with the spot-test configuration it
 * was built from, so the planned size shown at the start matches the test that runs.
 */
#include "app/volumes/AssessmentMeasuring.hpp"

namespace corvane {

AssessmentMeasuring AssessmentMeasuring::withAssessor(ReadSpotTest::Configuration configuration,
                                                      std::optional<std::uint64_t> marginBytes,
                                                      std::shared_ptr<const HardwareLinkProbing> hardwareProbe) {
    // The lambda holds the assessor by shared pointer, so copies of `assess` use the same one and
    // keep it alive after this function returns, even while a run is on another thread.
    auto assessor =
        std::make_shared<const VolumeAssessor>(ReadSpotTest(configuration), marginBytes, std::move(hardwareProbe));
    AssessmentMeasuring measuring;
    measuring.configuration = configuration;
    measuring.assess = [assessor](const std::string& folder, const std::optional<LocationScan>& scan,
                                  const ModelCatalogSnapshot& catalog,
                                  const std::map<ModelID, TokenWorkload>& workloads, SystemTime now,
                                  const ReadSpotTest::IsCancelled& isCancelled,
                                  const ReadSpotTest::Progress& progress) {
        return assessor->assess(folder, scan, catalog, workloads, now, isCancelled, progress);
    };
    return measuring;
}

AssessmentMeasuring AssessmentMeasuring::standard() {
    // The empty margin selects the assessor's default.
    return withAssessor(ReadSpotTest::Configuration::standard, std::nullopt, std::make_shared<SysfsHardwareProbe>());
}

}  // namespace corvane
