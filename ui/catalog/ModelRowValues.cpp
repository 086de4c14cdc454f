/*
 * Works out the texts and marks of one catalog row from a model's copies on disk, the known
 * folders and the transfer's state. Each copy is first judged complete or incomplete by its
 * missing-file count, and those judgements feed both the leading state and the choice of the copy
 * to describe. The status sentence tries the transfer first and then the chosen copy, while the
 * size tries the chosen copy first and then the published total. Both choose through
 * preferredInstallationOf, so they speak of the same copy. Nothing is stored between calls, so
 * they may come in any order.
 */
#include "ui/catalog/ModelRowValues.hpp"

#include <limits>

#include "display-text/CVFormat.hpp"

namespace corvane {

namespace {

// Gives the check levels an explicit order, so strictlyBetter does not depend on how the enum is
// declared. Only the order of the numbers counts.
int verificationRank(ArtifactVerification verification) {
    switch (verification) {
        case ArtifactVerification::unverified:
            return 0;
        case ArtifactVerification::spotChecked:
            return 1;
        case ArtifactVerification::fullyVerified:
            return 2;
    }
    return 0;
}

// Whether `candidate` beats `best` by the first rule that tells them apart.
bool strictlyBetter(const DiscoveredArtifact& candidate, const DiscoveredArtifact& best) {
    // Whole means not provably incomplete: a copy whose missing count is unknown still counts as
    // whole and beats a copy known to lack files, even a larger or better verified one.
    const bool candidateWhole = !copyIsProvablyIncomplete(candidate);
    const bool bestWhole = !copyIsProvablyIncomplete(best);
    if (candidateWhole != bestWhole) return candidateWhole;
    const int candidateRank = verificationRank(candidate.verification);
    const int bestRank = verificationRank(best.verification);
    if (candidateRank != bestRank) return candidateRank > bestRank;
    // The comparison is strict, so two equal copies do not beat each other and the one met first
    // stays chosen.
    return candidate.bytesOnDisk > best.bytesOnDisk;
}

// The last component of a path, trailing separators ignored ("/" stays "/").
std::string lastPathComponent(const std::string& path) {
    // "/Volumes/Models//" is cut to "/Volumes/Models" and yields "Models". Stopping at 1 keeps a
    // lone "/", and an empty path skips the loop and comes back empty.
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    const std::string trimmed = path.substr(0, end);
    if (trimmed == "/") return trimmed;
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Only a count of exactly 1 drops the "s": "1 file", but "0 files" and "3 files".
std::string plural(std::int64_t count, const std::string& word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

}  // namespace

// False does not mean complete. With overflowed metadata or no missing count, both this and
// copyIsKnownComplete return false, so neither can stand in for the negation of the other.
bool copyIsProvablyIncomplete(const DiscoveredArtifact& copy) {
    if (copy.metadataOverflowed) return false;
    const auto missing = copy.missingFileCount();
    return missing && *missing > 0;
}

bool copyIsKnownComplete(const DiscoveredArtifact& copy) {
    if (copy.metadataOverflowed) return false;
    const auto missing = copy.missingFileCount();
    return missing && *missing <= 0;
}

// Copies on disk outrank the transfer: as soon as there is one, the state argument is ignored and
// the result carries a default state.
ModelRowLeadingState ModelRowLeadingState::make(const std::vector<DiscoveredArtifact>& installations,
                                                bool hasStorageLocation, const DownloadState& state) {
    using Kind = ModelRowLeadingState::Kind;
    if (!installations.empty()) {
        bool anyComplete = false, spot = false, full = false, incomplete = false;
        for (const auto& copy : installations) {
            // Only a copy known to be complete may lend its check level to the mark. A fully
            // verified copy lacking 2 files beside an unverified one lacking 0 gives
            // scannedUnverified.
            if (copyIsKnownComplete(copy)) {
                anyComplete = true;
                full = full || copy.verification == ArtifactVerification::fullyVerified;
                spot = spot || copy.verification == ArtifactVerification::spotChecked;
            }
            incomplete = incomplete || copyIsProvablyIncomplete(copy);
        }
        // The best finding among the copies wins, so the tests run from strongest to weakest. An
        // incomplete copy shows only when no copy is known to be complete.
        if (full) return {Kind::scannedFullyVerified, {}};
        if (spot) return {Kind::scannedSpotChecked, {}};
        if (anyComplete) return {Kind::scannedUnverified, {}};
        if (incomplete) return {Kind::scannedIncomplete, {}};
        // Reached when the completeness of every copy is unknown.
        return {Kind::scannedUnverified, {}};
    }
    // A Ready transfer is let through without a storage location, so a finished download keeps its
    // own mark instead of locationUnknown.
    if (!hasStorageLocation && !std::holds_alternative<DownloadState::Ready>(state.value))
        return {Kind::locationUnknown, {}};
    return {Kind::download, state};
}

std::string ModelRowLeadingState::fallbackSymbol() const {
    switch (kind) {
        case Kind::locationUnknown:
            return "cube.transparent";
        case Kind::scannedSpotChecked:
        case Kind::scannedFullyVerified:
            return "cube.fill";
        case Kind::download:
        case Kind::scannedIncomplete:
        case Kind::scannedUnverified:
            return "cube";
    }
    return "cube";
}

// Mounted copies compete among themselves first, and the others are considered only if none is
// mounted. The result is empty only for an empty list, and it is a copy, so it does not depend on
// the caller's vector staying alive.
std::optional<DiscoveredArtifact> ModelRowValues::preferredInstallationOf(
    const std::vector<DiscoveredArtifact>& installations, const std::map<std::string, ModelRowLocation>& locations) {
    // These pointers lead into `installations`, which must not change while they are in use.
    std::vector<const DiscoveredArtifact*> candidates;
    for (const auto& copy : installations) {
        // A copy whose folder is not in the map counts as not mounted.
        const auto location = locations.find(copy.locationPath);
        if (location != locations.end() && location->second.isMounted) candidates.push_back(&copy);
    }
    if (candidates.empty())
        for (const auto& copy : installations) candidates.push_back(&copy);
    if (candidates.empty()) return std::nullopt;
    const DiscoveredArtifact* best = candidates.front();
    // Of two mounted, whole copies, a spot-checked one of 8 GB beats an unverified one of 9 GB,
    // because the check level is compared before the size.
    for (const auto* candidate : candidates)
        if (strictlyBetter(*candidate, *best)) best = candidate;
    return *best;
}

// The visitor has one overload per state and no catch-all, so a state added to the variant without
// its own overload stops the build here.
std::optional<ModelRowStatusText> ModelRowValues::transferLine(const DownloadState& state) {
    using T = CVPageStatusTone;
    struct Visitor {
        std::optional<ModelRowStatusText> operator()(const DownloadState::Active& s) const {
            return ModelRowStatusText{T::moving, "Downloading, " + CVFormat::bytes(s.snapshot.verifiedBytes) + " of " +
                                                     CVFormat::bytes(s.snapshot.totalBytes)};
        }
        std::optional<ModelRowStatusText> operator()(const DownloadState::Paused& s) const {
            return ModelRowStatusText{T::attention, "Paused at " + CVFormat::bytes(s.snapshot.verifiedBytes) + " of " +
                                                        CVFormat::bytes(s.snapshot.totalBytes)};
        }
        std::optional<ModelRowStatusText> operator()(const DownloadState::Interrupted& s) const {
            return ModelRowStatusText{T::attention, "Interrupted — " + s.reason.message()};
        }
        std::optional<ModelRowStatusText> operator()(const DownloadState::Verifying&) const {
            return ModelRowStatusText{T::moving, "Checking downloaded files"};
        }
        std::optional<ModelRowStatusText> operator()(const DownloadState::Cancelled&) const {
            return ModelRowStatusText{T::idle, "Cancelled"};
        }
        std::optional<ModelRowStatusText> operator()(const DownloadState::Ready&) const {
            return ModelRowStatusText{T::ready, "Downloaded and checked"};
        }
        std::optional<ModelRowStatusText> operator()(const DownloadState::Incomplete& s) const {
            return ModelRowStatusText{T::attention, plural(s.missingFiles, "file") + " did not verify"};
        }
        std::optional<ModelRowStatusText> operator()(const DownloadState::Failed&) const {
            return ModelRowStatusText{T::attention, "The transfer failed"};
        }
        std::optional<ModelRowStatusText> operator()(const DownloadState::ResolvingIndex&) const {
            return ModelRowStatusText{T::moving, "Preparing the transfer"};
        }
        // An empty result sends statusOf on to the copies on disk.
        std::optional<ModelRowStatusText> operator()(const DownloadState::NotStarted&) const { return std::nullopt; }
        std::optional<ModelRowStatusText> operator()(const DownloadState::AwaitingDestination&) const {
            return std::nullopt;
        }
    };
    return std::visit(Visitor{}, state.value);
}

ModelRowStatusText ModelRowValues::statusOf(const DownloadState& state,
                                            const std::vector<DiscoveredArtifact>& installations,
                                            const std::map<std::string, ModelRowLocation>& locations,
                                            bool hasStorageLocation) {
    // A cancelled or finished transfer gives way to the copies, so the row can name the folder
    // that holds the model. Without copies its own line is still shown, and a transfer in any
    // other state with a line hides the copies.
    const bool endedWithCopies = (std::holds_alternative<DownloadState::Cancelled>(state.value) ||
                                  std::holds_alternative<DownloadState::Ready>(state.value)) &&
                                 !installations.empty();
    if (!endedWithCopies)
        if (auto line = transferLine(state)) return *line;

    using T = CVPageStatusTone;
    const auto copy = preferredInstallationOf(installations, locations);
    // No copy here means that `installations` is empty, since unmounted copies are also accepted
    // as a fallback.
    if (!copy)
        return hasStorageLocation ? ModelRowStatusText{T::idle, "Not on this device"}
                                  : ModelRowStatusText{T::idle, "No folder added to look in"};
    // Counts all copies, mounted or not: 1 adds nothing, 2 adds ", 2 copies".
    const std::string suffix =
        installations.size() >= 2 ? ", " + std::to_string(installations.size()) + " copies" : std::string();
    const auto location = locations.find(copy->locationPath);
    const std::string name =
        location != locations.end() ? location->second.name : lastPathComponent(copy->locationPath);
    // Mounted copies are preferred, so getting here means that none of the copies is mounted. This
    // comes before the checks on the files, so a disconnected folder is reported as such whatever
    // its copy's condition.
    if (location == locations.end() || !location->second.isMounted)
        return {T::attention, name + " is not connected" + suffix};
    // Tested before the check level, so a fully verified copy that lacks files is not called
    // ready.
    if (copyIsProvablyIncomplete(*copy)) return {T::attention, "On " + name + ", files are missing" + suffix};
    switch (copy->verification) {
        case ArtifactVerification::unverified:
            return {T::attention, "On " + name + ", not verified" + suffix};
        case ArtifactVerification::spotChecked:
            return {T::attention, "On " + name + ", a sample matched" + suffix};
        case ArtifactVerification::fullyVerified:
            break;
    }
    return {T::ready, "Ready on " + name + suffix};
}

// The provenance goes with the source of the number: measured for a copy on disk, even on an
// unmounted folder, and declared for the published total.
ModelRowQuantity ModelRowValues::quantity() const {
    if (const auto copy = preferredInstallation())
        return {CVFormat::bytesOrNotMeasured(copy->bytesOnDisk), ValueProvenance::measured};
    return {CVFormat::bytesOrNotPublished(entry.descriptor.totalBytes()), ValueProvenance::declared};
}

std::string ModelRowValues::accessibilityValue() const {
    std::string spoken = status().sentence + ". " + quantity().text;
    if (note) spoken += ". " + *note;
    spoken += ". " + fitness.reason;
    return spoken;
}

// The addition reports overflow instead of wrapping round to a small number: 8 and 2 give 10,
// while the largest 64-bit value plus 1 gives "more than any drive has".
std::string modelRowFreeSpaceText(std::uint64_t needBytes, std::uint64_t headroomBytes, std::int64_t availableBytes) {
    std::uint64_t needed = 0;
    const std::string neededPart = __builtin_add_overflow(needBytes, headroomBytes, &needed)
                                       ? std::string("more than any drive has")
                                       : CVFormat::bytes(needed, 1);
    // Zero and negative values both read "Nothing is free."
    const std::string availablePart =
        availableBytes > 0 ? CVFormat::signedBytes(availableBytes, 1) + " is free." : std::string("Nothing is free.");
    return "Needs " + neededPart + " free here. " + availablePart;
}

}  // namespace corvane
