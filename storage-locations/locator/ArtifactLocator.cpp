/*
 * Scans storage locations for artifact folders and reports what each one holds. Both public scans
 * run scanLocation() per location, which checks the folder, opens it once as an anchored root,
 * collects the artifact folders below it and then describes each. The LocationScan is passed by
 * reference through these steps, so that each can add to its list of unreadable paths while the
 * scan goes on. Describing an artifact joins three sources: its own index or manifest, the
 * catalog's descriptor for the matched model, and the verification ledger's record.
 */
#include "storage-locations/locator/ArtifactLocator.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include "platform/files/AnchoredWalk.hpp"
#include "platform/files/FileError.hpp"
#include "storage/environment/StorageInfo.hpp"
#include "verification/filesystem/AnchoredOpen.hpp"
#include "verification/filesystem/BoundedFileRead.hpp"
#include "verification/publications/PublicationRevisionPins.hpp"
#include "verification/publications/RetainedPublicationMatching.hpp"

namespace corvane {
namespace {

constexpr const char* indexFileName = "index.json";

// Avoids a double slash when the location is the root folder: "/" and "models" give "/models",
// while "/data" and "models" give "/data/models".
std::string childPath(const std::string& folder, const std::string& name) {
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// A path without pieces, such as "/", is returned whole, so that a display name taken from it is
// not empty.
std::string lastComponent(const std::string& path) {
    const auto pieces = nonEmptyPathPieces(path);
    return pieces.empty() ? path : std::string(pieces.back());
}

// The identity a folder's "manifest.json" gives when it is a regular file of 1 byte to 64 MiB
// read whole through the descriptor it was checked on and a container manifest.
std::optional<ArtifactIndexIdentity> containerManifestIdentity(const AnchoredFolder& folder) {
    try {
        const std::string bytes = readBoundedRegularFile(folder.descriptor(), std::string(containerManifestFileName),
                                                         ArtifactLocator::maximumDocumentBytes);
        if (bytes.empty()) return std::nullopt;
        return ArtifactIndexIdentity::containerManifest(bytes);
    } catch (const std::exception&) {
        // A missing, oversized or malformed manifest means "not a container" here, not a problem
        // to report: many ordinary folders have no such file.
        return std::nullopt;
    }
}

// A folder with an "index.json" of any kind (a link is not followed) or a container manifest.
bool isArtifactFolder(const AnchoredFolder& folder) {
    // The manifest is read only when there is no "index.json". An index that turns out to be
    // unreadable still makes the folder an artifact, and describeArtifact() reports it.
    return folder.factsOf(indexFileName).has_value() || containerManifestIdentity(folder).has_value();
}

// Notes why an entry of a walk below `folder` was not examined.
void noteProblem(const AnchoredWalkEntry& entry, const std::string& folder, LocationScan& scan) {
    const std::string problem = anchoredEntryProblem(entry);
    if (problem.empty()) return;
    // The walk's own root has an empty relative path and is listed under the folder's path. A
    // second problem for the same path replaces the first.
    scan.unreadable[entry.relativePath.empty() ? folder : childPath(folder, entry.relativePath)] = problem;
}

}  // namespace

// matcher_ is built from the member catalog_, since the parameter has been moved from by then.
// This relies on catalog_ being declared before matcher_.
ArtifactLocator::ArtifactLocator(ModelCatalogSnapshot catalog, std::shared_ptr<ArtifactVerificationLedger> ledger,
                                 std::int64_t maximumDepth)
    : maximumDepth_(maximumDepth), catalog_(std::move(catalog)), matcher_(catalog_), ledger_(std::move(ledger)) {}

DiscoveryReport ArtifactLocator::scanRegisteredLocations(StorageManaging& storage) const {
    DiscoveryReport report;
    for (const StorageKey& key : storage.rememberedKeys()) {
        std::shared_ptr<StorageScope> scope;
        try {
            scope = storage.resolveBookmark(key);
        } catch (const std::exception&) {
            // A failed resolution is not reported; it leads to the recorded path below.
            scope.reset();
        }
        if (scope) {
            // The scope is held until the scan has finished, because the access it grants is what
            // the scan reads with. Its URL can differ from the recorded path if the folder has
            // moved.
            report.locations.push_back(scanLocation(scope->url(), key));
            scope->release();
            continue;
        }
        const auto bookmark = storage.bookmark(key);
        if (!bookmark) continue;
        report.locations.push_back(scanLocation(bookmark->recordedPath, key));
    }
    // Taken after the last location, whereas each location's own time is taken when its scan
    // starts.
    report.scannedAt = std::chrono::system_clock::now();
    return report;
}

DiscoveryReport ArtifactLocator::scan(const std::vector<std::string>& locations) const {
    DiscoveryReport report;
    for (const std::string& location : locations) report.locations.push_back(scanLocation(location, std::nullopt));
    report.scannedAt = std::chrono::system_clock::now();
    return report;
}

LocationScan ArtifactLocator::scanLocation(const std::string& location,
                                           const std::optional<StorageKey>& storageKey) const {
    LocationScan scan;
    scan.scannedAt = std::chrono::system_clock::now();
    scan.storageKey = storageKey;
    scan.rootPath = standardisedFolderPath(location);
    const StorageInfo facts = StorageInfo::capture(scan.rootPath);
    scan.displayName = facts.volumeName.value_or(lastComponent(scan.rootPath));
    // A missing path, a path to a file and an unreadable folder all count as not mounted, and such
    // a scan ends without artifacts or unreadable entries.
    if (!(facts.pathExists && facts.pathIsDirectory && facts.pathIsReadable)) {
        scan.isMounted = false;
        return scan;
    }
    scan.isMounted = true;
    std::optional<AnchoredFolder> root;
    try {
        root.emplace(AnchoredFolder::openRoot(scan.rootPath));
    } catch (const FileError& error) {
        // The location still counts as mounted, since the check above passed. An error without a
        // system number is worded as an input/output error.
        scan.unreadable[scan.rootPath] = systemErrorText(error.errorNumber().value_or(EIO));
        return scan;
    }
    std::vector<std::string> folders;
    collectArtifactFolders(*root, folders, scan);
    for (const std::string& relative : folders) {
        const std::string folder = relative.empty() ? scan.rootPath : childPath(scan.rootPath, relative);
        try {
            // The folder is opened again from the root by its relative path. If it has gone since
            // the walk, this artifact alone is lost and the loop goes on.
            scan.artifacts.push_back(describeArtifact(root->folderAt(relative), folder, scan));
        } catch (const FileError& error) {
            scan.unreadable[folder] = systemErrorText(error.errorNumber().value_or(EIO));
        }
    }
    std::stable_sort(scan.artifacts.begin(), scan.artifacts.end(),
                     [](const DiscoveredArtifact& a, const DiscoveredArtifact& b) { return a.rootPath < b.rootPath; });
    return scan;
}

void ArtifactLocator::collectArtifactFolders(const AnchoredFolder& root, std::vector<std::string>& collected,
                                             LocationScan& scan) const {
    // A location that is itself an artifact is recorded as the empty path and not searched
    // further.
    if (isArtifactFolder(root)) {
        collected.emplace_back();
        return;
    }
    AnchoredWalkOptions options;
    options.maximumDepth = maximumDepth_;
    walkAnchored(
        root,
        [&](const AnchoredWalkEntry& entry) {
            // Tested before noteProblem(), so a hidden entry is left out without being listed as
            // unreadable.
            if (entry.name == skippedDirectoryName || entry.name.starts_with('.')) return AnchoredWalkStep::skip;
            noteProblem(entry, scan.rootPath, scan);
            if (entry.kind != AnchoredWalkEntry::Kind::folder) return AnchoredWalkStep::skip;
            // entry.folder is dereferenced only after the kind check above has shown the entry to
            // be a folder.
            if (!isArtifactFolder(*entry.folder)) return AnchoredWalkStep::descend;
            collected.push_back(entry.relativePath);
            // Not descending keeps an artifact nested inside another from being listed as a second
            // one; its files count towards the outer artifact's totals.
            return AnchoredWalkStep::skip;
        },
        options);
}

DiscoveredArtifact ArtifactLocator::describeArtifact(const AnchoredFolder& opened, const std::string& folder,
                                                     LocationScan& scan) const {
    DiscoveredArtifact artifact;
    artifact.rootPath = folder;
    artifact.locationPath = scan.rootPath;
    artifact.scannedAt = scan.scannedAt;

    // The index, read through a descriptor that follows no link and waits on no pipe, at most 64 MiB.
    try {
        artifact.index = ArtifactIndexIdentity::parse(
            readBoundedRegularFile(opened.descriptor(), indexFileName, maximumDocumentBytes));
    } catch (const std::exception&) {
        // Reached when the index is missing, unreadable or malformed. A valid container manifest
        // then identifies the folder and no problem is noted. Otherwise the artifact stays in the
        // report with an unreadable identity, so its size on disk is still shown.
        if (auto manifest = containerManifestIdentity(opened)) {
            artifact.index = std::move(*manifest);
        } else {
            scan.unreadable[childPath(folder, indexFileName)] = "index.json could not be read";
            artifact.index = ArtifactIndexIdentity::unreadable();
        }
    }

    artifact.model = matcher_.match(artifact.index);
    std::optional<ModelDescriptor> descriptor;
    if (artifact.model) {
        // A retained publication takes precedence over the catalog's descriptor for the model,
        // because the expected file count and bytes below must describe the publication this copy
        // matches.
        if (const auto retained =
                RetainedPublicationMatching::retainedPublication(catalog_, *artifact.model, artifact.index)) {
            descriptor = retainedDescriptor(*retained, ledger_->carryForwardCandidate(folder));
        } else {
            descriptor = catalog_.descriptor(*artifact.model);
        }
    }

    const Totals totals = measureArtifact(opened, folder, scan);
    artifact.bytesOnDisk = totals.bytes;
    artifact.fileCount = totals.files;
    artifact.metadataOverflowed = totals.overflowed;

    ArtifactVerificationLookup lookup;
    lookup.rootPath = folder;
    lookup.model = artifact.model;
    // Without a descriptor the repository stays unset and the lookup rests on the path, the model
    // and the index.
    if (descriptor) lookup.repository = descriptor->source.repoRef();
    lookup.index = artifact.index;
    const auto record = ledger_->verification(lookup);

    // The name comes from the descriptor, then the first repository the index lists, then the
    // folder's name. Expected totals are set only with a descriptor.
    if (descriptor) {
        artifact.displayName = descriptor->displayName;
        artifact.expectedFileCount = descriptor->totalFileCount();
        artifact.expectedBytes = descriptor->totalBytes();
    } else if (!artifact.index.repositories.empty()) {
        artifact.displayName = artifact.index.repositories.front().repoID;
    } else {
        artifact.displayName = lastComponent(folder);
    }
    artifact.verification = record ? record->state : ArtifactVerification::unverified;
    // The check time is copied only with a state other than unverified, so an unverified artifact
    // shows no verification date.
    if (record && record->state != ArtifactVerification::unverified) artifact.verifiedAt = record->checkedAt;
    return artifact;
}

ArtifactLocator::Totals ArtifactLocator::measureArtifact(const AnchoredFolder& opened, const std::string& folder,
                                                         LocationScan& scan) const {
    Totals totals;
    // Can run for many entries once a total is full; it sets the same flag and the same message
    // under the same path each time.
    const auto saturate = [&] {
        totals.overflowed = true;
        scan.unreadable[folder] = "the artifact's file count or byte total exceeds what this build can represent";
    };
    // Unlike the search for artifact folders, this walk is not given maximumDepth_, and it counts
    // hidden files other than the ignored name.
    walkAnchored(opened, [&](const AnchoredWalkEntry& entry) {
        if (entry.name == skippedDirectoryName) return AnchoredWalkStep::skip;
        noteProblem(entry, folder, scan);
        if (entry.kind != AnchoredWalkEntry::Kind::regularFile || entry.name == ignoredFileName)
            return AnchoredWalkStep::descend;
        bool saturated = false;
        // Compares with the room left before adding, as an unsigned sum would wrap round to a
        // small number. With 10 bytes of room, a 10-byte file fits exactly, while an 11-byte file
        // pins the total at the maximum and marks it overflowed.
        if (entry.sizeBytes > std::numeric_limits<std::uint64_t>::max() - totals.bytes) {
            totals.bytes = std::numeric_limits<std::uint64_t>::max();
            saturated = true;
        } else {
            totals.bytes += entry.sizeBytes;
        }
        // The count stays at its maximum, since incrementing a signed integer past it is
        // undefined. The walk goes on, so later problems are still noted.
        if (totals.files == std::numeric_limits<std::int64_t>::max()) {
            saturated = true;
        } else {
            ++totals.files;
        }
        if (saturated) saturate();
        return AnchoredWalkStep::descend;
    });
    return totals;
}

}  // namespace corvane
