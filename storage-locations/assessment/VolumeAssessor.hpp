// Assesses one storage location for every catalog model: the volume's facts and free space, an
// uncached read spot test, the link class, which models are already there, whether each other
// model fits with a margin, and how long a token would take at the measured rate. Synchronous; it
// stores nothing and never throws: every failure ends up in the report.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "catalog/snapshot/ModelCatalogSnapshot.hpp"
#include "platform/files/FileFacts.hpp"
#include "platform/volumes/VolumeProbe.hpp"
#include "storage-locations/assessment/VolumeAssessmentReport.hpp"
#include "storage-locations/discovery/DiscoveryReport.hpp"

namespace corvane {

class VolumeAssessor {
public:
    static constexpr std::uint64_t defaultMarginBytes = 8'589'934'592;

    VolumeAssessor(ReadSpotTest spotTest, std::optional<std::uint64_t> marginBytes,
                   std::shared_ptr<const HardwareLinkProbing> hardwareProbe, const FileFacts& files = systemFileFacts(),
                   const VolumeProbe& volumes = systemVolumeProbe());

    VolumeAssessmentReport assess(const std::string& location, const std::optional<LocationScan>& scan,
                                  const ModelCatalogSnapshot& catalog,
                                  const std::map<ModelID, TokenWorkload>& workloads, SystemTime now,
                                  const ReadSpotTest::IsCancelled& isCancelled,
                                  const ReadSpotTest::Progress& progress) const;

    // The largest artifact of the scan (first among equals) when it holds any bytes, else the location.
    static std::string spotTestRoot(const std::string& location, const std::optional<LocationScan>& scan);

private:
    ReadSpotTest spotTest;
    std::optional<std::uint64_t> marginBytes;
    std::shared_ptr<const HardwareLinkProbing> hardwareProbe;
    const FileFacts& files;
    const VolumeProbe& volumes;
};

}  // namespace corvane
