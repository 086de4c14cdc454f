// Finds the model copies in the user's storage locations: walks a shallow tree below each
// registered folder, recognises artifact folders by their "index.json" or a container
// "manifest.json", identifies each against the catalog, measures what lies on disk and attaches
// what the verification ledger accepts for it. It only reads: no file but "index.json" and
// "manifest.json" is opened, both through a descriptor that follows no link, waits on no pipe and
// reads no more than 64 MiB. Every walk runs below the location's own descriptor: no symbolic link
// is followed and no other mount (a bind mount) entered. Nothing it finds stops a scan; failures,
// and entries on another mount, are listed per location.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/snapshot/ModelCatalogSnapshot.hpp"
#include "platform/files/AnchoredWalk.hpp"
#include "storage-locations/discovery/DiscoveryReport.hpp"
#include "storage-locations/manager/StorageManaging.hpp"
#include "storage-locations/verification-ledger/ArtifactVerificationLedger.hpp"
#include "verification/identity/ArtifactIdentityMatcher.hpp"

namespace corvane {

class ArtifactLocator {
public:
    // Below this name nothing is examined or counted.
    static constexpr std::string_view skippedDirectoryName = ".cache";
    // Files of this name are not counted in an artifact's totals.
    static constexpr std::string_view ignoredFileName = ".DS_Store";
    // The largest "index.json" or "manifest.json" read (inclusive).
    static constexpr std::uint64_t maximumDocumentBytes = 67'108'864;

    ArtifactLocator(ModelCatalogSnapshot catalog, std::shared_ptr<ArtifactVerificationLedger> ledger,
                    std::int64_t maximumDepth = 2);

    // One scan per registered key, in the storage manager's key order; a key whose bookmark does
    // not resolve is scanned at its recorded path, one without a bookmark record is left out.
    DiscoveryReport scanRegisteredLocations(StorageManaging& storage) const;
    // One scan per folder, in order, without storage keys.
    DiscoveryReport scan(const std::vector<std::string>& locations) const;
    LocationScan scanLocation(const std::string& location, const std::optional<StorageKey>& storageKey) const;

    std::int64_t maximumDepth() const noexcept { return maximumDepth_; }

private:
    struct Totals {
        std::uint64_t bytes = 0;
        std::int64_t files = 0;
        bool overflowed = false;
    };

    // The artifact folders' paths relative to the root ("" for the root itself).
    void collectArtifactFolders(const AnchoredFolder& root, std::vector<std::string>& collected,
                                LocationScan& scan) const;
    DiscoveredArtifact describeArtifact(const AnchoredFolder& opened, const std::string& folder,
                                        LocationScan& scan) const;
    Totals measureArtifact(const AnchoredFolder& opened, const std::string& folder, LocationScan& scan) const;

    std::int64_t maximumDepth_;
    ModelCatalogSnapshot catalog_;
    ArtifactIdentityMatcher matcher_;
    std::shared_ptr<ArtifactVerificationLedger> ledger_;
};

}  // namespace corvane
