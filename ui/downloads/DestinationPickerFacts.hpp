// What the destination picker says about a model, the volumes and the chosen folder, worked out
// in one pass from a copy of its inputs (so it can run away from the window): the summary facts,
// each volume's verdict, where the model folder goes, what is still to download, the capacity
// verdict and the "Ready to start" rows and cards. Qt-free.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conversations/fixtures/CatalogEntry.hpp"
#include "hub/destinations/DownloadDestinationLayout.hpp"
#include "hub/options/DownloadOptions.hpp"
#include "hub/plans/DownloadPlan.hpp"
#include "storage-locations/manager/StorageManaging.hpp"
#include "storage-locations/space/FreeSpace.hpp"
#include "storage-locations/space/VolumeDescriptor.hpp"
#include "ui/downloads/VolumeQuestions.hpp"

namespace corvane {

enum class DownloadFactProvenance { measured, declared };
enum class DownloadCardTone { caution, refuse };

// One labelled value; `positive` paints the value in the "ok" colour.
struct DownloadMetric {
    std::string label;
    std::string value;
    DownloadFactProvenance provenance = DownloadFactProvenance::measured;
    std::optional<std::string> detail;
    bool positive = false;
    bool operator==(const DownloadMetric&) const = default;
};

struct DownloadCard {
    std::string headline;
    std::string message;
    std::optional<std::string> namedError;
    DownloadCardTone tone = DownloadCardTone::refuse;
    bool operator==(const DownloadCard&) const = default;
};

struct DestinationPickerInputs {
    ModelID model;
    std::optional<CatalogEntry> entry;
    std::optional<DownloadPlan> plan;
    bool hasRuntime = false;
    std::vector<VolumeDescriptor> volumes;
    std::optional<VolumeDescriptor> selected;
    std::optional<std::string> destination;
    DownloadOptions options;
};

struct DestinationVolumeFacts {
    VolumeDescriptor volume;
    std::uint64_t requiredBytes = 0;
    std::uint64_t headroomBytes = 0;
    SpaceVerdict verdict{SpaceVerdict::Unknown{}};
};

// The "Ready to start" panel, place by place.
struct DestinationVerdictFacts {
    DownloadMetric chosenFolder;
    std::optional<DownloadMetric> modelFolder;
    std::optional<std::string> savedTo;
    std::optional<DownloadCard> noFolderName;
    std::optional<DownloadCard> occupied;
    DownloadMetric size;
    std::optional<DownloadMetric> space;
    std::optional<DownloadCard> capacity;
};

struct DestinationPickerFacts {
    std::vector<DownloadMetric> summary;
    std::optional<DownloadCard> compatibility;
    std::vector<DestinationVolumeFacts> volumes;
    std::optional<DownloadDestinationLayout> layout;
    std::optional<FreeSpace> destinationFreeSpace;
    SpaceVerdict capacityVerdict{SpaceVerdict::Unknown{}};
    std::uint64_t keptFreeBytes = 0;
    std::optional<DestinationVerdictFacts> verdict;
    // The chosen folder's volume did not answer in time: no layout could be read.
    bool destinationSilent = false;
};

// Reads the file system and asks `storage` about the volumes; fails never. With `questions`, a
// volume (or the chosen folder) that does not answer in time gets an `unknown` verdict.
DestinationPickerFacts computeDestinationPickerFacts(std::shared_ptr<const DestinationPickerInputs> inputs,
                                                     std::shared_ptr<StorageManaging> storage,
                                                     IndexVerdictRule indexVerdict,
                                                     std::shared_ptr<VolumeQuestions> questions = nullptr);

// Pieces, for the widgets and tests.
struct DestinationPickerText {
    static constexpr std::string_view noDestinationReason = "Choose a destination folder first.";

    // Catalog payload plus metadata bytes (saturating); 0 without an entry.
    static std::uint64_t declaredBytes(const std::optional<CatalogEntry>& entry);
    // "Needs <need + headroom> free here. <available> is free." (one decimal each).
    static std::string freeSpaceText(std::uint64_t need, std::uint64_t headroom, std::int64_t available);
    static std::string folderExplanation(const std::optional<CatalogEntry>& entry);
    // The folder's last path component, else its path.
    static std::string displayName(const std::string& folder);
    // What a volume row's verdict or the capacity card says, with the advice for a short volume.
    static std::string freeUpAdvice(const std::optional<FreeSpace>& space);
};

}  // namespace corvane
