// The values of one model's row in the catalog list and the texts worked out from them: the
// leading state and its symbol, the described copy, the status sentence, the size and the spoken
// value. Pure: every text is recomputed from the seven inputs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/downloads/DownloadState.hpp"
#include "catalog/fitness/PlatformFitness.hpp"
#include "conversations/fixtures/CatalogEntry.hpp"
#include "storage-locations/discovery/DiscoveryReport.hpp"
#include "ui/kit/ValueText.hpp"
#include "ui/page/PageStatus.hpp"

namespace corvane {

struct ModelRowLocation {
    std::string name;
    bool isMounted = false;
    bool operator==(const ModelRowLocation&) const = default;
};

struct ModelRowLeadingState {
    enum class Kind {
        download,
        locationUnknown,
        scannedIncomplete,
        scannedUnverified,
        scannedSpotChecked,
        scannedFullyVerified
    };
    Kind kind = Kind::locationUnknown;
    DownloadState state;  // meaningful for `download` only

    static ModelRowLeadingState make(const std::vector<DiscoveredArtifact>& installations, bool hasStorageLocation,
                                     const DownloadState& state);
    // The mark's symbol when the publisher is not recognised.
    std::string fallbackSymbol() const;

    bool operator==(const ModelRowLeadingState& other) const {
        return kind == other.kind && (kind != Kind::download || state == other.state);
    }
};

struct ModelRowStatusText {
    CVPageStatusTone tone = CVPageStatusTone::idle;
    std::string sentence;
    bool operator==(const ModelRowStatusText&) const = default;
};

struct ModelRowQuantity {
    std::string text;
    ValueProvenance provenance = ValueProvenance::declared;
    bool operator==(const ModelRowQuantity&) const = default;
};

// The seven inputs of a catalog row, in the order the row takes them.
struct ModelRowValues {
    CatalogEntry entry;
    DownloadState state;
    PlatformFitness fitness;
    std::optional<std::string> note;
    std::vector<DiscoveredArtifact> installations;
    std::map<std::string, ModelRowLocation> locations;
    bool hasStorageLocation = false;

    ModelRowLeadingState leadingState() const {
        return ModelRowLeadingState::make(installations, hasStorageLocation, state);
    }
    std::optional<DiscoveredArtifact> preferredInstallation() const {
        return preferredInstallationOf(installations, locations);
    }
    ModelRowStatusText status() const { return statusOf(state, installations, locations, hasStorageLocation); }
    ModelRowQuantity quantity() const;
    std::string accessibilityValue() const;
    // A refused model's row is drawn lighter.
    double opacity() const { return fitness.verdict == PlatformFitness::Verdict::refused ? 0.62 : 1.0; }
    bool noteIsCaution() const { return fitness.verdict == PlatformFitness::Verdict::refused; }

    static std::optional<DiscoveredArtifact> preferredInstallationOf(
        const std::vector<DiscoveredArtifact>& installations, const std::map<std::string, ModelRowLocation>& locations);
    static ModelRowStatusText statusOf(const DownloadState& state, const std::vector<DiscoveredArtifact>& installations,
                                       const std::map<std::string, ModelRowLocation>& locations,
                                       bool hasStorageLocation);
    // The transfer's own line; none for a transfer not started or waiting for a destination.
    static std::optional<ModelRowStatusText> transferLine(const DownloadState& state);
};

// The shortage sentence: "Needs <need + headroom> free here. <available> is free."
std::string modelRowFreeSpaceText(std::uint64_t needBytes, std::uint64_t headroomBytes, std::int64_t availableBytes);

// Terms of one copy the row's rules use.
bool copyIsProvablyIncomplete(const DiscoveredArtifact& copy);
bool copyIsKnownComplete(const DiscoveredArtifact& copy);

}  // namespace corvane
