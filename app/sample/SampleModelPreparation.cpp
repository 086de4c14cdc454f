/*
 * Drives the sample's copy through a small state machine: notStarted, scanning, verifying, done.
 * Nothing here blocks; start requests the scan, and each advance looks at the state
 * InstalledModels shows, moves at most one phase on and returns nothing while it has to wait. Both
 * success and failure go through finish, which keeps the outcome, so calls to advance after the
 * end repeat the same answer.
 */
#include "app/sample/SampleModelPreparation.hpp"

#include "app/installed/InstalledModels.hpp"

namespace corvane {

SampleModelPreparation::SampleModelPreparation(std::shared_ptr<AppModel> model, SampleModel sample)
    : model_(std::move(model)), sample_(std::move(sample)) {}

void SampleModelPreparation::start() {
    if (phase_ != Phase::notStarted) return;
    InstalledModels& installed = *model_->installed();
    // Read before the folder is added, so that a scan which finishes right after counts as new.
    // Reading it later could miss that scan and leave advance waiting.
    scansBefore_ = installed.scanCount();
    phase_ = Phase::scanning;
    installed.addLocation(sample_.folder);
    // A folder registered at an earlier launch is not scanned again by adding it.
    const auto& added = installed.lastAddOutcome();
    if (added && std::holds_alternative<InstalledModels::AddOutcome::AlreadyRegistered>(added->value)) {
        installed.rescan();
    }
}

std::optional<DiscoveredArtifact> SampleModelPreparation::listedCopy() const {
    const std::string artifact = sample_.artifactFolder();
    for (const LocationScan& location : model_->installed()->report().locations) {
        for (const DiscoveredArtifact& copy : location.artifacts) {
            // Both the path and the model have to match, so neither another copy in the same
            // location nor a copy of another model at this path is taken for the sample.
            if (copy.rootPath == artifact && copy.model == sample_.record.model) return copy;
        }
    }
    return std::nullopt;
}

SampleModelPreparation::Outcome SampleModelPreparation::finish(std::optional<std::string> failure) {
    phase_ = Phase::done;
    outcome_ = Outcome{std::move(failure)};
    return *outcome_;
}

std::optional<SampleModelPreparation::Outcome> SampleModelPreparation::advance() {
    InstalledModels& installed = *model_->installed();
    switch (phase_) {
        case Phase::notStarted:
            return std::nullopt;
        case Phase::done:
            return outcome_;
        case Phase::scanning: {
            const auto& added = installed.lastAddOutcome();
            if (added) {
                if (const auto* failed = std::get_if<InstalledModels::AddOutcome::Failed>(&added->value)) {
                    return finish("the sample model folder " + sample_.folder +
                                  " could not be added as a storage location: " + failed->description);
                }
            }
            // The scan count has to pass the one noted in start: with 3 scans before, the report
            // is read only at 4 or more, once nothing runs or is pending. Otherwise a report from
            // before the folder was added could be taken as proof that the copy is missing.
            if (installed.isScanning() || installed.rescanPending() || installed.scanCount() <= scansBefore_) {
                return std::nullopt;
            }
            copy_ = listedCopy();
            if (!copy_) {
                return finish("the scan of " + sample_.folder + " found no " + sample_.descriptor().displayName +
                              " copy at " + sample_.artifactFolder());
            }
            // An unknown completeness fails here just as a known false does; a missing expected
            // count is then worded as 0.
            if (copy_->isComplete() != true) {
                return finish("the sample model's copy at " + copy_->rootPath +
                              " is incomplete: " + std::to_string(copy_->fileCount) + " of " +
                              std::to_string(copy_->expectedFileCount.value_or(0)) + " files");
            }
            // Another copy's verification (a sample taken on from Storage) ends first.
            if (installed.verificationInFlight()) return std::nullopt;
            installed.startVerification(*copy_, ArtifactVerificationRequest::full(),
                                        ArtifactVerificationResumption::fromScratch);
            // The phase moves on only when the verification in flight is this copy's. If it did
            // not start, the phase stays at scanning, and the next advance looks the copy up again
            // and retries.
            if (installed.verificationInFlight() == copy_->rootPath) phase_ = Phase::verifying;
            return std::nullopt;
        }
        case Phase::verifying: {
            if (installed.verificationInFlight() || installed.isScanning()) return std::nullopt;
            // copy_ is the listing from before the verification, so its own state is out of date
            // by now; the current listing decides.
            const std::optional<DiscoveredArtifact> current = installed.currentCopy(*copy_);
            if (current && current->verification == ArtifactVerification::fullyVerified) return finish(std::nullopt);
            const auto& outcomes = installed.verificationOutcome();
            const auto said = outcomes.find(copy_->rootPath);
            return finish("the sample model's copy at " + copy_->rootPath + " did not verify" +
                          (said != outcomes.end() ? ": " + said->second : std::string()));
        }
    }
    return std::nullopt;
}

}  // namespace corvane
