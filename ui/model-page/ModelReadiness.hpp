// A model's compatibility and readiness in words: whether this version can run it on this device,
// whether its files are here and proven, the page's one-line readiness sentence, the line of each
// local copy and the kind label of a catalog model.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/downloads/DownloadState.hpp"
#include "app/orchestration/RunAvailability.hpp"
#include "catalog/descriptor/ModelDescriptor.hpp"
#include "catalog/fitness/PlatformFitness.hpp"
#include "storage-locations/discovery/DiscoveryReport.hpp"
#include "ui/kit/StatusChip.hpp"
#include "ui/model-page/KeptFilesSummary.hpp"
#include "ui/page/PageStatus.hpp"

namespace corvane {

// A tone and a sentence or phrase of a status line.
struct PageStatusText {
    CVPageStatusTone tone = CVPageStatusTone::idle;
    std::string text;
    bool operator==(const PageStatusText&) const = default;
};

struct ModelReadinessPresentationValue {
    std::string status;
    std::string reason;
    StatusChipTone tone = StatusChipTone::neutral;
    std::string line;

    static ModelReadinessPresentationValue compatibility(const std::string& modelName, PlatformFitness::Verdict verdict,
                                                         const std::string& fitnessReason,
                                                         ModelRunAvailability availability);
    static ModelReadinessPresentationValue readiness(const std::vector<DiscoveredArtifact>& copies,
                                                     const std::vector<DiscoveredArtifact>& mountedCopies);
    // The summary row's tone: neutral idle, ok ready, everything else attention.
    static CVPageStatusTone pageTone(StatusChipTone tone);

    bool operator==(const ModelReadinessPresentationValue&) const = default;
};

struct ModelReadinessTexts {
    // The page's readiness sentence: the transfer's own sentence where it speaks, else the copies'.
    // With a local digest record, a verified copy is said to match that record, not the publisher.
    static PageStatusText readinessLine(const DownloadState& state, const KeptFilesSummary& summary,
                                        const std::optional<std::string>& volumeName,
                                        const std::vector<DiscoveredArtifact>& copies,
                                        const std::vector<DiscoveredArtifact>& mountedCopies,
                                        const std::optional<std::string>& locationName,
                                        const std::optional<std::string>& localDigestRecord = std::nullopt);
    // One copy in the list of copies, and its files-and-verification half.
    static std::string copyLine(const DiscoveredArtifact& copy, const std::string& locationName, bool isMounted);
    static std::string copyFilesSummary(const DiscoveredArtifact& copy);
    // "Text chat, mixture of experts, MIT" and the like; absent when no part is known.
    static std::optional<std::string> kindLabel(const ModelDescriptor& descriptor);
    // The licence name up to the first "(", ";" or ",", trimmed; absent when that leaves nothing.
    static std::optional<std::string> licenseShortName(const std::string& licenseName);
};

}  // namespace corvane
