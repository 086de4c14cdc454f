// Which installed copy of a model is shown, planned with and run, and the verified-artifact
// reference a run receives.
#include "app/installed/InstalledModels.hpp"
#include "platform/paths/PathNormaliser.hpp"
#include "storage-locations/manager/StorageScope.hpp"
#include "verification/publications/PublicationRevisionPins.hpp"
#include "verification/publications/RetainedPublicationMatching.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"
#include "verification/runtime/ArtifactVerificationRoot.hpp"

namespace corvane {
namespace {

// Unknown counts as complete: overflowed metadata, no expected file count or no missing count all
// give true. Only a known shortage, such as 3 missing files, gives false.
bool installedCopyIsComplete(const DiscoveredArtifact& copy) {
    if (copy.metadataOverflowed || !copy.expectedFileCount) return true;
    const auto missing = copy.missingFileCount();
    return !missing || *missing < 1;
}

bool installedCopyIsFullyVerified(const DiscoveredArtifact& copy) {
    return copy.verification == ArtifactVerification::fullyVerified;
}

// Releases an opened scope unless the scope was handed on.
class InstalledScopeRelease {
public:
    explicit InstalledScopeRelease(std::shared_ptr<StorageScope> scope) : scope_(std::move(scope)) {}
    InstalledScopeRelease(const InstalledScopeRelease&) = delete;
    InstalledScopeRelease& operator=(const InstalledScopeRelease&) = delete;
    ~InstalledScopeRelease() {
        if (scope_) scope_->release();
    }
    // Empties the member, so the destructor then releases nothing and the receiver has to release
    // the scope.
    std::shared_ptr<StorageScope> handOver() { return std::exchange(scope_, nullptr); }

private:
    std::shared_ptr<StorageScope> scope_;
};

}  // namespace

bool InstalledModels::isOfRetainedPublication(const ModelID& model, const DiscoveredArtifact& copy) const {
    return RetainedPublicationMatching::retainedPublication(catalog_, model, copy.index).has_value();
}

// A copy of a current publication beats a retained one whatever their sizes; within the same kind
// the larger bytesOnDisk wins, and a tie keeps the earlier candidate. With retained 9 GB, current
// 4 GB and current 6 GB, the second replaces the first by kind and the third replaces the second
// by size.
std::optional<DiscoveredArtifact> InstalledModels::choose(const std::vector<DiscoveredArtifact>& candidates,
                                                          const ModelID& model) const {
    if (candidates.empty()) return std::nullopt;
    std::size_t best = 0;
    bool bestIsCurrent = !isOfRetainedPublication(model, candidates[0]);
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        const bool isCurrent = !isOfRetainedPublication(model, candidates[i]);
        const bool replaces =
            isCurrent != bestIsCurrent ? isCurrent : candidates[i].bytesOnDisk > candidates[best].bytesOnDisk;
        if (replaces) {
            best = i;
            bestIsCurrent = isCurrent;
        }
    }
    return candidates[best];
}

// Takes incomplete and unverified copies too, so it can return a copy that runnableArtifact leaves
// out.
std::optional<DiscoveredArtifact> InstalledModels::preferredArtifact(const ModelID& model) const {
    return choose(report_.mountedArtifactsFor(model), model);
}

std::optional<DiscoveredArtifact> InstalledModels::preferredArtifactForPlanning(const ModelID& model) const {
    std::vector<DiscoveredArtifact> kept;
    for (auto& copy : report_.mountedArtifactsFor(model)) {
        if (installedCopyIsComplete(copy) && installedCopyIsFullyVerified(copy)) kept.push_back(std::move(copy));
    }
    return choose(kept, model);
}

// Filters before choosing, so a large unverified copy can't hide a smaller usable one. An empty
// where adds no condition.
std::optional<DiscoveredArtifact> InstalledModels::runnableArtifact(
    const ModelID& model, const std::function<bool(const DiscoveredArtifact&)>& where) const {
    std::vector<DiscoveredArtifact> kept;
    for (auto& copy : report_.mountedArtifactsFor(model)) {
        if (installedCopyIsComplete(copy) && installedCopyIsFullyVerified(copy) && (!where || where(copy))) {
            kept.push_back(std::move(copy));
        }
    }
    return choose(kept, model);
}

LocationScan InstalledModels::locationScan(const DiscoveredArtifact& copy) const {
    const std::string wanted = normalisePathLexically(copy.locationPath);
    for (const LocationScan& location : report_.locations) {
        if (normalisePathLexically(location.rootPath) != wanted) continue;
        // Membership is tested before the mount state: a copy that equals no listed artifact ends
        // in NotInCurrentScan, while one listed under an unmounted location gives
        // LocationUnavailable.
        if (std::find(location.artifacts.begin(), location.artifacts.end(), copy) == location.artifacts.end()) continue;
        if (!location.isMounted) {
            throw InstalledArtifactAccessError(InstalledArtifactAccessError::LocationUnavailable{location.rootPath});
        }
        return location;
    }
    throw InstalledArtifactAccessError(InstalledArtifactAccessError::NotInCurrentScan{copy.rootPath});
}

std::vector<std::string> InstalledModels::relativeComponents(const DiscoveredArtifact& copy,
                                                             const LocationScan& location) {
    const auto outside = [&] {
        return InstalledArtifactAccessError(
            InstalledArtifactAccessError::OutsideRegisteredLocation{copy.rootPath, location.rootPath});
    };
    const std::vector<std::string> root = pathComponents(location.rootPath);
    const std::vector<std::string> artifact = pathComponents(copy.rootPath);
    // The size test comes first because std::equal reads root.size() pieces of artifact. A copy at
    // /data/models/org/a under /data/models leaves org and a; a copy at the location itself leaves
    // nothing.
    if (artifact.size() < root.size() || !std::equal(root.begin(), root.end(), artifact.begin())) throw outside();
    std::vector<std::string> rest(artifact.begin() + static_cast<std::ptrdiff_t>(root.size()), artifact.end());
    for (const std::string& piece : rest) {
        // The pieces are later opened below the scope's folder, and a ".." would lead out of it.
        if (piece.empty() || piece == "." || piece == "..") throw outside();
    }
    return rest;
}

std::optional<ArtifactReference> InstalledModels::resolveArtifactReference(
    const ModelID& model, const std::function<bool(const DiscoveredArtifact&)>& where) const {
    const auto copy = runnableArtifact(model, where);
    if (!copy) return std::nullopt;
    const LocationScan location = locationScan(*copy);
    // Without a bookmark key there is no scope to open: the reference carries the copy's path
    // alone, and the ledger isn't asked.
    if (!location.storageKey) return ArtifactReference{copy->rootPath, nullptr, nullptr, {}};

    const std::shared_ptr<StorageScope> scope = storage_->resolveBookmark(*location.storageKey);
    InstalledScopeRelease release(scope);  // every failure from here on gives the scope back
    const std::vector<std::string> components = relativeComponents(*copy, location);
    // The pieces are relative to the scanned path but opened below the scope's own URL. If the
    // bookmark now resolves to /new/models, a copy scanned at /old/models/a is opened at
    // /new/models/a.
    const std::string scopeURL = normalisePathLexically(scope->url());
    std::shared_ptr<const ArtifactVerificationRoot> root;
    try {
        root = ArtifactVerificationRoot::open(components, scopeURL);
    } catch (const std::exception&) {
        throw InstalledArtifactAccessError(
            InstalledArtifactAccessError::OutsideRegisteredLocation{copy->rootPath, location.rootPath});
    }
    // The ledger is asked under the opened root's path, while the errors go on naming the copy's
    // path from the report.
    const std::string rootPath = root->rootURL();
    const auto unavailable = [&] {
        return InstalledArtifactAccessError(
            InstalledArtifactAccessError::VerificationEvidenceUnavailable{copy->rootPath});
    };
    std::optional<ModelDescriptor> descriptor;
    // A copy of a retained publication takes its descriptor from that publication and the stored
    // record, so the lookup below doesn't use the current catalog entry for it.
    if (const auto retained = RetainedPublicationMatching::retainedPublication(catalog_, model, copy->index)) {
        descriptor = retainedDescriptor(*retained, ledger_->storedRecord(rootPath));
    } else {
        descriptor = catalog_.descriptor(model);
    }
    if (!descriptor) throw unavailable();
    const auto repository = descriptor->source.repoRef();
    if (!repository) throw unavailable();
    const auto record =
        ledger_->verification(ArtifactVerificationLookup{rootPath, model, *repository, copy->index, std::nullopt});
    // The report's state alone isn't enough: the ledger must confirm it now and supply the
    // evidence the authority is built from.
    if (!record || record->state != ArtifactVerification::fullyVerified || !record->evidence) throw unavailable();
    auto authority = ArtifactRuntimeAuthority::make(root, *record->evidence);
    // The scope is handed over only after make has returned, so a throw there still releases it.
    // From here the reference carries the open scope.
    release.handOver();
    return ArtifactReference{rootPath, scope, std::move(authority), {}};
}

}  // namespace corvane
