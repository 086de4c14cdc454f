// The operations the download views drive: start, plan resolution, pause, resume, cancel, the
// kept-files refresh, event observation and closing checks.
#include "app/downloads/DownloadController.hpp"
#include "app/downloads/ModelFolder.hpp"
#include "platform/errors/FailureDescription.hpp"
#include "storage-locations/manager/StorageScope.hpp"

namespace corvane {
namespace {

// Runs the long operations as coroutine tasks that copy what they need from the controller, drop
// their strong reference, await the manager on a worker, then lock the weak pointer again to
// deliver the result. A start resolves the plan if none is held, prepares the folder, registers
// the job and, through adoptJob, begins the event loop that drives the state from then on. A
// resume either observes the same job again or adopts a new one over the same folder. Kept-files
// refreshes and closing checks run beside this and discard results that have gone stale.
void releaseScope(const std::shared_ptr<StorageScope>& scope) {
    if (scope) scope->release();
}

}  // namespace

// False means a plan is already held, and the state and error are left alone. True has moved the
// state to ResolvingIndex, so the caller must follow with finishPlanResolution to move it on.
bool DownloadController::beginPlanResolution() {
    if (plan_) return false;
    setOperationError(std::nullopt);
    setState(DownloadState{DownloadState::ResolvingIndex{}});
    return true;
}

// A plan wins over a failure text. With neither, the fixed text below is used, so the state cannot
// stay in ResolvingIndex.
void DownloadController::finishPlanResolution(std::optional<DownloadPlan> plan,
                                              const std::optional<std::string>& failure) {
    if (plan) {
        setPlan(std::move(plan));
        setState(DownloadState{DownloadState::AwaitingDestination{}});
        return;
    }
    const std::string text = failure.value_or("the plan could not be made");
    setOperationError(text);
    setState(DownloadState::failedUnavailable(text));
}

std::shared_ptr<MainTaskHandle> DownloadController::resolvePlan() { return launch(resolvePlanBody(weak_from_this())); }

MainTask DownloadController::resolvePlanBody(std::weak_ptr<DownloadController> weak) {
    // Every local of a task body is declared before its first await or return.
    std::shared_ptr<DownloadController> self = weak.lock();
    std::shared_ptr<DownloadManaging> manager;
    ModelDescriptor descriptor;
    std::optional<DownloadPlan> plan;
    std::optional<std::string> failure;
    if (self && self->beginPlanResolution()) {
        manager = self->manager_;
        descriptor = self->entry_.descriptor;
        // Dropping the strong reference lets the controller be destroyed while the plan is being
        // made. The worker uses the manager and descriptor copied above, which live in the
        // coroutine's frame across the await.
        self.reset();
        try {
            plan = co_await onWorker(
                [&manager, &descriptor](const CancellationToken&) { return manager->makePlan(descriptor); });
        } catch (...) {
            failure = failureDescription(std::current_exception());
        }
        self = weak.lock();
        if (self) self->finishPlanResolution(std::move(plan), failure);
    }
}

std::shared_ptr<MainTaskHandle> DownloadController::start(std::string folder, std::shared_ptr<StorageScope> scope,
                                                          DownloadOptions options,
                                                          std::function<void(bool)> completion) {
    return launch(
        startBody(weak_from_this(), std::move(folder), std::move(scope), std::move(options), std::move(completion)));
}

// Refusals return nullopt with the reason in the operation error and leave the state alone, so
// after a fresh plan it stays at AwaitingDestination and another folder can be tried.
std::optional<DownloadDestination> DownloadController::prepareStartDestination(const std::string& folder,
                                                                               const DownloadPlan& plan) {
    const auto layout = DownloadDestinationLayout::make(folder, plan, environment_.indexVerdict);
    if (!layout) {
        setOperationError(plan.repo.repoID + " is not a repository name Corvane can turn into a folder.");
        return std::nullopt;
    }
    if (const auto* occupied = std::get_if<ArtifactFolderState::Occupied>(&layout->state.value)) {
        setOperationError(occupied->reason);
        return std::nullopt;
    }
    // A folder that is neither occupied nor absent is used as it stands; only an absent one is
    // created.
    if (std::holds_alternative<ArtifactFolderState::Absent>(layout->state.value)) {
        if (auto failure = createModelFolder(layout->directory)) {
            setOperationError(layout->directory + " could not be created: " + *failure);
            return std::nullopt;
        }
    }
    // Recorded before the job starts, because events are checked against this path: applyFinished
    // compares the summary with it. A refused folder never gets this far, so an earlier path
    // survives a refusal.
    setDestinationPath(layout->directory);
    setVolumeName(volumeNameOf(layout->directory));
    setOperationError(std::nullopt);
    // The scope is left null here and filled in by startBody, which also has to release it if no
    // job results.
    return DownloadDestination{layout->directory, nullptr};
}

// The job ID goes in before the events are observed, since applyVerificationFinished rejects a
// report while there is none and applyFinished compares the summary with it. Creation and update
// times share one instant, so a new job shows no gap between them.
void DownloadController::adoptJob(const DownloadJobID& job, const DownloadPlan& plan) {
    setJobID(job);
    const SystemTime instant = now();
    setCreatedAt(instant);
    setUpdatedAt(instant);
    if (onJobRegistered_) onJobRegistered_(job);
    observeEvents(job, plan);
}

// Without a job the failure must be set, because rethrowing a null exception pointer is undefined.
// startBody meets this: the worker call either returns a job or throws.
void DownloadController::finishStart(const std::optional<DownloadJobID>& job, const std::exception_ptr& failure,
                                     const DownloadPlan& plan) {
    if (job) {
        adoptJob(*job, plan);
        return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const DownloadError& error) {
        setLastError(error);
        setOperationError(std::string(error.what()));
        setState(DownloadState{DownloadState::Failed{StorageCoreError::invalidArgument(error.what())}});
    } catch (...) {
        const std::string text = failureDescription(failure);
        setOperationError(text);
        setState(DownloadState::failedUnavailable(text));
    }
}

MainTask DownloadController::startBody(std::weak_ptr<DownloadController> weak, std::string folder,
                                       std::shared_ptr<StorageScope> scope, DownloadOptions options,
                                       std::function<void(bool)> completion) {
    // Every local of a task body is declared before its first await or return.
    std::shared_ptr<DownloadController> self = weak.lock();
    std::shared_ptr<DownloadManaging> manager;
    ModelDescriptor descriptor;
    std::optional<DownloadPlan> resolved;
    std::optional<std::string> planFailure;
    DownloadPlan plan;
    std::optional<DownloadDestination> destination;
    std::optional<DownloadJobID> job;
    std::exception_ptr failure;
    // A start while another runs, or on a controller that has its job, would register a second
    // job on the same folder: it returns false at once.
    const bool proceeds = self && !self->starting_ && !self->jobID_;
    if (proceeds) {
        // No await lies between the test and this line, so two starts cannot both pass. The flag
        // covers the time until jobID_ is set and takes over the guarding.
        self->starting_ = true;
        manager = self->manager_;
        descriptor = self->entry_.descriptor;
        // When a plan is already held this is false, the controller stays locked and the code goes
        // straight on to the folder.
        if (self->beginPlanResolution()) {
            self.reset();
            try {
                resolved = co_await onWorker(
                    [&manager, &descriptor](const CancellationToken&) { return manager->makePlan(descriptor); });
            } catch (...) {
                planFailure = failureDescription(std::current_exception());
            }
            self = weak.lock();
            if (self) self->finishPlanResolution(std::move(resolved), planFailure);
        }
    }
    // A failed resolution leaves plan_ empty. The destination then stays empty as well, no job is
    // started, and control falls through to the clean-up at the end.
    if (proceeds && self && self->plan_) {
        plan = *self->plan_;
        destination = self->prepareStartDestination(folder, plan);
    }
    if (destination) {
        destination->scope = scope;
        self.reset();
        try {
            job = co_await onWorker([&manager, &plan, &destination, &options](const CancellationToken&) {
                return manager->start(plan, *destination, options);
            });
        } catch (...) {
            failure = std::current_exception();
        }
        self = weak.lock();
        // Stored so that a later resume which must start a new job can use the same options.
        if (self && job) self->jobOptions_ = options;
        if (self) self->finishStart(job, failure, plan);
    }
    // Cleared only by the start that set it. A refused start must not clear the flag of the one
    // still running.
    if (proceeds && self) self->starting_ = false;
    // The service owns the scope of a job it accepted; every other path gives it back.
    if (!job) releaseScope(scope);
    // Runs on every path, even when the controller has gone. If the controller is destroyed while
    // the service accepts the job, the completion still gets true and the scope stays with the
    // service.
    if (completion) completion(job.has_value());
}

// The previous loop is cancelled first, so that events of an older job, or a second stream of the
// same one, do not drive the state alongside the new loop.
void DownloadController::observeEvents(const DownloadJobID& job, const DownloadPlan& plan) {
    if (eventTask_) eventTask_->cancel();
    auto stream = std::make_shared<AsyncStream<DownloadEvent>>(manager_->events(job));
    setEventTask(launch(eventLoopBody(weak_from_this(), std::move(stream), plan)));
}

MainTask DownloadController::eventLoopBody(std::weak_ptr<DownloadController> weak,
                                           std::shared_ptr<AsyncStream<DownloadEvent>> stream, DownloadPlan plan) {
    std::shared_ptr<MainTaskHandle> task;
    std::optional<DownloadEvent> event;
    std::shared_ptr<DownloadController> self;
    task = co_await CurrentMainTask{};
    for (;;) {
        event.reset();
        try {
            // The token lets a cancelled task interrupt its wait for the next event.
            event = co_await onWorker([&stream](const CancellationToken& token) { return stream->next(token); });
        } catch (...) {
            break;  // the stream ended with an error
        }
        // An empty event means the stream has ended. Cancellation is tested after the await, so an
        // event that arrives for a loop already replaced is dropped rather than applied.
        if (!event || task->isCancelled()) break;
        self = weak.lock();
        // With its controller gone nothing would read the job's events any more: end here, which
        // cancels the stream, rather than wait on it for as long as the job lives.
        if (!self) break;
        self->applyEvent(*event, plan);
        // Released before the next wait, otherwise an idle stream would keep the controller alive.
        self.reset();
    }
}

// Shared frame for pause and cancel: call runs on the worker, end runs afterwards on success and
// failure alike. Neither runs without a job, or without a plan when needsPlan is set, and end is
// skipped if the controller has gone.
MainTask DownloadController::jobOperationBody(std::weak_ptr<DownloadController> weak, bool needsPlan, JobCall call,
                                              JobCallEnd end) {
    // Every local of a task body is declared before its first await.
    std::shared_ptr<DownloadController> self = weak.lock();
    std::shared_ptr<DownloadManaging> manager;
    DownloadJobID job;
    std::exception_ptr failure;
    if (self && self->jobID_ && (!needsPlan || self->plan_)) {
        self->setOperationError(std::nullopt);
        manager = self->manager_;
        job = *self->jobID_;
        self.reset();
        try {
            co_await onWorker([&call, &manager, &job](const CancellationToken&) { call(*manager, job); });
        } catch (...) {
            failure = std::current_exception();
        }
        self = weak.lock();
        if (self) end(*self, job, failure);
    }
}

std::shared_ptr<MainTaskHandle> DownloadController::pause() {
    return launch(jobOperationBody(
        weak_from_this(), false, [](DownloadManaging& manager, const DownloadJobID& job) { manager.pause(job); },
        [](DownloadController& controller, const DownloadJobID&, const std::exception_ptr& failure) {
            // The service's paused event moves the state; a failure is only shown.
            if (failure) controller.setOperationError(failureDescription(failure));
        }));
}

std::shared_ptr<MainTaskHandle> DownloadController::resume() { return launch(resumeBody(weak_from_this())); }

// Gives a folder only for a job that was interrupted or failed. A paused or cancelled one gets
// nullopt, which stops resumeBody from starting a replacement job.
std::optional<DownloadDestination> DownloadController::continuationDestination() const {
    const bool endedShort = std::holds_alternative<DownloadState::Interrupted>(state_.value) ||
                            std::holds_alternative<DownloadState::Failed>(state_.value);
    if (!endedShort || !plan_ || !destinationPath_) return std::nullopt;
    return DownloadDestination{*destinationPath_, nullptr};
}

void DownloadController::finishResume(const DownloadJobID& job, const std::optional<DownloadJobID>& continuation,
                                      const std::exception_ptr& failure, const DownloadPlan& plan) {
    if (failure) {
        reportDownloadError(failure);
    } else if (continuation) {
        // The transfer goes on as a new job over the same folder; the old one stays ended.
        adoptJob(*continuation, plan);
    } else if (plan_) {
        // Uses the controller's own plan, because the parameter is a default DownloadPlan when
        // there was no continuation destination, as when a paused job is resumed.
        observeEvents(job, *plan_);
    }
}

MainTask DownloadController::resumeBody(std::weak_ptr<DownloadController> weak) {
    // Every local of a task body is declared before its first await.
    std::shared_ptr<DownloadController> self = weak.lock();
    std::shared_ptr<DownloadManaging> manager;
    DownloadJobID job;
    std::optional<DownloadPlan> plan;
    std::optional<DownloadDestination> destination;
    DownloadOptions options;
    std::optional<DownloadJobID> continuation;
    std::exception_ptr failure;
    if (self && self->jobID_) {
        self->setOperationError(std::nullopt);
        manager = self->manager_;
        job = *self->jobID_;
        // Decided before the await, while the state still tells how the job ended. The plan is
        // copied exactly when there is a destination, so the worker can dereference both once it
        // has tested the destination.
        destination = self->continuationDestination();
        if (destination) plan = self->plan_;
        options = self->jobOptions_;
        self.reset();
        try {
            // An empty result means the job was resumed in place; an ID means a new job has taken
            // over.
            continuation = co_await onWorker([&manager, &job, &plan, &destination, &options](const CancellationToken&) {
                std::optional<DownloadJobID> started;
                try {
                    manager->resume(job, nullptr);
                } catch (const DownloadError& error) {
                    // The service resumes only a paused job. One it ended short (cut off, out of
                    // space, its volume gone, or restored as failed) is continued by a new job
                    // over the same folder, which keeps the files already there.
                    const bool ended = std::holds_alternative<DownloadError::JobNotPaused>(error.errorCase());
                    // Other errors, and a job that is not paused but has no continuation
                    // destination, reach finishResume as failures.
                    if (!ended || !destination) throw;
                    started = manager->start(*plan, *destination, options);
                }
                return started;
            });
        } catch (...) {
            failure = std::current_exception();
        }
        self = weak.lock();
        if (self) self->finishResume(job, continuation, failure, plan.value_or(DownloadPlan{}));
    }
}

std::shared_ptr<MainTaskHandle> DownloadController::cancel() {
    return launch(jobOperationBody(
        weak_from_this(), true, [](DownloadManaging& manager, const DownloadJobID& job) { manager.cancel(job, true); },
        [](DownloadController& controller, const DownloadJobID&, const std::exception_ptr& failure) {
            // A failed cancel is reported and the state is left as it was, since the job may still
            // be running.
            if (failure) {
                controller.reportDownloadError(failure);
                return;
            }
            // Written whatever happened during the await: a cancel that completes after a failed
            // event still ends cancelled.
            controller.setState(DownloadState{DownloadState::Cancelled{controller.currentSnapshot()}});
            controller.setUpdatedAt(controller.now());
            controller.setKeptFiles(std::nullopt);
            // Comes after the state change, because refreshKeptFilesBody asks the manager only
            // when the state has stopped short.
            controller.startReconciliation();
        }));
}

// Keeps one tracked refresh and cancels the one before it. refreshKeptFiles launches an untracked
// one and hands its task to the caller.
void DownloadController::startReconciliation() {
    if (reconciliationTask_) reconciliationTask_->cancel();
    setReconciliationTask(launch(refreshKeptFilesBody(weak_from_this())));
}

std::shared_ptr<MainTaskHandle> DownloadController::refreshKeptFiles() {
    return launch(refreshKeptFilesBody(weak_from_this()));
}

MainTask DownloadController::refreshKeptFilesBody(std::weak_ptr<DownloadController> weak) {
    std::shared_ptr<DownloadController> self = weak.lock();
    std::shared_ptr<DownloadManaging> manager;
    DownloadPlan plan;
    std::string path;
    std::optional<DownloadJobID> job;
    std::optional<KeptFiles> answer;
    bool answered = false;
    // With a transfer that has not stopped short, or with no plan or folder to ask about, there is
    // nothing to report, so any old answer is cleared.
    if (self && (!self->state_.hasStoppedShort() || !self->plan_ || !self->destinationPath_)) {
        self->setKeptFiles(std::nullopt);
    } else if (self) {
        plan = *self->plan_;
        path = *self->destinationPath_;
        job = self->jobID_;
        manager = self->manager_;
        self.reset();
        try {
            answer =
                co_await onWorker([&manager, &plan, &path, &job](const CancellationToken&) -> std::optional<KeptFiles> {
                    // The job's own record is asked first. With no job, or no answer for it, the
                    // manager is asked again by plan and folder.
                    if (job) {
                        if (auto kept = manager->keptFiles(*job)) return kept;
                    }
                    return manager->keptFiles(plan, path);
                });
            // Separates an empty answer from a failed query: an empty answer replaces the kept
            // files, while an exception leaves them as they are.
            answered = true;
        } catch (...) {
            answered = false;
        }
        self = weak.lock();
        // A stale answer (the transfer moved on, or another plan or folder) is dropped.
        if (self && answered && self->state_.hasStoppedShort() && self->plan_ == std::optional<DownloadPlan>(plan) &&
            self->destinationPath_ == std::optional<std::string>(path)) {
            self->setKeptFiles(std::move(answer));
        }
    }
}

// Does nothing without a job and a plan, or while a check is running. finishVerification clears
// verificationTask_, and that is what allows the next check.
void DownloadController::startVerification(VerificationDepth depth) {
    if (!jobID_ || !plan_ || verificationTask_) return;
    const ProgressSnapshot snapshot = currentSnapshot();
    const Uuid token = Uuid::random();
    // Set before the launch, because finishVerification drops a result whose token does not match
    // this one.
    setVerificationToken(token);
    setStateBeforeVerification(state_);
    setOperationError(std::nullopt);
    // The state is saved twice before it becomes Verifying: in the member and in this copy, which
    // travels with the task and serves if the member is empty when the check fails.
    const DownloadState before = state_;
    setState(DownloadState{DownloadState::Verifying{VerificationPhase{VerificationPhase::FileDigests{}}, snapshot}});
    setVerificationTask(launch(verificationBody(weak_from_this(), *jobID_, depth, token, *plan_, before)));
}

}  // namespace corvane
