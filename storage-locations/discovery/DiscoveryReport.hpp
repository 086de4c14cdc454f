// The outcome of scanning the registered storage locations for model artifacts: per location
// whether it could be reached, the artifact folders found (what each is, its size against what the
// catalog expects, its verdict) and what could not be read. Queries fold the copies of one folder
// reached twice (overlapping locations, /var and /private/var) into the preferred copy.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalog/identity/ModelIdentity.hpp"
#include "hub/verification-report/ArtifactVerification.hpp"
#include "platform/json/DateText.hpp"
#include "storage-locations/ledger/StorageBookmark.hpp"
#include "verification/index/ArtifactIndexIdentity.hpp"

namespace corvane {

struct DiscoveredArtifact {
    std::string rootPath;
    std::string locationPath;
    ArtifactIndexIdentity index;
    std::optional<ModelID> model;
    std::string displayName;
    std::uint64_t bytesOnDisk = 0;  // saturates
    std::int64_t fileCount = 0;     // saturates
    bool metadataOverflowed = false;
    std::optional<std::int64_t> expectedFileCount;
    std::optional<std::uint64_t> expectedBytes;
    ArtifactVerification verification = ArtifactVerification::unverified;
    std::optional<SystemTime> verifiedAt;
    SystemTime scannedAt;

    bool isRecognized() const noexcept { return model.has_value(); }
    // Expected minus found (negative when more lie there); saturates rather than overflowing.
    std::optional<std::int64_t> missingFileCount() const;
    // Absent when the totals overflowed or nothing is expected.
    std::optional<bool> isComplete() const;
    // Bytes on disk over expected bytes, at most 1; absent when overflowed or nothing (or 0) expected.
    std::optional<double> completionFraction() const;

    bool operator==(const DiscoveredArtifact&) const = default;
};

struct LocationScan {
    std::string rootPath;
    std::string displayName;
    bool isMounted = false;
    std::optional<StorageKey> storageKey;
    std::vector<DiscoveredArtifact> artifacts;  // ascending by rootPath
    std::map<std::string, std::string> unreadable;
    SystemTime scannedAt;

    // This scan's artifacts of the model, in order, duplicates kept.
    std::vector<DiscoveredArtifact> artifactsFor(const ModelID& model) const;

    bool operator==(const LocationScan&) const = default;
};

struct DiscoveryReport {
    std::vector<LocationScan> locations;
    SystemTime scannedAt;

    // No locations, scanned at the earliest representable time: a scan that has not happened.
    static const DiscoveryReport& empty();

    // One per artifact folder (folded by canonical root path), the preferred copy of each, in the
    // order each folder was first met.
    std::vector<DiscoveredArtifact> artifactsFor(const ModelID& model) const;
    std::vector<DiscoveredArtifact> mountedArtifactsFor(const ModelID& model) const;
    std::vector<DiscoveredArtifact> allArtifacts() const;
    std::vector<DiscoveredArtifact> unrecognizedArtifacts() const;
    bool hasArtifactsFor(const ModelID& model) const;
    bool hasMountedArtifactsFor(const ModelID& model) const;

    bool operator==(const DiscoveryReport&) const = default;
};

}  // namespace corvane
