/*
 * Produces a list of named page states whose widgets are built only when an entry's builder is
 * called, so asking for the list creates no widget. Most builders make a fresh fake source, fill
 * its state and give it to a view that goes into the caller's layout. The state is complete before
 * the view is constructed, except in the failed loader case, where the answer comes afterwards.
 * The row status and volume card builders use no source and pass their values straight to the
 * widgets.
 */
#include "tools/ui-screenshots/CatalogShots.hpp"

#include <QVBoxLayout>

#include "ui/catalog/CatalogRowList.hpp"
#include "ui/catalog/ModelCatalogView.hpp"
#include "ui/catalog/RemoteModelBrowserView.hpp"
#include "ui/catalog/RemoteModelDetailLoader.hpp"
#include "ui/catalog/VolumeRowCard.hpp"
#include "ui/navigation/NavigationStack.hpp"
#include "ui/testing/CatalogBuilders.hpp"
#include "ui/testing/FakeCatalogSource.hpp"

namespace corvane {

namespace {

using namespace catalog_testing;
using Source = std::shared_ptr<FakeCatalogSource>;

// Each call returns a separate source, so what one builder changes cannot leak into another page.
// Ownership is shared because the builder's own handle ends with the builder, while the page it
// built lives on.
Source catalogShotSource() {
    auto source = std::make_shared<FakeCatalogSource>();
    // Both flags are set for every source made here, so the states differ only in what their
    // builders add.
    source->state.allowsLiveCatalogRefresh = true;
    source->state.didAttemptPublishedModelLoadThisLaunch = true;
    return source;
}

// The first three ids are the ones catalogShotLocalModels() uses, so a builder that applies both
// gets published models with local copies. The fourth has no local copy there.
std::vector<PublishedModelReference> catalogShotPublished() {
    return {published("kimi-k3", "Kimi K3", "moonshotai/Kimi-K3"),
            published("deepseek-v4-flash", "DeepSeek V4 Flash", "deepseek-ai/DeepSeek-V4-Flash"),
            published("qwen4-35b-a3b", "Qwen4 35B A3B", "Qwen/Qwen4-35B-A3B"),
            published("hf:someone/experiment", "Experimental MoE", "someone/experiment")};
}

// Fills the source in place with two mounted locations, three copies and the matching catalog
// entries. The same id strings tie the copies, entries, fitness and speed together, so an id
// changed in one place must be changed in all of them.
void catalogShotLocalModels(FakeCatalogSource& source) {
    source.state.registeredLocations = {"artifact-location.fast", "artifact-location.slow"};
    // The three copies cover three verification levels, and the last is the only one whose two
    // counts differ, 10 against 12. The slow location must stay last, because the unmounted state
    // changes the last element of this list.
    source.state.report.locations = {
        scan("/media/user/Fast", "Fast", true,
             {copyOf("kimi-k3", "/media/user/Fast", ArtifactVerification::fullyVerified, 124, 124, 600'001'000'000ULL),
              copyOf("deepseek-v4-flash", "/media/user/Fast", ArtifactVerification::spotChecked, 40, 40,
                     160'000'000'000ULL)}),
        scan("/media/user/Slow", "Slow", true,
             {copyOf("qwen4-35b-a3b", "/media/user/Slow", ArtifactVerification::unverified, 10, 12,
                     30'000'000'000ULL)})};
    // Each entry is stored twice, by id for lookup and in the ordered list. Both must be filled
    // from the same object or the two would disagree.
    for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
             {"kimi-k3", "Kimi K3"}, {"deepseek-v4-flash", "DeepSeek V4 Flash"}, {"qwen4-35b-a3b", "Qwen4 35B A3B"}}) {
        auto entry = model_page_testing::entry(model_page_testing::descriptor(id, name));
        source.entriesByModel[id] = entry;
        source.state.localModelEntries.push_back(entry);
    }
    // Only this model gets a refusal and only the next one a speed, so one page shows rows with
    // and without these values.
    source.fitnessByModel["qwen4-35b-a3b"] = {PlatformFitness::Verdict::refused,
                                              "Needs more memory than this device has.", 0, std::nullopt};
    source.secondsPerToken["kimi-k3"] = 0.42;
}

// Equal minimum and maximum heights fix the height while leaving the width to the layout. The
// plain widget flag keeps the view embedded in the page instead of being a window of its own. The
// same pointer comes back so that the call can sit inside addWidget().
QWidget* catalogShotSized(QWidget* widget, int height) {
    widget->setWindowFlags(Qt::Widget);
    widget->setMinimumHeight(height);
    widget->setMaximumHeight(height);
    return widget;
}

void catalogShotBrowser(QVBoxLayout* layout, QWidget* owner, const Source& source, const QString& query = {}) {
    auto* browser = new RemoteModelBrowserView(source, owner);
    // This must come before catalogShotSized(), which sets the minimum height to 560; in the other
    // order the zero would erase it. What remains of this call is a minimum width of zero, which
    // lets the browser fit a narrow page.
    browser->setMinimumSize(0, 0);
    // An empty query means that setQuery() is not called at all, so the browser keeps its initial
    // state.
    if (!query.isEmpty()) browser->setQuery(query);
    layout->addWidget(catalogShotSized(browser, 560));
}

void catalogShotPage(QVBoxLayout* layout, QWidget* owner, const Source& source) {
    layout->addWidget(catalogShotSized(new ModelCatalogView(source, {}, owner), 520));
}

}  // namespace

// The builders capture nothing and create their data when they run, so the list can be copied or
// kept after this function returns.
std::vector<CatalogShot> catalogShots() {
    std::vector<CatalogShot> shots;
    shots.push_back({"browser", "live", [](QVBoxLayout* layout, QWidget* owner) {
                         auto source = catalogShotSource();
                         source->state.sortedPublishedModels = catalogShotPublished();
                         source->state.publishedModelsOrigin = ModelCatalogSnapshot::Origin::live;
                         catalogShotLocalModels(*source);
                         catalogShotBrowser(layout, owner, source);
                     }});
    shots.push_back({"browser", "offline", [](QVBoxLayout* layout, QWidget* owner) {
                         auto source = catalogShotSource();
                         source->state.sortedPublishedModels = catalogShotPublished();
                         source->state.publishedModelsOrigin = ModelCatalogSnapshot::Origin::cached;
                         // The published list is still filled here, so this is an error beside
                         // older content. The unreachable state sets an error with no list at all.
                         source->state.snapshotOrigin = ModelCatalogSnapshot::Origin::cached;
                         source->state.catalogError = "The hub answered with status 500.";
                         catalogShotBrowser(layout, owner, source);
                     }});
    // No connection at all: the card says the hub could not be reached and names the connection.
    shots.push_back({"browser", "unreachable", [](QVBoxLayout* layout, QWidget* owner) {
                         auto source = catalogShotSource();
                         source->state.catalogError =
                             "could not connect to huggingface.co: its name could not be resolved";
                         catalogShotBrowser(layout, owner, source);
                     }});
    shots.push_back({"browser", "empty-search", [](QVBoxLayout* layout, QWidget* owner) {
                         auto source = catalogShotSource();
                         source->state.sortedPublishedModels = catalogShotPublished();
                         source->state.publishedModelsOrigin = ModelCatalogSnapshot::Origin::live;
                         // None of the four published names or repository paths contains this
                         // text, so the search has nothing to match. A model added to
                         // catalogShotPublished() must keep that true.
                         catalogShotBrowser(layout, owner, source, QStringLiteral("llama"));
                     }});
    shots.push_back({"browser", "loading", [](QVBoxLayout* layout, QWidget* owner) {
                         auto source = catalogShotSource();
                         // The published list stays empty, so the page shows a first load and not
                         // a refresh over existing rows.
                         source->state.isRefreshingPublishedModels = true;
                         catalogShotBrowser(layout, owner, source);
                     }});
    shots.push_back({"browser", "loader-failed", [](QVBoxLayout* layout, QWidget* owner) {
                         auto source = catalogShotSource();
                         // The factory passed here would supply the page for a resolved model. A
                         // bare widget is enough, since this state ends in an error.
                         auto* loader = new RemoteModelDetailLoader(
                             source, published("hf:someone/experiment", "Experimental MoE", "someone/experiment"),
                             [](const ModelID&, QWidget* parent) { return new QWidget(parent); }, owner);
                         layout->addWidget(catalogShotSized(loader, 300));
                         // The request is started before the fake source answers it. The loader
                         // and this builder share one source, which is how the error text gets
                         // from here to the loader.
                         loader->retry();
                         source->finishResolution("The repository's file list could not be read: status 404.");
                     }});
    shots.push_back({"catalog", "no-folder",
                     [](QVBoxLayout* layout, QWidget* owner) { catalogShotPage(layout, owner, catalogShotSource()); }});
    shots.push_back({"catalog", "scanning", [](QVBoxLayout* layout, QWidget* owner) {
                         auto source = catalogShotSource();
                         // One location is registered but the report has none, as it would be
                         // before a first scan has finished.
                         source->state.registeredLocations = {"artifact-location.fast"};
                         source->state.isScanning = true;
                         catalogShotPage(layout, owner, source);
                     }});
    shots.push_back({"catalog", "three-rows", [](QVBoxLayout* layout, QWidget* owner) {
                         auto source = catalogShotSource();
                         catalogShotLocalModels(*source);
                         catalogShotPage(layout, owner, source);
                     }});
    shots.push_back({"catalog", "unmounted-location", [](QVBoxLayout* layout, QWidget* owner) {
                         auto source = catalogShotSource();
                         catalogShotLocalModels(*source);
                         // The last location is the slow one, and it exists only because
                         // catalogShotLocalModels() ran first; calling back() on an empty list is
                         // undefined. The fast location stays mounted for contrast.
                         source->state.report.locations.back().isMounted = false;
                         source->state.artifactRegistrationError = "The folder could not be bookmarked.";
                         catalogShotPage(layout, owner, source);
                     }});
    shots.push_back({"catalog", "row-statuses", [](QVBoxLayout* layout, QWidget* owner) {
                         ProgressSnapshot progress;
                         // 120 of 600 billion bytes is 20 percent, and each state below that
                         // carries progress shares this one value.
                         progress.verifiedBytes = 120'000'000'000ULL;
                         progress.totalBytes = 600'000'000'000ULL;
                         const std::vector<DownloadState> states{
                             {DownloadState::Active{progress}},
                             {DownloadState::Paused{progress}},
                             {DownloadState::Interrupted{progress, {InterruptionReason::Network{}}}},
                             {DownloadState::Verifying{{VerificationPhase::FileDigests{}}, progress}},
                             {DownloadState::Cancelled{progress}},
                             {DownloadState::Ready{600'000'000'000ULL, 124}},
                             {DownloadState::Incomplete{3, 1'000}},
                             DownloadState::failedUnavailable("gone"),
                             {DownloadState::ResolvingIndex{}},
                             {DownloadState::NotStarted{}}};
                         auto* list = new CatalogRowListView(24, owner);
                         std::vector<CatalogListRow> rows;
                         for (const auto& state : states) {
                             ModelRowValues values;
                             // Every row in this loop has the same entry and fitness, so the rows
                             // differ only by download state.
                             values.entry = model_page_testing::entry();
                             values.state = state;
                             values.fitness = {PlatformFitness::Verdict::runnable, "Runs here.", 0, std::nullopt};
                             values.hasStorageLocation = true;
                             rows.push_back(CatalogListRow::forModelRow(values));
                         }
                         // The refused row is built apart from the loop because its fitness, name
                         // and note differ. Its state is the same as the last one in the list, so
                         // the refusal is what sets the two apart.
                         ModelRowValues refused;
                         refused.entry = model_page_testing::entry(model_page_testing::descriptor("x", "Too Big"));
                         refused.fitness = {PlatformFitness::Verdict::refused, "Needs more memory.", 0, std::nullopt};
                         refused.note = "Won't run on this device";
                         refused.state = {DownloadState::NotStarted{}};
                         rows.push_back(CatalogListRow::forModelRow(refused));
                         // The count is taken before the rows are moved into the model, since a
                         // moved-from vector has no dependable size. Ten states and the refused
                         // row make 11, so the list is 11 row heights plus 4 pixels tall and needs
                         // no scrolling.
                         const auto count = static_cast<int>(rows.size());
                         list->rowModel()->setRows(std::move(rows));
                         list->setFixedHeight(count * CatalogRowDelegate::rowHeight + 4);
                         layout->addWidget(list);
                     }});
    shots.push_back({"volume-cards", "five", [](QVBoxLayout* layout, QWidget* owner) {
                         // The first two numbers are repeated in the third card below, so the
                         // refusal and the card that shows it agree. Change them together.
                         const auto shortage =
                             SpaceVerdict{SpaceVerdict::Refused{DownloadError(DownloadError::InsufficientFreeSpace{
                                 2'000'000'000ULL, 8'000'000'000ULL, 3'500'000'000LL, "Models Drive"})}};
                         const std::vector<VolumeRowValues> cards{
                             {internalVolume(), 600'000'000'000ULL, 2'000'000'000ULL, std::nullopt, true},
                             {externalVolume(), 600'000'000'000ULL, 8'589'934'592ULL, std::nullopt, false},
                             {externalVolume(), 2'000'000'000ULL, 8'000'000'000ULL, shortage, false},
                             {readOnlyVolume(), 0, 0, std::nullopt, false},
                             {bareVolume(), 1'000'000'000ULL, 0, std::nullopt, false}};
                         // The cards are added in the order of the list, each with its own copy of
                         // nothing but the values above.
                         for (const auto& values : cards) layout->addWidget(new VolumeRowCard(values, owner));
                     }});
    return shots;
}

}  // namespace corvane
