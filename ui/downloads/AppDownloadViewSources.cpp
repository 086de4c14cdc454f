/*
 * Adapts the application's state to what the destination picker, the download details and the
 * downloads page ask for. Reads and commands go to the state or to a controller looked up at the
 * time of the call, so apart from shared plans nothing is cached. The two page sources also hold
 * an observation that runs the page's callback on a change; the callback carries no data, so the
 * facts have to be read again. Sources and services share ownership of the state and keep it
 * alive.
 */
#include "ui/downloads/AppDownloadViewSources.hpp"

#include "ui/model-page/AppModelPageSource.hpp"

namespace corvane {

namespace {

// Follows the state, the installed models and every live controller (the model page's observation).
class AppDownloadObservation {
public:
    explicit AppDownloadObservation(std::shared_ptr<AppModel> model)
        : pageSource_(std::make_shared<AppModelPageSource>(std::move(model), nullptr)) {}
    void setOnChange(std::function<void()> onChange) {
        // The old token is let go first, so two observations are never held at once. An empty
        // function just ends the observation.
        token_.reset();
        if (onChange) token_ = pageSource_->observe(std::move(onChange));
    }

private:
    // Declared before the token, so the token is destroyed first, while the source it came from is
    // still held.
    std::shared_ptr<AppModelPageSource> pageSource_;
    std::shared_ptr<void> token_;
};

// Ties a start to the one controller it was made with; shared ownership keeps that controller
// alive as long as the starter is held.
class AppControllerStarter final : public DownloadStarting {
public:
    explicit AppControllerStarter(std::shared_ptr<DownloadController> controller)
        : controller_(std::move(controller)) {}
    void start(std::string folder, std::shared_ptr<StorageScope> scope, DownloadOptions options,
               std::function<void(bool)> done) override {
        controller_->start(std::move(folder), std::move(scope), std::move(options), std::move(done));
    }
    std::optional<std::string> operationError() const override { return controller_->operationError(); }

private:
    std::shared_ptr<DownloadController> controller_;
};

class AppPickerServices final : public DestinationPickerServices {
public:
    explicit AppPickerServices(std::shared_ptr<AppModel> model) : model_(std::move(model)) {}
    std::optional<CatalogEntry> catalogEntry(const ModelID& model) const override {
        return model_->catalogEntry(model);
    }
    // No plan can mean two things: the model has no controller, or its controller has no plan.
    std::optional<DownloadPlan> plan(const ModelID& model) const override {
        if (const auto controller = model_->downloadController(model)) return controller->plan();
        return std::nullopt;
    }
    bool hasRuntime(const ModelID& model) const override { return model_->runtimes().runtime(model) != nullptr; }
    void refreshVolumes() override { model_->refreshVolumes(); }
    std::vector<VolumeDescriptor> volumes() const override { return model_->volumes.get(); }
    std::optional<std::string> volumeError() const override { return model_->volumeError.get(); }
    std::shared_ptr<StorageManaging> storage() const override { return model_->storage(); }
    IndexVerdictRule indexVerdict() const override { return model_->downloadControllerEnvironment().indexVerdict; }
    std::optional<std::string> downloadStartBlocker(const ModelID& model) const override {
        return model_->downloadStartBlocker(model);
    }
    std::shared_ptr<DownloadStarting> preparedDownloadController(const ModelID& model) override {
        // A starter is made only around a real controller. A null result means there is no draft
        // to start, so the caller has to check for it.
        if (auto controller = model_->draftForNewDownload(model))
            return std::make_shared<AppControllerStarter>(std::move(controller));
        return nullptr;
    }

private:
    std::shared_ptr<AppModel> model_;
};

class AppDetailSource final : public DownloadDetailSource {
public:
    // Members are initialised in the order they are declared, so `model_` copies the pointer
    // before `observation_` moves it away. Declared the other way round, `model_` would be null.
    explicit AppDetailSource(std::shared_ptr<AppModel> model) : model_(model), observation_(std::move(model)) {}
    std::vector<DownloadTransferSummary> transfers(const ModelID& model) const override {
        std::vector<DownloadTransferSummary> out;
        for (const auto& controller : model_->downloadControllers(model)) out.push_back(summary(*controller));
        return out;
    }
    std::optional<DownloadTransferSummary> shownTransfer(const ModelID& model) const override {
        if (const auto controller = model_->downloadController(model)) return summary(*controller);
        return std::nullopt;
    }
    bool canForgetTransfer(const DownloadJobID& job) const override { return model_->canForgetTransfer(job); }
    void selectTransfer(const DownloadJobID& job) override { model_->selectTransfer(job); }
    std::optional<std::string> forgetTransfer(const DownloadJobID& job) override { return model_->forgetTransfer(job); }
    // The outer optional says whether the job has a controller, the inner one whether that
    // controller has a destination. A job found without a folder thus returns a value that holds
    // nothing, not `nullopt`.
    std::optional<std::optional<std::string>> destinationOfJob(const DownloadJobID& job) const override {
        if (const auto controller = model_->downloadController(job)) return controller->destinationPath();
        return std::nullopt;
    }
    void setOnChange(std::function<void()> onChange) override { observation_.setOnChange(std::move(onChange)); }

private:
    // The plan is shared while it stays the same, so the page's folded paths are kept.
    DownloadTransferSummary summary(const DownloadController& controller) const {
        DownloadTransferSummary out;
        out.job = controller.jobID();
        out.state = controller.state();
        out.destinationPath = controller.destinationPath();
        out.updatedAt = controller.updatedAt();
        out.catalogEntryIsStale = controller.catalogEntryIsStale();
        if (const auto& plan = controller.plan()) {
            auto& cached = plans_[&controller];
            // Plans are compared by value: an equal plan returns the pointer given last time, a
            // changed one gets a new object, and summaries made earlier keep the old one. The
            // address is only a key, so a later controller at the same address still gets its own
            // plan.
            if (!cached || *cached != *plan) cached = std::make_shared<const DownloadPlan>(*plan);
            out.plan = cached;
        }
        return out;
    }

    std::shared_ptr<AppModel> model_;
    AppDownloadObservation observation_;
    // Mutable because summaries are made in const reads. There is no lock, so those reads must not
    // overlap on different threads.
    mutable std::map<const DownloadController*, std::shared_ptr<const DownloadPlan>> plans_;
};

class AppDownloadsSource final : public DownloadsPageSource {
public:
    explicit AppDownloadsSource(std::shared_ptr<AppModel> model) : model_(model), observation_(std::move(model)) {}
    std::vector<TransferPresentation> transferPresentations() const override { return model_->transferPresentations(); }
    bool isRecoveringDownloads() const override { return model_->isRecoveringDownloads.get(); }
    bool didCompleteDownloadRestore() const override { return model_->didCompleteDownloadRestore.get(); }
    bool restoresPersistedDownloads() const override { return model_->restoresPersistedDownloads(); }
    std::optional<std::string> downloadSetupError() const override { return model_->downloadSetupError.get(); }
    std::optional<std::string> downloadServiceError() const override { return model_->downloadServiceError.get(); }
    std::vector<DownloadRecoveryIssue> downloadRecoveryIssues() const override {
        return model_->downloadRecoveryIssues.get();
    }
    bool allowsLiveCatalogRefresh() const override { return model_->allowsLiveCatalogRefresh(); }
    bool isRefreshingPublishedModels() const override { return model_->isRefreshingPublishedModels.get(); }
    std::optional<std::string> catalogRepositoryID(const ModelID& model) const override {
        const auto entry = model_->catalogEntry(model);
        // An entry whose source has no repository reference gives nothing; this is tested before
        // the repository's ID is asked for.
        if (!entry || !entry->descriptor.source.repoRef()) return std::nullopt;
        return entry->descriptor.sourceRepoID();
    }
    std::optional<TransferControllerFacts> controller(const DownloadJobID& job) const override {
        const auto controller = model_->downloadController(job);
        if (!controller) return std::nullopt;
        return TransferControllerFacts{controller->keptFiles(), controller->destinationPath(), controller->volumeName(),
                                       controller->operationError()};
    }
    bool canForgetTransfer(const DownloadJobID& job) const override { return model_->canForgetTransfer(job); }
    std::optional<std::string> forgetTransfer(const DownloadJobID& job) override { return model_->forgetTransfer(job); }
    void retryDownloadRestore() override { model_->retryDownloadRestore(); }
    void refreshPublishedModels() override { model_->refreshPublishedModels(); }
    void refreshKeptFiles(const DownloadJobID& job) override {
        // A job may have no controller by the time a command arrives, so each command looks it up
        // afresh and does nothing when there is none.
        if (const auto controller = model_->downloadController(job)) controller->refreshKeptFiles();
    }
    void pause(const DownloadJobID& job) override {
        if (const auto controller = model_->downloadController(job)) controller->pause();
    }
    void resume(const DownloadJobID& job) override {
        if (const auto controller = model_->downloadController(job)) controller->resume();
    }
    void cancel(const DownloadJobID& job) override {
        if (const auto controller = model_->downloadController(job)) controller->cancel();
    }
    void cancelVerification(const DownloadJobID& job) override {
        // The task can be null even when the controller exists, so both are tested. Only the
        // verification task is told to stop here; `cancel` is the call for the transfer.
        if (const auto controller = model_->downloadController(job))
            if (const auto& task = controller->verificationTask()) task->cancel();
    }
    void setOnChange(std::function<void()> onChange) override { observation_.setOnChange(std::move(onChange)); }

private:
    std::shared_ptr<AppModel> model_;
    AppDownloadObservation observation_;
};

}  // namespace

// The classes above are local to this file, so these three functions are the way to get them, and
// callers see just the interface.
std::shared_ptr<DestinationPickerServices> makeAppDestinationPickerServices(std::shared_ptr<AppModel> model) {
    return std::make_shared<AppPickerServices>(std::move(model));
}

std::shared_ptr<DownloadDetailSource> makeAppDownloadDetailSource(std::shared_ptr<AppModel> model) {
    return std::make_shared<AppDetailSource>(std::move(model));
}

std::shared_ptr<DownloadsPageSource> makeAppDownloadsPageSource(std::shared_ptr<AppModel> model) {
    return std::make_shared<AppDownloadsSource>(std::move(model));
}

}  // namespace corvane
