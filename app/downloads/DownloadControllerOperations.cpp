// The operations the download views drive: start, plan resolution, pause, resume, cancel, the
// kept-files refresh, event observation and closing checks.
#include "app/downloads/DownloadController.hpp"
#include "app/downloads/ModelFolder.hpp"
#include "storage-locations/manager/StorageScope.hpp"

namespace corvane {
namespace {

void releaseScope(const std::shared_ptr<StorageScope>& scope) {
    if (scope) scope->release();
}

std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown error";
    }
}

// Clears the controller's "start in progress" mark when the start's body ends, on every path.
class DownloadStartMark {
public:
    DownloadStartMark(std::weak_ptr<DownloadController> controller, bool& mark)
        : controller_(std::move(controller)), mark_(&mark) {
        *mark_ = true;
    }
    DownloadStartMark(const DownloadStartMark&) = delete;
    DownloadStartMark& operator=(const DownloadStartMark&) = delete;
    ~DownloadStartMark() {
        if (!controller_.expired()) *mark_ = false;
    }

private:
    std::weak_ptr<DownloadController> controller_;
    bool* mark_;
};

}  // namespace

bool DownloadController::beginPlanResolution() {
    if (plan_) return false;
    setOperationError(std::nullopt);
    setState(DownloadState{DownloadState::ResolvingIndex{}});
    return true;
}

void DownloadController::finishPlanResolution(std::optional<DownloadPlan> plan, const std::optional<std::string>& failure) {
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
    auto self = weak.lock();
    if (!self || !self->beginPlanResolution()) co_return;
    auto manager = self->manager_;
    const ModelDescriptor descriptor = self->entry_.descriptor;
    self.reset();
    std::optional<DownloadPlan> plan;
    std::optional<std::string> failure;
    try {
        plan = co_await onWorker([manager, descriptor](const CancellationToken&) { return manager->makePlan(descriptor); });
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (auto controller = weak.lock()) controller->finishPlanResolution(std::move(plan), failure);
}

std::shared_ptr<MainTaskHandle> DownloadController::start(std::string folder, std::shared_ptr<StorageScope> scope,
                                                          DownloadOptions options, std::function<void(bool)> completion) {
    return launch(startBody(weak_from_this(), std::move(folder), std::move(scope), std::move(options),
                            std::move(completion)));
}

MainTask DownloadController::startBody(std::weak_ptr<DownloadController> weak, std::string folder,
                                       std::shared_ptr<StorageScope> scope, DownloadOptions options,
                                       std::function<void(bool)> completion) {
    const auto finish = [&](bool accepted) {
        if (!accepted) releaseScope(scope);
        if (completion) completion(accepted);
    };
    auto self = weak.lock();
    if (!self) {
        finish(false);
        co_return;
    }
    // A start while another runs, or on a controller that has its job, would register a second
    // job on the same folder: it returns at once.
    if (self->starting_ || self->jobID_) {
        finish(false);
        co_return;
    }
    DownloadStartMark mark(weak, self->starting_);

    if (self->beginPlanResolution()) {
        auto manager = self->manager_;
        const ModelDescriptor descriptor = self->entry_.descriptor;
        self.reset();
        std::optional<DownloadPlan> resolved;
        std::optional<std::string> failure;
        try {
            resolved =
                co_await onWorker([manager, descriptor](const CancellationToken&) { return manager->makePlan(descriptor); });
        } catch (...) {
            failure = errorText(std::current_exception());
        }
        self = weak.lock();
        if (!self) {
            finish(false);
            co_return;
        }
        self->finishPlanResolution(std::move(resolved), failure);
    }
    if (!self->plan_) {
        finish(false);
        co_return;
    }
    const DownloadPlan plan = *self->plan_;
    const auto layout = DownloadDestinationLayout::make(folder, plan, self->environment_.indexVerdict);
    if (!layout) {
        self->setOperationError(plan.repo.repoID + " is not a repository name Corvane can turn into a folder.");
        finish(false);
        co_return;
    }
    if (const auto* occupied = std::get_if<ArtifactFolderState::Occupied>(&layout->state.value)) {
        self->setOperationError(occupied->reason);
        finish(false);
        co_return;
    }
    if (std::holds_alternative<ArtifactFolderState::Absent>(layout->state.value)) {
        if (auto failure = createModelFolder(layout->directory)) {
            self->setOperationError(layout->directory + " could not be created: " + *failure);
            finish(false);
            co_return;
        }
    }
    self->setDestinationPath(layout->directory);
    self->setVolumeName(self->volumeNameOf(layout->directory));
    self->setOperationError(std::nullopt);

    auto manager = self->manager_;
    const DownloadDestination destination{layout->directory, scope};
    self.reset();
    std::optional<DownloadJobID> job;
    std::exception_ptr failure;
    try {
        job = co_await onWorker([manager, plan, destination, options](const CancellationToken&) {
            return manager->start(plan, destination, options);
        });
    } catch (...) {
        failure = std::current_exception();
    }
    self = weak.lock();
    if (job) {
        if (self) {
            self->setJobID(*job);
            const SystemTime now = self->now();
            self->setCreatedAt(now);
            self->setUpdatedAt(now);
            if (self->onJobRegistered_) self->onJobRegistered_(*job);
            self->observeEvents(*job, plan);
        }
        if (completion) completion(true);
        co_return;
    }
    if (self) {
        try {
            std::rethrow_exception(failure);
        } catch (const DownloadError& error) {
            self->setLastError(error);
            self->setOperationError(std::string(error.what()));
            self->setState(DownloadState{DownloadState::Failed{StorageCoreError::invalidArgument(error.what())}});
        } catch (...) {
            const std::string text = errorText(failure);
            self->setOperationError(text);
            self->setState(DownloadState::failedUnavailable(text));
        }
    }
    finish(false);
}

void DownloadController::observeEvents(const DownloadJobID& job, const DownloadPlan& plan) {
    if (eventTask_) eventTask_->cancel();
    auto stream = std::make_shared<AsyncStream<DownloadEvent>>(manager_->events(job));
    setEventTask(launch(eventLoopBody(weak_from_this(), std::move(stream), plan)));
}

MainTask DownloadController::eventLoopBody(std::weak_ptr<DownloadController> weak,
                                           std::shared_ptr<AsyncStream<DownloadEvent>> stream, DownloadPlan plan) {
    const std::shared_ptr<MainTaskHandle> task = co_await CurrentMainTask{};
    for (;;) {
        std::optional<DownloadEvent> event;
        try {
            event = co_await onWorker([stream](const CancellationToken& token) { return stream->next(token); });
        } catch (...) {
            co_return;  // the stream ended with an error
        }
        if (!event || task->isCancelled()) co_return;
        auto self = weak.lock();
        // With its controller gone nothing would read the job's events any more: end here, which
        // cancels the stream, rather than wait on it for as long as the job lives.
        if (!self) co_return;
        self->applyEvent(*event, plan);
    }
}

std::shared_ptr<MainTaskHandle> DownloadController::pause() { return launch(pauseBody(weak_from_this())); }

MainTask DownloadController::pauseBody(std::weak_ptr<DownloadController> weak) {
    auto self = weak.lock();
    if (!self || !self->jobID_) co_return;
    self->setOperationError(std::nullopt);
    auto manager = self->manager_;
    const DownloadJobID job = *self->jobID_;
    self.reset();
    std::exception_ptr failure;
    try {
        co_await onWorker([manager, job](const CancellationToken&) { manager->pause(job); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (auto controller = weak.lock(); controller && failure) controller->setOperationError(errorText(failure));
}

std::shared_ptr<MainTaskHandle> DownloadController::resume() { return launch(resumeBody(weak_from_this())); }

MainTask DownloadController::resumeBody(std::weak_ptr<DownloadController> weak) {
    auto self = weak.lock();
    if (!self || !self->jobID_) co_return;
    self->setOperationError(std::nullopt);
    auto manager = self->manager_;
    const DownloadJobID job = *self->jobID_;
    self.reset();
    std::exception_ptr failure;
    try {
        co_await onWorker([manager, job](const CancellationToken&) { manager->resume(job, nullptr); });
    } catch (...) {
        failure = std::current_exception();
    }
    auto controller = weak.lock();
    if (!controller) co_return;
    if (failure) {
        controller->reportDownloadError(failure);
    } else if (controller->plan_) {
        controller->observeEvents(job, *controller->plan_);
    }
}

std::shared_ptr<MainTaskHandle> DownloadController::cancel() { return launch(cancelBody(weak_from_this())); }

MainTask DownloadController::cancelBody(std::weak_ptr<DownloadController> weak) {
    auto self = weak.lock();
    if (!self || !self->jobID_ || !self->plan_) co_return;
    self->setOperationError(std::nullopt);
    auto manager = self->manager_;
    const DownloadJobID job = *self->jobID_;
    self.reset();
    std::exception_ptr failure;
    try {
        co_await onWorker([manager, job](const CancellationToken&) { manager->cancel(job, true); });
    } catch (...) {
        failure = std::current_exception();
    }
    auto controller = weak.lock();
    if (!controller) co_return;
    if (failure) {
        controller->reportDownloadError(failure);
        co_return;
    }
    // Written whatever happened during the await: a cancel that completes after a failed event
    // still ends cancelled.
    controller->setState(DownloadState{DownloadState::Cancelled{controller->currentSnapshot()}});
    controller->setUpdatedAt(controller->now());
    controller->setKeptFiles(std::nullopt);
    controller->startReconciliation();
}

void DownloadController::startReconciliation() {
    if (reconciliationTask_) reconciliationTask_->cancel();
    setReconciliationTask(launch(refreshKeptFilesBody(weak_from_this())));
}

std::shared_ptr<MainTaskHandle> DownloadController::refreshKeptFiles() {
    return launch(refreshKeptFilesBody(weak_from_this()));
}

MainTask DownloadController::refreshKeptFilesBody(std::weak_ptr<DownloadController> weak) {
    auto self = weak.lock();
    if (!self) co_return;
    if (!self->state_.hasStoppedShort() || !self->plan_ || !self->destinationPath_) {
        self->setKeptFiles(std::nullopt);
        co_return;
    }
    const DownloadPlan plan = *self->plan_;
    const std::string path = *self->destinationPath_;
    const std::optional<DownloadJobID> job = self->jobID_;
    auto manager = self->manager_;
    self.reset();
    std::optional<KeptFiles> answer;
    try {
        answer = co_await onWorker([manager, plan, path, job](const CancellationToken&) -> std::optional<KeptFiles> {
            if (job) {
                if (auto kept = manager->keptFiles(*job)) return kept;
            }
            return manager->keptFiles(plan, path);
        });
    } catch (...) {
        co_return;
    }
    auto controller = weak.lock();
    if (!controller) co_return;
    // A stale answer (the transfer moved on, or another plan or folder) is dropped.
    if (!controller->state_.hasStoppedShort() || controller->plan_ != std::optional<DownloadPlan>(plan) ||
        controller->destinationPath_ != std::optional<std::string>(path)) {
        co_return;
    }
    controller->setKeptFiles(std::move(answer));
}

void DownloadController::startVerification(VerificationDepth depth) {
    if (!jobID_ || !plan_ || verificationTask_) return;
    const ProgressSnapshot snapshot = currentSnapshot();
    const Uuid token = Uuid::random();
    setVerificationToken(token);
    setStateBeforeVerification(state_);
    setOperationError(std::nullopt);
    const DownloadState before = state_;
    setState(DownloadState{DownloadState::Verifying{VerificationPhase{VerificationPhase::FileDigests{}}, snapshot}});
    setVerificationTask(launch(verificationBody(weak_from_this(), *jobID_, depth, token, *plan_, before)));
}

}  // namespace corvane
