// What the controller makes of its job's events and of a closing check it started: the state,
// report, errors and kept files, and the hand-over of a clean finished download.
#include "app/downloads/DownloadController.hpp"
#include "app/downloads/DownloadReportChecks.hpp"

namespace corvane {

// Feeds a job's events into the controller's state through applyEvent, which stamps the time,
// clears the kept files, dispatches on the event's type and then asks for a kept-files refresh if
// the state has stopped short. Reports that close a job are validated before acceptReport turns
// them into Ready, with the plan's totals, or Incomplete. A check started on request runs in
// verificationBody and comes back through finishVerification, which takes the result while its
// token is still current, validates it and meets the event path at acceptReport.
void DownloadController::acceptReport(const VerificationReport& report, const DownloadPlan& plan) {
    setReport(report);
    if (report.isClean()) {
        const std::uint64_t total = plan.totalBytes();
        setMeasuredBytes(total);
        setState(DownloadState{DownloadState::Ready{total, static_cast<std::int64_t>(plan.files.size())}});
    } else {
        // Counts what must be fetched again, not what is present: a report with 3 paths to refetch
        // and 700 bytes gives Incomplete{3, 700}. The measured bytes keep their earlier value on
        // this branch.
        setState(DownloadState{DownloadState::Incomplete{static_cast<std::int64_t>(report.pathsToRefetch().size()),
                                                         report.bytesToRefetch}});
    }
}

// Needs jobID_, because the report is validated against it. A clean report ends in Ready here, but
// onArtifactVerified_ is not called: applyFinished does that once the summary has been checked
// too.
void DownloadController::applyVerificationFinished(const VerificationReport& report, const DownloadPlan& plan) {
    if (!jobID_) {
        const std::string text = "verification report arrived before a job was registered";
        setOperationError(text);
        setState(DownloadState::failedUnavailable(text));
        return;
    }
    try {
        // A job's own report is held to digestPayload depth, while finishVerification passes the
        // depth its check was started with.
        validateVerificationReport(report, plan, *jobID_, VerificationDepth::digestPayload);
    } catch (const DownloadError& rejection) {
        setOperationError(std::string(rejection.what()));
        setState(DownloadState::failedUnavailable(rejection.what()));
        return;
    }
    acceptReport(report, plan);
}

// Two gates stand before acceptReport: the summary must agree with this controller's job, folder
// and plan, then its report must validate. Failing either one records the rejection and ends in a
// failed state, with no hand-over.
void DownloadController::applyFinished(const DownloadSummary& summary, const DownloadPlan& plan) {
    if (!downloadSummaryAgrees(summary, jobID_, destinationPath_, plan)) {
        const DownloadError rejection = downloadSummaryRejection();
        setOperationError(std::string(rejection.what()));
        setState(DownloadState::failedUnavailable(rejection.what()));
        return;
    }
    try {
        validateVerificationReport(summary.verification, plan, summary.job, VerificationDepth::digestPayload);
    } catch (const DownloadError& rejection) {
        setOperationError(std::string(rejection.what()));
        setState(DownloadState::failedUnavailable(rejection.what()));
        return;
    }
    acceptReport(summary.verification, plan);
    // acceptReport has already set Incomplete for an unclean report, so the hand-over below is
    // reached by clean downloads alone.
    if (!summary.verification.isClean()) return;
    // The proof is optional. If make throws, the state stays Ready and the callback still runs,
    // with an empty proof.
    std::optional<DownloadVerificationProof> proof;
    try {
        proof = DownloadVerificationProof::make(plan, summary);
    } catch (const std::exception&) {
        proof.reset();
    }
    if (onArtifactVerified_) onArtifactVerified_(summary.job, summary.destinationPath, proof);
}

void DownloadController::applyFailed(const DownloadEvent::Failed& failed, const DownloadPlan& plan) {
    setLastError(failed.error);
    setOperationError(std::string(failed.error.what()));
    const ProgressSnapshot snapshot = ProgressSnapshot::make(failed.progress, plan);
    // The tests run in order: an error that yields an interruption reason becomes Interrupted,
    // then a cancelled error becomes Cancelled, and the rest become failed. In all three cases the
    // error has already been recorded above.
    if (auto reason = InterruptionReason::from(failed.error)) {
        setState(DownloadState{DownloadState::Interrupted{snapshot, std::move(*reason)}});
    } else if (std::holds_alternative<DownloadError::Cancelled>(failed.error.errorCase())) {
        setState(DownloadState{DownloadState::Cancelled{snapshot}});
    } else {
        setState(DownloadState::failedUnavailable(failed.error.what()));
    }
}

void DownloadController::applyEvent(const DownloadEvent& event, const DownloadPlan& plan) {
    setUpdatedAt(now());
    // Kept files describe a transfer that has stopped short, so any event makes the old answer
    // doubtful. The last line of this method asks for a new one where it still applies.
    setKeptFiles(std::nullopt);
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, DownloadEvent::Planned>) {
                setState(DownloadState{DownloadState::Active{ProgressSnapshot::make(std::nullopt, plan)}});
            } else if constexpr (std::is_same_v<E, DownloadEvent::Progress> ||
                                 std::is_same_v<E, DownloadEvent::Resumed>) {
                setState(DownloadState{DownloadState::Active{ProgressSnapshot::make(e.progress, plan)}});
            } else if constexpr (std::is_same_v<E, DownloadEvent::Paused>) {
                setState(DownloadState{DownloadState::Paused{ProgressSnapshot::make(e.progress, plan)}});
            } else if constexpr (std::is_same_v<E, DownloadEvent::FileFailed>) {
                // One file's failure is recorded without touching the state; a Failed event is
                // what ends the job.
                setLastError(e.error);
                setOperationError(std::string(e.error.what()));
            } else if constexpr (std::is_same_v<E, DownloadEvent::VerificationStarted>) {
                // The check keeps showing the transfer figures reached so far. A state that has no
                // snapshot falls back to one made from the plan with no progress.
                const ProgressSnapshot snapshot =
                    state_.progressSnapshot().value_or(ProgressSnapshot::make(std::nullopt, plan));
                setState(DownloadState{DownloadState::Verifying{
                    VerificationPhase{VerificationPhase::Checking{0, e.filesTotal, 0, e.bytesTotal}}, snapshot}});
            } else if constexpr (std::is_same_v<E, DownloadEvent::VerificationProgress>) {
                // Progress counts only while the state is Verifying, so a late event cannot pull a
                // state such as Ready back into checking. The counters are replaced and the
                // transfer snapshot is carried over.
                if (const auto* verifying = std::get_if<DownloadState::Verifying>(&state_.value)) {
                    const ProgressSnapshot snapshot = verifying->snapshot;
                    setState(DownloadState{
                        DownloadState::Verifying{VerificationPhase{VerificationPhase::Checking{
                                                     e.filesChecked, e.filesTotal, e.bytesChecked, e.bytesTotal}},
                                                 snapshot}});
                }
            } else if constexpr (std::is_same_v<E, DownloadEvent::VerificationFinished>) {
                applyVerificationFinished(e.report, plan);
            } else if constexpr (std::is_same_v<E, DownloadEvent::Finished>) {
                applyFinished(e.summary, plan);
            } else if constexpr (std::is_same_v<E, DownloadEvent::Failed>) {
                applyFailed(e, plan);
            } else if constexpr (std::is_same_v<E, DownloadEvent::Cancelled>) {
                setState(DownloadState{DownloadState::Cancelled{ProgressSnapshot::make(e.progress, plan)}});
            }
            // preflight, fileStarted and fileVerified change nothing further.
        },
        event.value);
    // Runs after the dispatch so that it sees the new state. It also fires when an event left a
    // stopped state as it was, since the kept files were cleared above and need filling again.
    if (state_.hasStoppedShort()) startReconciliation();
}

MainTask DownloadController::verificationBody(std::weak_ptr<DownloadController> weak, DownloadJobID job,
                                              VerificationDepth depth, Uuid token, DownloadPlan plan,
                                              DownloadState stateAtStart) {
    // Every local of a task body is declared before its first await or return. The task holds its
    // controller from its first step until it ends.
    std::shared_ptr<DownloadController> self = weak.lock();
    std::shared_ptr<MainTaskHandle> task;
    std::shared_ptr<DownloadManaging> manager;
    std::exception_ptr failure;
    std::optional<VerificationReport> report;
    if (self) {
        task = co_await CurrentMainTask{};
        manager = self->manager_;
        // A task cancelled before its first step skips the worker but still goes through
        // finishVerification, which clears the task and token and restores the state.
        if (task->isCancelled()) {
            failure = std::make_exception_ptr(CancellationError());
        } else {
            try {
                report = co_await onWorker(
                    [&manager, &job, &depth](const CancellationToken&) { return manager->verify(job, depth); });
            } catch (...) {
                failure = std::current_exception();
            }
        }
        self->finishVerification(job, depth, token, plan, stateAtStart, report, failure);
    }
}

void DownloadController::finishVerification(const DownloadJobID& job, VerificationDepth depth, const Uuid& token,
                                            const DownloadPlan& plan, const DownloadState& stateAtStart,
                                            const std::optional<VerificationReport>& report,
                                            std::exception_ptr failure) {
    // The token differs once another check has replaced it or it was cleared. The task, token and
    // saved state then no longer belong to this result, so none of them is touched.
    if (verificationToken_ != std::optional<Uuid>(token)) return;  // a stale result
    if (!failure) {
        try {
            // Without a failure the report is present, since verificationBody fills one or the
            // other. A report that fails validation is handled below like a check that threw.
            validateVerificationReport(*report, plan, job, depth);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!failure) {
        acceptReport(*report, plan);
        setVerificationTask(nullptr);
        setVerificationToken(std::nullopt);
        setStateBeforeVerification(std::nullopt);
        // No job summary exists on this path, so the hand-over carries no proof.
        if (report->isClean() && destinationPath_ && onArtifactVerified_) {
            onArtifactVerified_(job, *destinationPath_, std::nullopt);
        }
        return;
    }
    // Read before the saved state is cleared just below.
    const DownloadState returnTo = stateBeforeVerification_.value_or(stateAtStart);
    setVerificationTask(nullptr);
    setVerificationToken(std::nullopt);
    setStateBeforeVerification(std::nullopt);
    // Restores the earlier state only if the check still owns the display. A check begun from
    // Paused and then cancelled returns to Paused, but if an event made the state Cancelled
    // meanwhile, that stays.
    const auto abandon = [&] {
        if (std::holds_alternative<DownloadState::Verifying>(state_.value)) setState(returnTo);
    };
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        abandon();
    } catch (const DownloadError& error) {
        if (std::holds_alternative<DownloadError::Cancelled>(error.errorCase())) {
            abandon();
        } else {
            setLastError(error);
            setOperationError(std::string(error.what()));
            setState(DownloadState::failedUnavailable(error.what()));
        }
    } catch (const std::exception& error) {
        // There is no DownloadError to store here, so the last error keeps its value and just the
        // text is shown.
        setOperationError(std::string(error.what()));
        setState(DownloadState::failedUnavailable(error.what()));
    } catch (...) {
        setOperationError(std::string("unknown error"));
        setState(DownloadState::failedUnavailable("unknown error"));
    }
}

}  // namespace corvane
