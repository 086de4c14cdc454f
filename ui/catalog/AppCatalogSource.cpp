/*
 * Answers the catalog pages' questions by reading the shared AppModel at the moment of the call,
 * and hands their operations on to it. inputs() gathers a fresh CatalogInputs, and the token from
 * observe() calls back when the state or the installed models change, so that the inputs can be
 * read again. Installed models may be absent, and the methods that use them check for that. Apart
 * from the model page source, which is built on first use and kept, no answers are cached here.
 */
#include "ui/catalog/AppCatalogSource.hpp"

#include <cmath>

#include "platform/errors/CancellationError.hpp"
#include "ui/downloads/AppDestinationPicker.hpp"
#include "ui/downloads/AppDownloadViewSources.hpp"
#include "ui/downloads/DownloadDetailView.hpp"
#include "ui/model-page/AppModelPageSource.hpp"
#include "ui/model-page/ModelMemorySection.hpp"

namespace corvane {
namespace {

// Observers on the state and its installed models, removed when the token is released.
class AppCatalogObservation {
public:
    AppCatalogObservation(std::shared_ptr<AppModel> model, std::function<void()> changed)
        : model_(std::move(model)), changed_(std::move(changed)) {
        // The callback captures this, so the token must stay at one address; observe() builds it
        // in place with make_shared.
        stateKey_ = model_->observation().addObserver([this] { changed_(); });
        // Installed models are looked up once, here. Ones that appear after construction are not
        // observed by this token.
        if (model_->installed()) installedKey_ = model_->installed()->observation().addObserver([this] { changed_(); });
    }
    ~AppCatalogObservation() {
        model_->observation().removeObserver(stateKey_);
        if (installedKey_) model_->installed()->observation().removeObserver(*installedKey_);
    }
    // A copy would remove the same keys a second time, and its observers would still point at the
    // first token.
    AppCatalogObservation(const AppCatalogObservation&) = delete;
    AppCatalogObservation& operator=(const AppCatalogObservation&) = delete;

private:
    std::shared_ptr<AppModel> model_;
    std::function<void()> changed_;
    std::uint64_t stateKey_ = 0;
    std::optional<std::uint64_t> installedKey_;
};

std::optional<std::string> appCatalogErrorText(std::exception_ptr error) {
    if (!error) return std::nullopt;
    // An exception_ptr shows its content just by being rethrown. Anything not derived from
    // std::exception has no text to read and gets the fixed sentence.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        return std::string(thrown.what());
    } catch (...) {
        return std::string("The model could not be added to the catalog.");
    }
}

}  // namespace

AppCatalogSource::AppCatalogSource(std::shared_ptr<AppModel> model, std::shared_ptr<FolderRevealer> revealer,
                                   std::shared_ptr<FolderChooser> chooser)
    : model_(std::move(model)), revealer_(std::move(revealer)), chooser_(std::move(chooser)) {
    if (!chooser_) chooser_ = FolderChooser::dialog();
}

CatalogSortOrder AppCatalogSource::sortOrder(AppModel::CatalogSort sort) {
    // Whatever is not name is read as size; setCatalogSort does the same in the other direction.
    return sort == AppModel::CatalogSort::name ? CatalogSortOrder::name : CatalogSortOrder::size;
}

CatalogInputs AppCatalogSource::inputs() const {
    const AppModel& model = *model_;
    CatalogInputs inputs;
    inputs.sortedPublishedModels = model.sortedPublishedModels();
    inputs.publishedModelsOrigin = model.publishedModelsOrigin.get();
    inputs.snapshotOrigin = model.snapshot.get().origin;
    inputs.isRefreshingPublishedModels = model.isRefreshingPublishedModels.get();
    inputs.didAttemptPublishedModelLoadThisLaunch = model.didAttemptPublishedModelLoadThisLaunch.get();
    inputs.isCatalogLoading = model.isCatalogLoading();
    inputs.allowsLiveCatalogRefresh = model.allowsLiveCatalogRefresh();
    // Copies the text, so the inputs stay valid after the state drops its error.
    if (model.catalogError.get()) inputs.catalogError = std::string(model.catalogError.get()->what());
    inputs.catalogCacheWarning = model.catalogCacheWarning.get();
    inputs.downloadSetupError = model.downloadSetupError.get();
    inputs.visualReviewNotice = model.visualReviewNotice.get();
    inputs.artifactRegistrationError = model.artifactRegistrationError.get();
    // With no installed models the locations stay empty and isScanning keeps its default, while
    // the report is set to an explicit empty one.
    if (model.installed()) {
        inputs.report = model.installed()->report();
        for (const StorageKey& key : model.installed()->registeredLocations())
            inputs.registeredLocations.push_back(key.rawValue);
        inputs.isScanning = model.installed()->isScanning();
    } else {
        inputs.report = DiscoveryReport::empty();
    }
    inputs.localModelEntries = model.localModelEntries();
    inputs.catalogSort = sortOrder(model.catalogSort.get());
    inputs.destinationConversation = model.destination.get().conversationID();
    return inputs;
}

std::shared_ptr<void> AppCatalogSource::observe(std::function<void()> changed) {
    return std::make_shared<AppCatalogObservation>(model_, std::move(changed));
}

std::optional<CatalogEntry> AppCatalogSource::catalogEntry(const ModelID& model) const {
    return model_->catalogEntry(model);
}

std::optional<CatalogEntry> AppCatalogSource::catalogEntry(const PublishedModelReference& published) const {
    return model_->catalogEntry(published);
}

DownloadState AppCatalogSource::downloadState(const ModelID& model) const {
    const auto controller = model_->downloadController(model);
    // No controller for the model reads as a download that has not started, so callers need no
    // case for it.
    return controller ? controller->state() : DownloadState{DownloadState::NotStarted{}};
}

PlatformFitness AppCatalogSource::fitness(const CatalogEntry& entry) const {
    return model_->platformFitness(entry.descriptor);
}

std::optional<double> AppCatalogSource::latestSecondsPerToken(const ModelID& model) const {
    // The list and the model page show one figure for a model's last run: the newest run record's,
    // which the page's "Last run" reads; a model with no record has its newest measured reply's.
    const std::vector<RunRecord> records = model_->runRecords(model);
    // Falls through on an unusable figure as well as on no records: 0.25 in the first record is
    // returned, while 0, a negative, NaN or infinity leads to the measured figure. Older records
    // are not tried.
    if (!records.empty() && std::isfinite(records.front().secondsPerToken) && records.front().secondsPerToken > 0)
        return records.front().secondsPerToken;
    return model_->measuredSecondsPerToken(model);
}

std::shared_ptr<MainTaskHandle> AppCatalogSource::refreshPublishedModels(std::function<void()> whenDone) {
    return model_->refreshPublishedModels(std::move(whenDone));
}

std::shared_ptr<MainTaskHandle> AppCatalogSource::applyCatalogRefresh(
    const PublishedModelReference& published, std::function<void(std::optional<std::string>)> finished) {
    // finished receives std::nullopt on success and a text on failure, and is not called at all
    // after a cancellation, so a caller cannot count on it to end a waiting state.
    return model_->resolvePublishedModel(
        published, [finished = std::move(finished)](const std::optional<CatalogEntry>&, std::exception_ptr error) {
            if (!finished) return;
            if (error) {
                // Rethrown here just to tell a cancellation by its type. Other exceptions are
                // swallowed and turned into text below.
                try {
                    std::rethrow_exception(error);
                } catch (const CancellationError&) {
                    return;
                } catch (...) {}
            }
            finished(appCatalogErrorText(error));
        });
}

void AppCatalogSource::rescan() {
    if (model_->installed()) model_->installed()->rescan();
}

void AppCatalogSource::setCatalogSort(CatalogSortOrder sort) {
    model_->catalogSort.set(sort == CatalogSortOrder::name ? AppModel::CatalogSort::name : AppModel::CatalogSort::size);
}

std::shared_ptr<ModelPageSource> AppCatalogSource::modelPageSource() {
    // Kept so that later calls share one page source.
    if (!pageSource_) pageSource_ = std::make_shared<AppModelPageSource>(model_, revealer_);
    return pageSource_;
}

ModelPageViews AppCatalogSource::modelPageViews() {
    ModelPageViews views;
    // The lambdas here capture shared pointers instead of this, so they go on working after the
    // catalog source is gone.
    views.destinationSheet = [model = model_, chooser = chooser_](
                                 const ModelID& modelID, std::function<void()> onStarted, QWidget* parent) -> QDialog* {
        return makeAppDestinationPicker(model, modelID, std::nullopt, std::move(onStarted), parent, chooser);
    };
    views.transferDetails = [model = model_](const ModelID& modelID, std::function<void()> dismiss,
                                             QWidget* parent) -> QWidget* {
        return new DownloadDetailView(modelID, makeAppDownloadDetailSource(model), std::move(dismiss), parent);
    };
    views.memorySection = ModelMemorySection::factory(model_);
    return views;
}

}  // namespace corvane
