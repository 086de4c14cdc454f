/*
 * Runs the assessment of one location as a single pass in which early results feed later ones. The
 * spot test's rate goes into both the link class and the token projections, while the volume facts
 * supply the free space for the fit checks. If the spot test fails, the pass carries on without a
 * rate, and the verdicts then hold a fit but no projection.
 */
#include "storage-locations/assessment/VolumeAssessor.hpp"

#include <algorithm>
#include <cmath>

#include "platform/text/TextOrder.hpp"
#include "storage/environment/StorageInfo.hpp"

namespace corvane {

// files and volumes are kept as references, so whatever is passed must outlive the assessor. An
// empty margin selects defaultMarginBytes at each assessment, and the hardware probe may be null.
VolumeAssessor::VolumeAssessor(ReadSpotTest spotTest, std::optional<std::uint64_t> marginBytes,
                               std::shared_ptr<const HardwareLinkProbing> hardwareProbe, const FileFacts& files,
                               const VolumeProbe& volumes)
    : spotTest(spotTest),
      marginBytes(marginBytes),
      hardwareProbe(std::move(hardwareProbe)),
      files(files),
      volumes(volumes) {}

std::string VolumeAssessor::spotTestRoot(const std::string& location, const std::optional<LocationScan>& scan) {
    if (!scan) return location;
    const DiscoveredArtifact* largest = nullptr;
    for (const auto& artifact : scan->artifacts)
        if (!largest || artifact.bytesOnDisk > largest->bytesOnDisk) largest = &artifact;
    if (largest && largest->bytesOnDisk > 0) return largest->rootPath;
    return location;
}

VolumeAssessmentReport VolumeAssessor::assess(const std::string& location, const std::optional<LocationScan>& scan,
                                              const ModelCatalogSnapshot& catalog,
                                              const std::map<ModelID, TokenWorkload>& workloads, SystemTime now,
                                              const ReadSpotTest::IsCancelled& isCancelled,
                                              const ReadSpotTest::Progress& progress) const {
    const StorageInfo facts = StorageInfo::capture(location, files, volumes);
    const std::uint64_t margin = marginBytes.value_or(defaultMarginBytes);

    VolumeAssessmentReport report;
    report.locationPath = location;
    // If run throws, the assignment never happens, so a report built here has either a spot result
    // or a caution, not both.
    try {
        report.spot = spotTest.run(spotTestRoot(location, scan), isCancelled, progress);
    } catch (const std::exception& failure) {
        report.caution = failure.what();
    }
    const std::optional<double> measured = report.measuredSequentialBytesPerSecond();
    report.classification =
        LinkClassifier::classify(measured, hardwareProbe ? hardwareProbe->probeLink(location) : std::nullopt);

    std::map<ModelID, std::uint64_t> alreadyHere;
    if (scan) {
        for (const auto& artifact : scan->artifacts) {
            if (!artifact.model) continue;
            // A new entry starts at 0 and then keeps the largest copy, not the sum: copies of 40
            // GB and 60 GB give 60 GB. A recognized artifact with 0 bytes still makes an entry, so
            // the fit check receives 0 instead of an empty value.
            auto& bytes = alreadyHere[*artifact.model];
            bytes = std::max(bytes, artifact.bytesOnDisk);
        }
    }
    const std::optional<std::int64_t> available =
        FreeSpace::usableBytes(facts.volumeAvailableBytesForImportantUsage, facts.volumeAvailableBytes);
    // The projector refuses the same rates itself, so this condition and the one in project should
    // stay in agreement.
    const bool rateUsable = measured && *measured > 0 && std::isfinite(*measured);
    for (const auto& model : catalog.models) {
        const auto here = alreadyHere.find(model.id);
        ModelVerdict verdict{
            FitCheck::check(model.id, model.displayName, model.totalBytes(),
                            here == alreadyHere.end() ? std::nullopt : std::optional<std::uint64_t>(here->second),
                            available, margin),
            std::nullopt};
        // A model without an entry in workloads keeps its fit verdict and simply has no
        // projection.
        if (const auto workload = workloads.find(model.id); workload != workloads.end() && rateUsable)
            verdict.projection = TokenTimeProjector::project(workload->second, measured);
        report.verdicts.push_back(std::move(verdict));
    }
    // A stable sort keeps models with equal display names in catalog order, so the same input
    // gives the same list.
    std::stable_sort(report.verdicts.begin(), report.verdicts.end(), [](const ModelVerdict& a, const ModelVerdict& b) {
        return composedTextOrderCompare(a.fit.displayName, b.fit.displayName) < 0;
    });

    report.volumeName = facts.volumeName;
    // The scan's display name stands in only when the volume reports no name; without a scan the
    // name stays empty.
    if (!report.volumeName && scan) report.volumeName = scan->displayName;
    report.volumeMountPath = facts.volumeMountPath;
    report.space = FreeSpace::fromStorageInfo(facts);
    // This is the caller's time, fixed before the spot test ran, and isStale counts from it.
    report.assessedAt = now;
    return report;
}

}  // namespace corvane
