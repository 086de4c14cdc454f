#include "storage-locations/locator/ArtifactLocator.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <system_error>

#include <sys/stat.h>

#include "platform/files/FileError.hpp"
#include "storage/environment/StorageInfo.hpp"
#include "verification/filesystem/AnchoredOpen.hpp"
#include "verification/filesystem/BoundedFileRead.hpp"
#include "verification/publications/PublicationRevisionPins.hpp"
#include "verification/publications/RetainedPublicationMatching.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* indexFileName = "index.json";

std::string childPath(const std::string& folder, const std::string& name) {
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

std::string lastComponent(const std::string& path) {
    const auto pieces = nonEmptyPathPieces(path);
    return pieces.empty() ? path : std::string(pieces.back());
}

// An entry of that name exists in the folder, whatever kind it is (a link is not followed).
bool entryExists(const std::string& folder, const char* name) {
    struct stat facts {};
    return ::lstat(childPath(folder, name).c_str(), &facts) == 0;
}

// The identity a folder's "manifest.json" gives when it is a regular file of 1 byte to 64 MiB
// read whole through the descriptor it was checked on and a container manifest.
std::optional<ArtifactIndexIdentity> containerManifestIdentity(const std::string& folder) {
    try {
        const std::string bytes = readBoundedRegularFile(folder, std::string(containerManifestFileName),
                                                         ArtifactLocator::maximumDocumentBytes);
        if (bytes.empty()) return std::nullopt;
        return ArtifactIndexIdentity::containerManifest(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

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
            scope.reset();
        }
        if (scope) {
            report.locations.push_back(scanLocation(scope->url(), key));
            scope->release();
            continue;
        }
        const auto bookmark = storage.bookmark(key);
        if (!bookmark) continue;
        report.locations.push_back(scanLocation(bookmark->recordedPath, key));
    }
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
    if (!(facts.pathExists && facts.pathIsDirectory && facts.pathIsReadable)) {
        scan.isMounted = false;
        return scan;
    }
    scan.isMounted = true;
    std::vector<std::string> folders;
    collectArtifactFolders(scan.rootPath, 0, folders, scan);
    for (const std::string& folder : folders) scan.artifacts.push_back(describeArtifact(folder, scan));
    std::stable_sort(scan.artifacts.begin(), scan.artifacts.end(),
                     [](const DiscoveredArtifact& a, const DiscoveredArtifact& b) { return a.rootPath < b.rootPath; });
    return scan;
}

void ArtifactLocator::collectArtifactFolders(const std::string& folder, std::int64_t depth,
                                             std::vector<std::string>& collected, LocationScan& scan) const {
    if (entryExists(folder, indexFileName) || containerManifestIdentity(folder)) {
        collected.push_back(folder);
        return;
    }
    if (depth >= maximumDepth_) return;
    std::error_code error;
    fs::directory_iterator listing(folder, error);
    if (error) {
        scan.unreadable[folder] = error.message();
        return;
    }
    std::vector<std::string> entries;
    for (; listing != fs::directory_iterator(); listing.increment(error)) {
        if (error) break;
        entries.push_back(listing->path().string());
    }
    if (error) {
        scan.unreadable[folder] = error.message();
        return;
    }
    std::sort(entries.begin(), entries.end());
    for (const std::string& entry : entries) {
        const std::string name = lastComponent(entry);
        if (name == skippedDirectoryName || name.starts_with('.')) continue;
        struct stat facts {};
        if (::lstat(entry.c_str(), &facts) != 0) continue;
        if (S_ISDIR(facts.st_mode)) collectArtifactFolders(entry, depth + 1, collected, scan);
    }
}

DiscoveredArtifact ArtifactLocator::describeArtifact(const std::string& folder, LocationScan& scan) const {
    DiscoveredArtifact artifact;
    artifact.rootPath = folder;
    artifact.locationPath = scan.rootPath;
    artifact.scannedAt = scan.scannedAt;

    // The index, read through a descriptor that follows no link and waits on no pipe, at most 64 MiB.
    try {
        artifact.index =
            ArtifactIndexIdentity::parse(readBoundedRegularFile(folder, indexFileName, maximumDocumentBytes));
    } catch (const std::exception&) {
        if (auto manifest = containerManifestIdentity(folder)) {
            artifact.index = std::move(*manifest);
        } else {
            scan.unreadable[childPath(folder, indexFileName)] = "index.json could not be read";
            artifact.index = ArtifactIndexIdentity::unreadable();
        }
    }

    artifact.model = matcher_.match(artifact.index);
    std::optional<ModelDescriptor> descriptor;
    if (artifact.model) {
        if (const auto retained =
                RetainedPublicationMatching::retainedPublication(catalog_, *artifact.model, artifact.index)) {
            descriptor = retainedDescriptor(*retained, ledger_->carryForwardCandidate(folder));
        } else {
            descriptor = catalog_.descriptor(*artifact.model);
        }
    }

    const Totals totals = measureArtifact(folder, scan);
    artifact.bytesOnDisk = totals.bytes;
    artifact.fileCount = totals.files;
    artifact.metadataOverflowed = totals.overflowed;

    ArtifactVerificationLookup lookup;
    lookup.rootPath = folder;
    lookup.model = artifact.model;
    if (descriptor) lookup.repository = descriptor->source.repoRef();
    lookup.index = artifact.index;
    const auto record = ledger_->verification(lookup);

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
    if (record && record->state != ArtifactVerification::unverified) artifact.verifiedAt = record->checkedAt;
    return artifact;
}

ArtifactLocator::Totals ArtifactLocator::measureArtifact(const std::string& folder, LocationScan& scan) const {
    Totals totals;
    std::error_code error;
    fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, error);
    if (error) {
        scan.unreadable[folder] = "the directory could not be enumerated";
        return totals;
    }
    const auto saturate = [&] {
        totals.overflowed = true;
        scan.unreadable[folder] = "the artifact's file count or byte total exceeds what this build can represent";
    };
    for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (error) break;
        const std::string path = walk->path().string();
        const std::string name = lastComponent(path);
        if (name == skippedDirectoryName) {
            walk.disable_recursion_pending();
            continue;
        }
        if (name == ignoredFileName) continue;
        struct stat facts {};
        if (::lstat(path.c_str(), &facts) != 0) continue;
        if (!S_ISREG(facts.st_mode)) continue;
        if (facts.st_size < 0) {
            scan.unreadable[path] = "the file reported an invalid size";
            continue;
        }
        const auto size = static_cast<std::uint64_t>(facts.st_size);
        bool saturated = false;
        if (size > std::numeric_limits<std::uint64_t>::max() - totals.bytes) {
            totals.bytes = std::numeric_limits<std::uint64_t>::max();
            saturated = true;
        } else {
            totals.bytes += size;
        }
        if (totals.files == std::numeric_limits<std::int64_t>::max()) {
            saturated = true;
        } else {
            ++totals.files;
        }
        if (saturated) saturate();
    }
    return totals;
}

}  // namespace corvane
