// Removing an installed copy from its registered folder, and whether a copy's folder is one.
#include "app/installed/InstalledModels.hpp"
#include "display-text/CVFormat.hpp"
#include "platform/paths/PathNormaliser.hpp"
#include "storage-locations/manager/StorageScope.hpp"
#include "verification/runtime/ArtifactVerificationRoot.hpp"

namespace corvane {

// Answers whether the copy's location has a storage key, without opening the folder: nullopt means
// no objection, a text is the reason. A location lookup that throws becomes its message, so
// callers need no handler for it. `prepareRemoval` makes the same key check again.
std::optional<std::string> InstalledModels::storageAuthorityRefusal(const DiscoveredArtifact& copy) const {
    try {
        const LocationScan location = locationScan(copy);
        if (location.storageKey) return std::nullopt;
        return InstalledArtifactAccessError::describe(
            InstalledArtifactAccessError::MissingStorageAuthority{location.rootPath});
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
}

void InstalledModels::setRemovalOutcome(const std::string& rootPath, std::optional<std::string> text) {
    if (text) {
        removalOutcome_.insert_or_assign(rootPath, std::move(*text));
    } else {
        removalOutcome_.erase(rootPath);
    }
    observation_.notifyChange();  // one-key edits always notify
}

// Refusals are thrown here, before a task exists, and `completion` is not called for them. Once
// started, the result arrives through `completion` and the outcome text.
std::shared_ptr<MainTaskHandle> InstalledModels::removeCopy(const DiscoveredArtifact& copy,
                                                            RemovalCompletion completion) {
    if (verificationTask_) {
        // Names the copy being verified, or the requested one if no path is set.
        throw InstalledArtifactRemovalError(
            InstalledArtifactRemovalError::VerificationInProgress{verificationInFlight_.value_or(copy.rootPath)});
    }
    if (removalInFlight_) {
        throw InstalledArtifactRemovalError(InstalledArtifactRemovalError::RemovalInProgress{*removalInFlight_});
    }
    // Set before the task starts, so a second call is refused even if the body has not run yet.
    setRemovalInFlight(copy.rootPath);
    setRemovalOutcome(copy.rootPath, std::nullopt);
    return std::move(removalBody(weak_from_this(), copy, std::move(completion))).start(executors_);
}

// `scope` is an output parameter so that the caller holds it, and can release it, even when a
// later step here throws.
std::shared_ptr<const ArtifactVerificationRoot> InstalledModels::prepareRemoval(
    const DiscoveredArtifact& copy, std::shared_ptr<StorageScope>& scope) const {
    const LocationScan location = locationScan(copy);
    if (!location.storageKey) {
        throw InstalledArtifactAccessError(InstalledArtifactAccessError::MissingStorageAuthority{location.rootPath});
    }
    scope = storage_->resolveBookmark(*location.storageKey);
    const std::vector<std::string> components = relativeComponents(copy, location);
    try {
        // A standard exception from opening is reported as a copy outside its registered location;
        // its own message is not passed on.
        return ArtifactVerificationRoot::open(components, normalisePathLexically(scope->url()));
    } catch (const std::exception&) {
        throw InstalledArtifactAccessError(
            InstalledArtifactAccessError::OutsideRegisteredLocation{copy.rootPath, location.rootPath});
    }
}

// Opens the folder, deletes on a worker, then settles the outcome back here. `completion` gets the
// receipt or the failure; both are empty if the object had gone before the body began.
MainTask InstalledModels::removalBody(std::weak_ptr<InstalledModels> weak, DiscoveredArtifact copy,
                                      RemovalCompletion completion) {
    // Every local of a task body is declared before its first await.
    std::shared_ptr<InstalledModels> self = weak.lock();
    std::shared_ptr<StorageScope> scope;
    std::shared_ptr<const ArtifactVerificationRoot> root;
    RemovalOperation operation;
    std::optional<ArtifactRemovalReceipt> receipt;
    std::exception_ptr failure;
    if (self) {
        try {
            root = self->prepareRemoval(copy, scope);
        } catch (...) {
            failure = std::current_exception();
        }
        // Copied into the frame because `self` is given up before the worker runs. Only the
        // built-in removal receives the cancellation token.
        operation = self->removalOperation_;
        if (!failure) {
            self.reset();
            try {
                receipt = co_await onWorker([&operation, &root](const CancellationToken& token) {
                    return operation ? operation(*root) : root->removeRecursively(token);
                });
            } catch (...) {
                failure = std::current_exception();
            }
            self = weak.lock();
        }
        if (self) self->finishRemoval(copy, root, receipt, failure);
    }
    // Released whether the removal succeeded, failed or outlived the object, and only after the
    // worker has stopped using the root.
    if (scope) scope->release();
    // Cleared before `completion` runs, so a completion that starts the next removal is not
    // refused because of this one.
    if (self) self->setRemovalInFlight(std::nullopt);
    if (completion) completion(receipt, failure);
}

// A failure changes only the outcome text: ledger records, checkpoints and any paused verification
// stay. After a success they are forgotten and a rescan follows. `root` and `receipt` must be set
// when `failure` is null.
void InstalledModels::finishRemoval(const DiscoveredArtifact& copy,
                                    const std::shared_ptr<const ArtifactVerificationRoot>& root,
                                    const std::optional<ArtifactRemovalReceipt>& receipt,
                                    const std::exception_ptr& failure) {
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            setRemovalOutcome(copy.rootPath, std::string(error.what()));
        } catch (...) {
            setRemovalOutcome(copy.rootPath, std::string("unknown error"));
        }
        return;
    }
    const std::string rootPath = root->rootURL();
    // Records are written under the opened root's path, which can be spelled differently from the
    // scanned one. Both spellings are forgotten, but an identical path is handled once.
    std::vector<std::string> forgotten{rootPath};
    if (copy.rootPath != rootPath) forgotten.push_back(copy.rootPath);  // the path as scanned, too
    for (const std::string& path : forgotten) {
        ledger_->removeRecord(path);
        if (checkpoints_) checkpoints_->discard(path, std::nullopt);  // every request kind
    }
    // A paused verification of this copy would otherwise remain for a folder that has been
    // removed.
    if (pausedVerification_ && pausedVerification_->artifact.rootPath == copy.rootPath)
        setPausedVerification(std::nullopt);
    const std::uint64_t bytes = receipt->removedRegularFileBytes;
    setRemovalOutcome(copy.rootPath, "Removed " + (bytes == 0 ? std::string("not measured") : CVFormat::bytes(bytes)) +
                                         " from this device.");
    rescan();
}

}  // namespace corvane
