// Verifications of installed copies: the request side (who may start, what is reset at the end, the
// notification) and the run (opening the copy, the verifier pass, its outcome and announcement).
#include "app/installed/InstalledModels.hpp"
#include "app/installed/VerificationFailureText.hpp"
#include "display-text/CVFormat.hpp"
#include "hub/tree/HuggingFaceEndpoint.hpp"
#include "hub/tree/HuggingFaceTreeClient.hpp"
#include "platform/paths/PathNormaliser.hpp"
#include "storage-locations/manager/StorageScope.hpp"
#include "verification/carry-forward/ArtifactCarryForwardPlan.hpp"
#include "verification/publications/PublicationRevisionPins.hpp"
#include "verification/publications/RetainedPublicationMatching.hpp"
#include "verification/runtime/ArtifactVerificationRoot.hpp"
#include "verification/selection/PublishedTreeSelection.hpp"
#include "verification/verifier/ArtifactVerificationError.hpp"

namespace corvane {
namespace {

// The newest progress of one run, handed to the main executor by at most one pending drain, so a
// verifier reporting faster than the main executor runs cannot flood it with tasks.
class VerificationProgressSlot : public std::enable_shared_from_this<VerificationProgressSlot> {
public:
    // The weak owner lets a run outlast the object, and the token ties this slot to a single run.
    VerificationProgressSlot(std::weak_ptr<InstalledModels> owner, Uuid token, MainExecutor* main)
        : owner_(std::move(owner)), token_(token), main_(main) {}

    // Overwrites the waiting value and posts a drain only if none is pending. If A, B and C arrive
    // before the main executor gets to it, A posts the drain, B and C replace the value, and only
    // C is stored.
    void deliver(const ArtifactVerificationProgress& progress) {
        {
            std::lock_guard guard(lock_);
            newest_ = progress;
            if (drainPending_) return;
            drainPending_ = true;
        }
        // Posted after the lock is released. The task shares ownership of the slot, which may
        // otherwise be gone with its run before the drain executes.
        main_->async([slot = shared_from_this()] { slot->drain(); });
    }

private:
    void drain() {
        std::optional<ArtifactVerificationProgress> progress;
        {
            std::lock_guard guard(lock_);
            // The value is taken and the flag cleared under one lock: a delivery before this point
            // is included, and a later one posts a new drain, so the last value is not stranded.
            progress = std::exchange(newest_, std::nullopt);
            drainPending_ = false;
        }
        const auto owner = owner_.lock();
        // A drain can execute after its run has ended or another has begun. The token no longer
        // matches then, and the old progress is dropped.
        if (owner && progress && owner->verificationToken() == std::optional<Uuid>(token_)) {
            owner->storeVerificationProgress(*progress);
        }
    }

    std::weak_ptr<InstalledModels> owner_;
    const Uuid token_;
    MainExecutor* main_;
    std::mutex lock_;
    // Empty until the first delivery and again after each drain.
    std::optional<ArtifactVerificationProgress> newest_;
    // True from the moment a drain is posted until it takes the value; guarded by `lock_`, as
    // `newest_` is.
    bool drainPending_ = false;
};

std::string verificationCountText(std::int64_t count) { return CVFormat::integerFormatter(count); }

// A count of 0 is taken as a size that is not known, not as an empty copy.
std::string bytesOrNotMeasured(std::uint64_t bytes) { return bytes == 0 ? "not measured" : CVFormat::bytes(bytes); }

}  // namespace

// The arguments treat null differently: a null announcer replaces the current one and so turns
// announcements off, while a null background work or frontmost check leaves the existing one in
// place.
void InstalledModels::setVerificationDesktop(std::shared_ptr<VerificationAnnouncing> announcer,
                                             std::shared_ptr<VerificationBackgroundWork> backgroundWork,
                                             std::function<bool()> applicationIsFrontmost) {
    announcer_ = std::move(announcer);
    if (backgroundWork) backgroundWork_ = std::move(backgroundWork);
    if (applicationIsFrontmost) applicationIsFrontmost_ = std::move(applicationIsFrontmost);
}

// Only a full request quotes a size, the copy's bytes on disk; any other request is worded as a
// sample.
std::string InstalledModels::verificationDetail(const ArtifactVerificationRequest& request,
                                                const DiscoveredArtifact& copy) {
    if (std::holds_alternative<ArtifactVerificationRequest::Full>(request.value)) {
        return "Digesting " + bytesOrNotMeasured(copy.bytesOnDisk);
    }
    return "Digesting a sample of the largest files";
}

// The transport and checkpoint store are read when a verifier is built, so a change here reaches
// the next verification or download pass, not one already running.
void InstalledModels::setVerifierSources(std::shared_ptr<HTTPTransport> transport,
                                         std::shared_ptr<ArtifactVerificationCheckpointStore> checkpoints,
                                         std::optional<std::string> localDigestRecord) {
    treeTransport_ = std::move(transport);
    checkpoints_ = std::move(checkpoints);
    localDigestRecord_ = std::move(localDigestRecord);
}

void InstalledModels::setVerificationOutcome(const std::string& rootPath, std::string text) {
    verificationOutcome_.insert_or_assign(rootPath, std::move(text));
    observation_.notifyChange();  // one-key edits always notify
}

// Looks the copy up again in the present report by root and location together, so the same folder
// listed under two locations stays two copies. The result is a value, which remains usable after
// the report is replaced; nullopt means the report no longer lists it.
std::optional<DiscoveredArtifact> InstalledModels::currentCopy(const DiscoveredArtifact& copy) const {
    for (const LocationScan& location : report_.locations) {
        for (const DiscoveredArtifact& artifact : location.artifacts) {
            if (artifact.rootPath == copy.rootPath && artifact.locationPath == copy.locationPath) return artifact;
        }
    }
    return std::nullopt;
}

// Opens the copy's folder through its location's stored key. On success the caller owns the scope
// and must release it after the last use of the root; on an exception it has been released here or
// was never obtained.
InstalledModels::OpenedVerificationRoot InstalledModels::openVerificationRoot(const DiscoveredArtifact& copy) const {
    OpenedVerificationRoot opened;
    opened.location = locationScan(copy);
    if (!opened.location.storageKey) {
        throw InstalledArtifactAccessError(
            InstalledArtifactAccessError::MissingStorageAuthority{opened.location.rootPath});
    }
    opened.scope = storage_->resolveBookmark(*opened.location.storageKey);
    try {
        const auto components = relativeComponents(copy, opened.location);
        const std::string scopeURL = normalisePathLexically(opened.scope->url());
        // Only a failure to open the root is reworded as outside the registered location; errors
        // from the steps around it pass through unchanged.
        try {
            opened.root = ArtifactVerificationRoot::open(components, scopeURL);
        } catch (const std::exception&) {
            throw InstalledArtifactAccessError(
                InstalledArtifactAccessError::OutsideRegisteredLocation{copy.rootPath, opened.location.rootPath});
        }
        // The same copy with its two paths as the opened scope and root spell them. The ledger is
        // asked with these, while report entries are matched with the scanned paths, so callers
        // keep both versions.
        opened.canonical = copy;
        opened.canonical.rootPath = opened.root->rootURL();
        opened.canonical.locationPath = scopeURL;
    } catch (...) {
        // The caller gets no `opened` after a throw, so nobody else could release this scope.
        opened.scope->release();
        throw;
    }
    return opened;
}

// Returns silently if a verification or removal is running, unlike `removeCopy`, which throws.
// Otherwise it resets the state shown for a run, picks the operation and starts the body.
void InstalledModels::startVerification(const DiscoveredArtifact& copy, const ArtifactVerificationRequest& request,
                                        ArtifactVerificationResumption resumption) {
    if (verificationTask_ || removalInFlight_) return;
    // Identifies this run. Progress, results and the closing reset each compare it with the
    // current token, so something arriving late from an earlier run cannot alter this one.
    const Uuid token = Uuid::random();
    observation_.assign(verificationToken_, std::optional<Uuid>(token));
    setVerificationInFlight(copy.rootPath);
    observation_.assign(verificationProgress_, std::optional<ArtifactVerificationProgress>());
    // A leftover expiry would make a cancellation of this run look like a pause.
    setVerificationExpired(false);
    // Starting on the paused copy uses up its pause; a pause of another copy is kept.
    if (pausedVerification_ && pausedVerification_->artifact.rootPath == copy.rootPath)
        setPausedVerification(std::nullopt);
    if (announcer_ && !announcer_->didRequestAuthorization) {
        // Marked before asking, so further runs with this announcer do not ask again.
        announcer_->didRequestAuthorization = true;
        announcer_->requestAuthorization();
    }
    // Paired with `end()` in `finishVerificationRequest`.
    backgroundWork_->begin("Verifying " + copy.displayName, verificationDetail(request, copy));
    VerificationOperation operation = verificationOperation_;
    // An injected operation replaces the whole verifier, including the local digest record, which
    // is set only on the one built here.
    if (!operation) {
        auto tree =
            std::make_shared<const HuggingFaceTreeClient>(treeTransport_, HuggingFaceEndpoint::defaultBaseURL());
        auto verifier = std::make_shared<ArtifactVerifier>(
            tree, catalog_, std::make_shared<VerifierLedgerAdapter>(ledger_), checkpoints_, verificationPasses_);
        if (const auto record = localDigestRecordFor(copy)) verifier->useLocalDigestRecord(*record);
        operation = [verifier](const DiscoveredArtifact& target, const ArtifactVerificationRequest& what,
                               const std::shared_ptr<const ArtifactVerificationRoot>& root,
                               ArtifactVerificationResumption resume,
                               const ArtifactVerificationProgressHandler& progress,
                               const CancellationToken& cancellation) {
            return verifier->verify(ArtifactVerificationTarget{target.rootPath, target.index, target.model}, what, root,
                                    resume, progress, cancellation);
        };
    }
    // The stored handle doubles as the sign of a running verification: new verifications, removals
    // and download passes check it. It stays set until `finishVerificationRequest` resets it.
    verificationTask_ =
        std::move(verificationBody(weak_from_this(), copy, std::move(operation), request, resumption, token))
            .start(executors_);
}

void InstalledModels::storeVerificationProgress(const ArtifactVerificationProgress& progress) {
    observation_.assign(verificationProgress_, std::optional<ArtifactVerificationProgress>(progress));
}

// Opens the copy, runs the operation on a worker, then records the result or the failure and
// closes the request. An exception at any of the first three steps lands in `failure`, so there is
// a single place where failures are reported.
MainTask InstalledModels::verificationBody(std::weak_ptr<InstalledModels> weak, DiscoveredArtifact requested,
                                           VerificationOperation operation, ArtifactVerificationRequest request,
                                           ArtifactVerificationResumption resumption, Uuid token) {
    // Every local of a task body is declared before its first await; the worker call captures them
    // by reference (they live in this frame).
    std::shared_ptr<InstalledModels> self = weak.lock();
    DiscoveredArtifact copy;
    OpenedVerificationRoot opened;
    std::shared_ptr<VerificationProgressSlot> slot;
    ArtifactVerificationProgressHandler progress;
    std::optional<VerificationReport> report;
    std::exception_ptr failure;
    bool confirm = false;
    if (self) {
        // The report may have changed between the request and this point, so its present entry is
        // preferred. The requested copy serves when the entry is gone.
        copy = self->currentCopy(requested).value_or(requested);
        try {
            opened = self->openVerificationRoot(copy);
        } catch (...) {
            failure = std::current_exception();
        }
        // Only the built-in verifier's result is checked against the ledger; a result from an
        // injected operation is taken as returned.
        confirm = !self->verificationOperation_;
        if (!failure) {
            slot = std::make_shared<VerificationProgressSlot>(weak, token, self->executors_.main);
            progress = [slot](const ArtifactVerificationProgress& value) { slot->deliver(value); };
            // Given up during the worker call, so a long verification does not keep the object
            // alive.
            self.reset();
            try {
                report = co_await onWorker(
                    [&operation, &opened, &request, &resumption, &progress](const CancellationToken& cancellation) {
                        return operation(opened.canonical, request, opened.root, resumption, progress, cancellation);
                    });
            } catch (...) {
                failure = std::current_exception();
            }
            self = weak.lock();
        }
        // The result is dropped if the object has gone or the token has moved on to something
        // else.
        if (self && !failure && self->verificationToken_ == std::optional<Uuid>(token)) {
            try {
                self->recordVerification(requested, copy, opened.canonical, request, *report, confirm);
            } catch (...) {
                // A result that the ledger does not bear out throws, and is then treated like a
                // failed run.
                failure = std::current_exception();
            }
        }
        if (opened.scope) opened.scope->release();
        // Must come before the finish: it sets the announcement that the finish sends, and it
        // would return at its token check once the finish had cleared the token.
        if (self && failure) self->failVerification(requested, request, token, failure);
        if (self) self->finishVerificationRequest(token);
    }
}

// Each form of the copy has its own use: `canonical` is the ledger key, `copy` finds the report
// entry, and `requested` is the path the outcome is stored under. The ledger check comes first, so
// when it throws, neither the report nor the outcome has been touched.
void InstalledModels::recordVerification(const DiscoveredArtifact& requested, const DiscoveredArtifact& copy,
                                         const DiscoveredArtifact& canonical,
                                         const ArtifactVerificationRequest& request, const VerificationReport& report,
                                         bool confirmWithLedger) {
    const bool clean = report.isClean();
    const bool full = std::holds_alternative<ArtifactVerificationRequest::Full>(request.value);
    // A run that is not clean leaves the copy unverified, even a full one; a clean run gives
    // fullyVerified for a full request and spotChecked for another.
    const ArtifactVerification state = !clean ? ArtifactVerification::unverified
                                       : full ? ArtifactVerification::fullyVerified
                                              : ArtifactVerification::spotChecked;
    SystemTime date = report.checkedAt;
    if (confirmWithLedger && clean) {
        const auto notRecorded = [&] {
            return InstalledArtifactAccessError(
                InstalledArtifactAccessError::VerificationEvidenceNotRecorded{canonical.rootPath});
        };
        if (!canonical.model) throw notRecorded();
        std::optional<ModelDescriptor> descriptor;
        // A retained publication matching the copy's index is preferred, so a copy of an earlier
        // publication is looked up by its own descriptor. Only without one is the catalog's
        // descriptor used.
        if (const auto retained =
                RetainedPublicationMatching::retainedPublication(catalog_, *canonical.model, canonical.index)) {
            descriptor = retainedDescriptor(*retained, ledger_->storedRecord(canonical.rootPath));
        } else {
            descriptor = catalog_.descriptor(*canonical.model);
        }
        if (!descriptor) throw notRecorded();
        const auto repository = descriptor->source.repoRef();
        if (!repository) throw notRecorded();
        const auto record = ledger_->verification(ArtifactVerificationLookup{
            canonical.rootPath, canonical.model, *repository, canonical.index, std::nullopt});
        // A record must exist and carry this run's state: after a clean full run, one that says
        // spotChecked is refused.
        if (!record || record->state != state) throw notRecorded();
        // The report then shows the time held in the ledger, not the one in the run's report.
        date = record->checkedAt;
    }
    setReport(updatingVerification(report_, copy, state, date));
    if (onReportChanged_) onReportChanged_(report_);
    const std::optional<std::string> localRecord = localDigestRecordFor(copy);
    std::string outcome = outcomeSummary(
        report, request, static_cast<std::int64_t>(report.ok.size() + report.missing.size()), localRecord);
    // A copy checked against the record made on this machine says so as a sentence, naming the
    // model as the page does rather than by its id.
    if (localRecord && clean) {
        const std::string scope = std::holds_alternative<ArtifactVerificationRequest::Full>(request.value)
                                      ? "Every recorded file"
                                      : std::to_string(report.ok.size()) + " of the largest payload files";
        outcome = scope + " matched the digests in " + *localRecord + ", made on this machine. No digest that " +
                  copy.displayName + " publishes was checked.";
        if (report.carryForward) {
            if (const auto sentence = carryForwardSentence(*report.carryForward)) outcome += " " + *sentence;
        }
    }
    setVerificationOutcome(requested.rootPath, outcome);
    std::string body;
    // A run that is not clean announces its outcome text. A clean one with 3 files re-read and 40
    // carried forward announces "3 re-read, 40 carried forward"; with none carried forward, it
    // gives the size and file count.
    if (!clean) {
        body = outcome;
    } else if (report.carryForward && report.carryForward->carriedForward > 0) {
        body = verificationCountText(report.carryForward->reread) + " re-read, " +
               verificationCountText(report.carryForward->carriedForward) + " carried forward";
    } else {
        // The last stored progress knows how many bytes were to be checked, which can be less than
        // the whole copy. It is still available because the finish clears it later; without any
        // progress, the size on disk is used.
        const std::uint64_t bytes = verificationProgress_ ? verificationProgress_->bytesToCheck : copy.bytesOnDisk;
        body = bytesOrNotMeasured(bytes) + ", " + verificationCountText(static_cast<std::int64_t>(report.ok.size())) +
               " files";
    }
    // Only kept here; `finishVerificationRequest` decides whether it is shown. The last field
    // marks a result that did not verify, and is true for failures too.
    pendingAnnouncement_ = VerificationAnnouncement{
        requested.rootPath, copy.displayName + (clean ? " verified" : " did not verify"), body, !clean};
}

// Rethrows the failure to sort it by type. A cancellation can arrive as `CancellationError` or as
// the verifier's own `Cancelled` case; both go to the interrupted path, which sets no
// announcement. Anything else becomes the outcome text and an announcement.
void InstalledModels::failVerification(const DiscoveredArtifact& requested, const ArtifactVerificationRequest& request,
                                       const Uuid& token, const std::exception_ptr& failure) {
    // Once the run is no longer the current one, its failure must not overwrite the state of
    // another.
    if (verificationToken_ != std::optional<Uuid>(token)) return;
    std::string text;
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        concludeInterruptedVerification(requested, request);
        return;
    } catch (const ArtifactVerificationError& error) {
        if (std::holds_alternative<ArtifactVerificationError::Cancelled>(error.errorCase())) {
            concludeInterruptedVerification(requested, request);
            return;
        }
        text = error.what();
    } catch (const std::exception& error) {
        text = error.what();
    } catch (...) {
        text = "unknown error";
    }
    text = verificationFailureText(requested.rootPath, text);
    setVerificationOutcome(requested.rootPath, text);
    pendingAnnouncement_ =
        VerificationAnnouncement{requested.rootPath, requested.displayName + " was not verified", text, true};
}

// Tells two interruptions apart by the expired flag: if set, the run is kept as paused together
// with its request; if not, the outcome is just "Cancelled" and nothing is kept.
void InstalledModels::concludeInterruptedVerification(const DiscoveredArtifact& requested,
                                                      const ArtifactVerificationRequest& request) {
    if (verificationExpired_) {
        // Used up here, so the flag does not carry over to a later interruption.
        setVerificationExpired(false);
        setPausedVerification(PausedVerification{requested, request, std::string(pausedVerificationReason)});
        setVerificationOutcome(requested.rootPath, std::string(pausedVerificationReason));
        return;
    }
    setVerificationOutcome(requested.rootPath, "Cancelled");
}

// Undoes what `startVerification` set, for the current run only: a call with an old token changes
// nothing. It is reached after success, failure and cancellation alike, so another run can start
// afterwards.
void InstalledModels::finishVerificationRequest(const Uuid& token) {
    if (verificationToken_ != std::optional<Uuid>(token)) return;
    verificationTask_.reset();
    observation_.assign(verificationToken_, std::optional<Uuid>());
    setVerificationInFlight(std::nullopt);
    observation_.assign(verificationProgress_, std::optional<ArtifactVerificationProgress>());
    backgroundWork_->end();
    // Taken out even if it is not shown, so it cannot appear after a later run.
    const auto announcement = std::exchange(pendingAnnouncement_, std::nullopt);
    // Nothing is announced while the application is frontmost; the outcome text is there in either
    // case.
    if (announcement && announcer_ && !applicationIsFrontmost_()) announcer_->announce(*announcement);
    // Comes last, when the task handle and token are already cleared, so the rescan does not find
    // this verification still marked as running.
    rescan();
}

// Returns a changed copy and leaves `report` as it was. Location, root, model and index must all
// match: if a scan has since found another index in the same folder, the entry is skipped and does
// not inherit a result for the old contents. With no match, the returned report equals the input.
DiscoveryReport updatingVerification(const DiscoveryReport& report, const DiscoveredArtifact& copy,
                                     ArtifactVerification state, SystemTime date) {
    DiscoveryReport updated = report;
    for (LocationScan& location : updated.locations) {
        if (location.rootPath != copy.locationPath) continue;
        for (DiscoveredArtifact& artifact : location.artifacts) {
            if (artifact.rootPath != copy.rootPath || artifact.model != copy.model || !(artifact.index == copy.index))
                continue;
            artifact.verification = state;
            // An unverified entry carries no date, so the time of a failed check is not shown as a
            // verification time.
            artifact.verifiedAt =
                state == ArtifactVerification::unverified ? std::nullopt : std::optional<SystemTime>(date);
        }
    }
    return updated;
}

}  // namespace corvane
