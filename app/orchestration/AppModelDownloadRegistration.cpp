// The state object's registration of a verified download: the job's saved destination must be
// the verified folder; the folder becomes (or already lies in) a storage location, and the
// download's proof is handed to the installed models.
#include "app/state/AppModel.hpp"
#include "platform/paths/PathNormaliser.hpp"
#include "storage-locations/manager/StorageError.hpp"

namespace corvane {

namespace {

constexpr const char* registrationFailurePrefix = "The verified download could not be added to storage: ";

}  // namespace

// Nothing is added to storage until the try block has confirmed the folder. Every failure in it,
// from a missing record to a mismatched path, ends in artifactRegistrationError and leaves the
// locations as they were.
void AppModel::registerVerifiedDownload(const DownloadJobID& job, const std::string& root,
                                        const std::optional<DownloadVerificationProof>& proof) {
    std::shared_ptr<StorageScope> scope;
    try {
        std::optional<DownloadJobState> record;
        if (downloadStateStore()) record = downloadStateStore()->load(job);
        // Without a store the record stays empty, so that case fails in the same way as an unknown
        // job or one without a bookmark.
        if (!record || !record->destinationBookmark)
            throw StorageError(StorageError::BookmarkDataUnresolvable{"job " + job.text() +
                                                                      " has no durable destination bookmark"});
        scope = storage()->openScopeForBookmarkData(*record->destinationBookmark).scope;
        const std::string folder = scope ? normalisePathLexically(scope->url()) : std::string();
        const std::string wanted = normalisePathLexically(root);
        // Both the folder the bookmark resolves to and the path saved in the record must agree
        // with the verified root; a folder that has since moved fails the first test.
        if (!scope || folder != wanted || !namesSameFolder(record->destinationPath, root)) {
            if (scope) scope->release();
            // Emptied before the throw, so the handler below does not release the scope a second
            // time.
            scope.reset();
            throw StorageError(StorageError::VolumeUnavailable{root});
        }
    } catch (const std::exception& error) {
        if (scope) scope->release();
        artifactRegistrationError.set(std::string(registrationFailurePrefix) + error.what());
        return;
    }

    if (auto location = installed()->registeredLocation(root)) {
        installed()->setLocationError(std::nullopt);
        // addLocation is not called for a known folder, so the outcome is set by hand; otherwise
        // the check below would read the result of an earlier add.
        installed()->setLastAddOutcome(InstalledModels::AddOutcome{InstalledModels::AddOutcome::AlreadyRegistered{*location}});
        // The location is known but its new files are not, hence the rescan.
        installed()->rescan();
    } else {
        installed()->addLocation(root);
    }

    const auto& outcome = installed()->lastAddOutcome();
    if (!outcome) {
        artifactRegistrationError.set("The verified download did not produce a storage registration result.");
    } else if (const auto* failed = std::get_if<InstalledModels::AddOutcome::Failed>(&outcome->value)) {
        artifactRegistrationError.set(std::string(registrationFailurePrefix) + failed->description);
    } else if (std::holds_alternative<InstalledModels::AddOutcome::Cancelled>(outcome->value)) {
        artifactRegistrationError.set("The verified download could not be added to storage.");
    } else {
        artifactRegistrationError.set(std::nullopt);
        // The proof is handed over only once the folder is registered; any failure above leaves it
        // unused.
        if (proof) installed()->acceptDownloadEvidence(*proof);
    }
    // The scope is set here, since the try block either leaves one open or returns. It stays open
    // throughout the registration.
    scope->release();
}

}  // namespace corvane
