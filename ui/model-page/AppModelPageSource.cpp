/*
 * Gathers what the model page shows about one model into a ModelPageInputs value and passes the
 * page's operations on to the application state, the download controllers and the installed
 * models. inputs() takes a fresh snapshot on each call and keeps nothing between calls. observe()
 * hands back an object whose lifetime is the subscription; its callback says only that something
 * changed, so the listener calls inputs() again to learn what. Operations on a download take its
 * job ID and look up the controller when called, which turns a press on a job that has gone into a
 * no-op.
 */
#include "ui/model-page/AppModelPageSource.hpp"

#include <QDesktopServices>
#include <QUrl>
#include <map>

namespace corvane {
namespace {

// The byte count passed for a spot check: 2^31 = 2,147,483,648, or 2 GiB. The operand is widened
// to 64 bits before the shift, because 2^31 does not fit a signed 32-bit int.
constexpr std::uint64_t spotCheckBytes = std::uint64_t{1} << 31;

// Observers on the state, the installed models and every live controller; controllers that come
// later are observed from the next change of the state on.
class AppModelPageObservation {
public:
    // The callbacks capture a raw this, so the object has to stay at one address and unregister
    // before it dies. changed is not called during construction, only on later notifications.
    AppModelPageObservation(std::shared_ptr<AppModel> model, std::function<void()> changed)
        : model_(std::move(model)), changed_(std::move(changed)) {
        // New controllers are picked up before changed_ runs, so a listener that reacts to a new
        // download is already subscribed to that download's next change.
        appKey_ = model_->observation().addObserver([this] {
            observeControllers();
            changed_();
        });
        if (model_->installed()) installedKey_ = model_->installed()->observation().addObserver([this] { changed_(); });
        observeControllers();
    }
    // Undoes each registration made so far; a callback left behind would run on a destroyed
    // object.
    ~AppModelPageObservation() {
        model_->observation().removeObserver(appKey_);
        if (model_->installed() && installedKey_) model_->installed()->observation().removeObserver(*installedKey_);
        for (auto& [controller, key] : controllers_) controller->observation().removeObserver(key);
    }

private:
    // Adds an observer to each controller not yet in controllers_. It can run on every state
    // change because known controllers are skipped, and it does not drop controllers that have
    // left the state: those stay observed until destruction.
    void observeControllers() {
        // Controllers are copied out first and observed afterwards, so no observer is added while
        // the state's own containers are being walked.
        std::vector<std::shared_ptr<DownloadController>> live;
        for (const auto& [job, controller] : model_->downloadJobs.get()) live.push_back(controller);
        for (const auto& [id, controller] : model_->downloadDrafts.get()) live.push_back(controller);
        for (const auto& controller : live) {
            // The check also covers a controller listed both as a job and as a draft: the second
            // occurrence finds the first one's key and is not registered twice.
            if (!controller || controllers_.count(controller)) continue;
            controllers_[controller] = controller->observation().addObserver([this] { changed_(); });
        }
    }

    std::shared_ptr<AppModel> model_;
    std::function<void()> changed_;
    std::uint64_t appKey_ = 0;
    // Empty when there were no installed models at construction, in which case the destructor has
    // nothing to remove.
    std::optional<std::uint64_t> installedKey_;
    // Holding the shared pointer as the key keeps each controller alive as long as its observer
    // key, so the destructor can still reach it after the state has let it go.
    std::map<std::shared_ptr<DownloadController>, std::uint64_t> controllers_;
};

}  // namespace

AppModelPageSource::AppModelPageSource(std::shared_ptr<AppModel> model, std::shared_ptr<FolderRevealer> revealer)
    : model_(std::move(model)), revealer_(std::move(revealer)) {}

// Copies one controller's current values into plain facts, so the page holds no reference to the
// controller. The plan's total stays unset until the controller has a plan.
ModelPageTransferFacts AppModelPageSource::transferFacts(const AppModel& model, const DownloadController& controller) {
    ModelPageTransferFacts facts;
    facts.jobID = controller.jobID();
    facts.state = controller.state();
    facts.destinationPath = controller.destinationPath();
    facts.volumeName = controller.volumeName();
    facts.keptFiles = controller.keptFiles();
    facts.operationError = controller.operationError();
    if (controller.plan()) facts.planTotalBytes = controller.plan()->totalBytes();
    facts.measuredBytes = controller.measuredBytes();
    facts.hasVerificationTask = controller.verificationTask() != nullptr;
    facts.updatedAt = controller.updatedAt();
    // The model is asked only when there is a job ID; a draft without one cannot be forgotten.
    facts.canForget = facts.jobID && model.canForgetTransfer(*facts.jobID);
    return facts;
}

// Later steps depend on earlier ones: the removal blockers need copies, and the digest record and
// the assessment need preferredCopy, so the installed models are read before them.
ModelPageInputs AppModelPageSource::inputs(const ModelID& modelID) const {
    const AppModel& model = *model_;
    ModelPageInputs inputs;
    inputs.modelID = modelID;
    inputs.entry = model.catalogEntry(modelID);
    // Fitness is judged from the descriptor, so it stays unset for a model without a catalog
    // entry.
    if (inputs.entry) inputs.fitness = model.platformFitness(inputs.entry->descriptor);
    inputs.availability = model.runAvailability(modelID);
    if (const auto current = model.downloadController(modelID)) inputs.current = transferFacts(model, *current);
    for (const auto& controller : model.downloadControllers(modelID))
        if (controller) inputs.transfers.push_back(transferFacts(model, *controller));

    if (const auto& installed = model.installed()) {
        const DiscoveryReport& report = installed->report();
        inputs.copies = report.artifactsFor(modelID);
        inputs.mountedCopies = report.mountedArtifactsFor(modelID);
        for (const auto& location : report.locations)
            inputs.locations.push_back({location.rootPath, location.displayName, location.isMounted});
        inputs.scannedAt = report.scannedAt;
        inputs.preferredCopy = installed->preferredArtifact(modelID);
        inputs.verificationInFlight = installed->verificationInFlight();
        inputs.verificationProgress = installed->verificationProgress();
        inputs.hasCopyVerificationTask = installed->verificationTask() != nullptr;
        inputs.verificationOutcome = installed->verificationOutcome();
    }
    inputs.removalInFlight = model.localCopyRemovalInFlight.get();
    inputs.removalOutcome = model.localCopyRemovalOutcome.get();
    // Only copies with a blocker get an entry, keyed by root path; a path absent from the map
    // means the model named no reason against removal.
    for (const DiscoveredArtifact& copy : inputs.copies)
        if (auto blocker = model.removalBlocker(copy))
            inputs.removalBlocker.emplace(copy.rootPath, std::move(*blocker));

    inputs.localDigestRecord = inputs.preferredCopy ? model.installed()->localDigestRecordFor(*inputs.preferredCopy)
                                                    : model.installed()->localDigestRecord();
    inputs.hasRuntime = model.modelRuntime(modelID).has_value();
    // A budget plan is asked for only once a runtime exists, so hasBudgetPlan implies hasRuntime.
    inputs.hasBudgetPlan = inputs.hasRuntime && model.makeBudgetPlan(modelID).has_value();
    inputs.runRecords = model.runRecords(modelID);
    inputs.downloadStartBlocker = model.downloadStartBlocker(modelID);
    // The assessment is filled only when a preferred copy, a volume assessment and a verdict with
    // a projection all exist; otherwise it stays absent as a whole rather than partly filled.
    if (inputs.preferredCopy) {
        const auto assessment = model.volumeAssessment(modelID);
        const auto verdict = model.assessmentVerdict(modelID);
        if (assessment && verdict && verdict->projection) {
            ModelPageAssessmentFacts facts;
            facts.secondsPerTokenLow = verdict->projection->secondsPerTokenLow;
            facts.secondsPerTokenHigh = verdict->projection->secondsPerTokenHigh;
            facts.volumeName = assessment->volumeName;
            facts.assessedAt = assessment->assessedAt;
            inputs.assessment = facts;
        }
    }
    // The context's clock wins when one is set, so times on the page can be driven by a supplied
    // clock.
    inputs.now = model.context().now ? model.context().now() : std::chrono::system_clock::now();
    return inputs;
}

// The shared_ptr<void> remembers the real type's destructor, so the caller ends the subscription
// by dropping its last reference.
std::shared_ptr<void> AppModelPageSource::observe(std::function<void()> changed) {
    return std::make_shared<AppModelPageObservation>(model_, std::move(changed));
}

void AppModelPageSource::pause(const DownloadJobID& job) {
    if (const auto controller = model_->downloadController(job)) controller->pause();
}

void AppModelPageSource::resume(const DownloadJobID& job) {
    if (const auto controller = model_->downloadController(job)) controller->resume();
}

void AppModelPageSource::cancel(const DownloadJobID& job) {
    if (const auto controller = model_->downloadController(job)) controller->cancel();
}

// Cancels only the verification task; the controller itself is not cancelled, and without a
// running task nothing happens.
void AppModelPageSource::cancelDownloadVerification(const DownloadJobID& job) {
    if (const auto controller = model_->downloadController(job))
        if (const auto& task = controller->verificationTask()) task->cancel();
}

void AppModelPageSource::startDownloadVerification(const DownloadJobID& job) {
    if (const auto controller = model_->downloadController(job))
        controller->startVerification(VerificationDepth::digestPayload);
}

// Both kinds ask to resume earlier work where possible; they differ only in the request, which is
// either the full check or a sample limited by spotCheckBytes.
void AppModelPageSource::startCopyVerification(const DiscoveredArtifact& copy, CopyVerificationKind kind) {
    if (!model_->installed()) return;
    model_->installed()->startVerification(copy,
                                           kind == CopyVerificationKind::full
                                               ? ArtifactVerificationRequest::full()
                                               : ArtifactVerificationRequest::spotCheck(spotCheckBytes),
                                           ArtifactVerificationResumption::resumeIfPossible);
}

void AppModelPageSource::cancelCopyVerification(const std::string& rootPath) {
    const auto& installed = model_->installed();
    // The path must match the verification in flight, so a late cancel for one copy cannot stop a
    // run that has moved on to another.
    if (!installed || installed->verificationInFlight() != rootPath) return;
    if (const auto& task = installed->verificationTask()) task->cancel();
}

void AppModelPageSource::removeLocalCopy(const DiscoveredArtifact& copy) { model_->removeLocalCopy(copy); }

std::optional<std::string> AppModelPageSource::forgetTransfer(const DownloadJobID& job) {
    return model_->forgetTransfer(job);
}

void AppModelPageSource::startNewChat(const ModelID& model) { model_->startNewChat(model); }

void AppModelPageSource::setDefaultBudget(std::uint64_t bytes, const ModelID& model) {
    model_->setDefaultBudget(bytes, model);
}

// Returns null when the job has no controller, so callers must check the handle before using it.
std::shared_ptr<MainTaskHandle> AppModelPageSource::refreshKeptFiles(const DownloadJobID& job) {
    if (const auto controller = model_->downloadController(job)) return controller->refreshKeptFiles();
    return nullptr;
}

void AppModelPageSource::openURL(const std::string& url) {
    // StrictMode makes a malformed address an invalid QUrl instead of letting Qt correct it into a
    // different one.
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

void AppModelPageSource::revealFolder(const std::string& path) {
    // The revealer is optional; without one the request is dropped.
    if (revealer_) revealer_->reveal(path);
}

}  // namespace corvane
