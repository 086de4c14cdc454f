// The catalog pages' widgets offscreen over the scripted catalog source: the browser's first load,
// closing, rows opening the page or the loader, the loader's failure and retry, the refresh
// outliving the sheet, the catalog page's rescans, sort menu and rows; painted rows and cards.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "ui/catalog/CatalogRowList.hpp"
#include "ui/catalog/CatalogSymbols.hpp"
#include "ui/catalog/FindModelsButton.hpp"
#include "ui/catalog/ModelCatalogView.hpp"
#include "ui/catalog/RemoteCatalogRefreshButton.hpp"
#include "ui/catalog/RemoteModelBrowserView.hpp"
#include "ui/catalog/RemoteModelDetailLoader.hpp"
#include "ui/catalog/VolumeRowCard.hpp"
#include "ui/model-page/ModelDetailView.hpp"
#include "ui/navigation/NavigationStack.hpp"
#include "ui/shell/ColumnHeaders.hpp"
#include "ui/testing/CatalogBuilders.hpp"
#include "ui/testing/FakeCatalogSource.hpp"

namespace corvane {
namespace {

using namespace catalog_testing;

// Members are destroyed in reverse order, so the window and its child widgets go before the
// fixture drops its reference to the source. Keep `source` declared first.
struct CatalogWidgetFixture {
    std::shared_ptr<FakeCatalogSource> source = std::make_shared<FakeCatalogSource>();
    QWidget window;

    CatalogWidgetFixture() {
        window.resize(900, 760);
        window.show();
        // Set before any widget is built, because a refresh button over a source that disallows
        // live refresh is disabled.
        source->state.allowsLiveCatalogRefresh = true;
    }
    // The browser deletes itself after closing, so a test that closes it must not use the raw
    // pointer once deferred deletes have run; hold it in a QPointer if in doubt. `open()` returns
    // at once, and processing events lets work queued by the opening run. State that matters at
    // opening has to be set before this call.
    RemoteModelBrowserView* openBrowser() {
        auto* browser = new RemoteModelBrowserView(source, &window);
        browser->setAttribute(Qt::WA_DeleteOnClose);
        browser->open();
        QCoreApplication::processEvents();
        return browser;
    }
    // Calls are compared as whole strings, so an argument is part of the match: "resolve r" does
    // not count a resolution of another model.
    std::size_t count(const std::string& call) const {
        return static_cast<std::size_t>(std::count(source->calls.begin(), source->calls.end(), call));
    }
};

// The first load belongs to the sheet that started it: closing the sheet cancels it. The launch
// still counts as having tried, so the second opening leaves the refresh count at one.
TEST(CatalogBrowserWidgetTest, FirstOpenOfALaunchLoadsOnceAndEscCloses) {
    CatalogWidgetFixture fixture;
    FindModelsButton button(fixture.source, &fixture.window);
    EXPECT_EQ(button.objectName(), "find-models");
    button.click();
    QCoreApplication::processEvents();
    ASSERT_TRUE(button.isPresented());
    EXPECT_EQ(fixture.count("refresh"), 1u);
    EXPECT_EQ(button.browser()->sourceLabel()->text(), "Updating the list");
    EXPECT_EQ(button.browser()->bodyIndex(), 0) << "loading while the list is empty";
    EXPECT_GE(button.browser()->width(), RemoteModelBrowserView::minimumWidth);

    // The QPointer becomes null when the browser is destroyed, which is how the deletion is
    // observed below.
    QPointer<RemoteModelBrowserView> first = button.browser();
    QTest::keyClick(first, Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_FALSE(button.isPresented());
    EXPECT_TRUE(fixture.source->refreshes.front().handle->isCancelled()) << "closing cancels the first load";
    // `processEvents()` does not by itself run deferred deletes here, so they are sent explicitly
    // before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());

    button.click();
    QCoreApplication::processEvents();
    ASSERT_TRUE(button.isPresented());
    EXPECT_EQ(fixture.count("refresh"), 1u) << "a second open in the same launch does not load";
    button.browser()->doneButton()->click();
    // Checked without processing events: Done has to close the sheet within the click itself.
    EXPECT_FALSE(button.isPresented());
}

// The sheet closes only when the destination becomes a conversation other than the one shown at
// opening. Moving to settings, which is no conversation, leaves it open, as does a notification
// that repeats the same conversation.
TEST(CatalogBrowserWidgetTest, AConversationClosesTheSheetOtherDestinationsDoNot) {
    const Uuid first = Uuid::random();
    const Uuid second = Uuid::random();
    struct Case {
        const char* name;
        std::optional<Uuid> shownAtOpen;
        std::optional<Uuid> shownAfter;
        bool closes;
    };
    const Case cases[] = {
        {"settings to a conversation", std::nullopt, first, true},
        {"one conversation to another", first, second, true},
        {"the same conversation again", first, first, false},
        {"a conversation to settings", first, std::nullopt, false},
        {"settings stay", std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CatalogWidgetFixture fixture;
        // Marks the launch's first load as already tried, so opening the browser does not start a
        // refresh in this test.
        fixture.source->state.didAttemptPublishedModelLoadThisLaunch = true;
        fixture.source->state.destinationConversation = c.shownAtOpen;
        QPointer<RemoteModelBrowserView> browser = fixture.openBrowser();
        // The conversation present at opening must be taken as the starting point; otherwise this
        // notification alone would close the sheet.
        fixture.source->notify();  // a change of anything else
        ASSERT_TRUE(browser && browser->isVisible());
        fixture.source->state.destinationConversation = c.shownAfter;
        fixture.source->notify();
        // A closed browser may be merely hidden or already deleted, so both count. The null check
        // has to come first, since the second half calls through the pointer.
        EXPECT_EQ(browser.isNull() || !browser->isVisible(), c.closes);
    }
}

// Only "m" has both a scanned copy and a catalog entry, so its row leads to the model page. "r"
// has neither and goes through the loader, which resolves it once.
TEST(CatalogBrowserWidgetTest, RowsOpenThePageOrTheLoader) {
    CatalogWidgetFixture fixture;
    auto& state = fixture.source->state;
    state.didAttemptPublishedModelLoadThisLaunch = true;
    state.publishedModelsOrigin = ModelCatalogSnapshot::Origin::live;
    state.sortedPublishedModels = {published("m", "Local", "corvane/m"), published("r", "Remote", "corvane/r")};
    state.report.locations = {scan("/media/A", "A", true, {copyOf("m", "/media/A", ArtifactVerification::unverified)})};
    fixture.source->entriesByModel["m"] = model_page_testing::entry(model_page_testing::descriptor("m", "Local"));
    auto* browser = fixture.openBrowser();
    ASSERT_EQ(browser->bodyIndex(), 1);
    // The same model pointer is read again after the search, so filtering has to update this model
    // in place and not replace it.
    const auto* model = browser->list()->model();
    ASSERT_EQ(model->rowCount(), 2);
    for (int row = 0; row < 2; ++row)
        EXPECT_EQ(model->index(row, 0).data(CatalogListModel::identifierRole).toString(), "published-model-row");
    EXPECT_EQ(model->index(1, 0).data(Qt::AccessibleTextRole).toString(), "Remote");
    EXPECT_EQ(model->index(1, 0).data(Qt::AccessibleDescriptionRole).toString(),
              "Not on this device. Details load on open");

    browser->list()->openRow(0);
    ASSERT_EQ(browser->stack()->path().size(), 1u);
    EXPECT_EQ(browser->stack()->path().back(), (NavigationDestination{"model", "m"}));
    EXPECT_NE(dynamic_cast<ModelDetailView*>(browser->stack()->currentPage()), nullptr);
    browser->stack()->back();
    browser->list()->openRow(1);
    EXPECT_EQ(browser->stack()->path().back(), (NavigationDestination{"published-loader", "r"}));
    // The loader starts resolving once events are processed, not while the row is being opened, so
    // the call is counted after this.
    QCoreApplication::processEvents();
    EXPECT_EQ(fixture.count("resolve r"), 1u);

    // Search narrows the rows; the count keeps counting the whole list.
    browser->stack()->popToRoot();
    // Capitals also check that the widget uses the case-insensitive filter: "REMOTE" keeps just
    // the row titled "Remote".
    browser->setQuery("REMOTE");
    EXPECT_EQ(model->rowCount(), 1);
    EXPECT_EQ(browser->countLabel()->text(), "2 published models");
    browser->setQuery("nothing like it");
    // Body index 0 is loading, 1 the rows and 2 the empty text.
    EXPECT_EQ(browser->bodyIndex(), 2);
    EXPECT_EQ(browser->emptyHeadline()->text(), "No matching models");
    browser->reject();
}

// Unlike the automatic first load, a refresh started with the button outlives the sheet. Its
// handle stays uncancelled and its result reaches the source.
TEST(CatalogBrowserWidgetTest, ClosingRightAfterRefreshLeavesTheRefreshRunning) {
    CatalogWidgetFixture fixture;
    fixture.source->state.didAttemptPublishedModelLoadThisLaunch = true;
    fixture.source->state.publishedModelsOrigin = ModelCatalogSnapshot::Origin::cached;
    auto* browser = fixture.openBrowser();
    auto* refresh = browser->refreshButton();
    ASSERT_TRUE(refresh->button()->isEnabled());
    refresh->button()->click();
    // No events are processed after the click, so label, enabled state and spinner have to follow
    // the source's notification directly.
    EXPECT_EQ(refresh->button()->text(), "Updating…");
    EXPECT_FALSE(refresh->button()->isEnabled());
    EXPECT_TRUE(refresh->showsSpinner());
    browser->reject();
    // Really destroys the browser, so the refresh below finishes with no browser left to receive
    // it. A callback still holding the widget would fail here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(fixture.source->refreshes.size(), 1u);
    EXPECT_FALSE(fixture.source->refreshes.front().handle->isCancelled());
    fixture.source->finishRefresh(publishedList(3));
    EXPECT_FALSE(fixture.source->state.isRefreshingPublishedModels);
    EXPECT_EQ(fixture.source->state.sortedPublishedModels.size(), 3u);
}

// The button stands alone here, without a browser, and the refresh is started on the source and
// not by a click. It therefore has to take its state from the source's notifications.
TEST(CatalogBrowserWidgetTest, RefreshButtonFollowsTheSource) {
    CatalogWidgetFixture fixture;
    RemoteCatalogRefreshButton button(fixture.source);
    fixture.source->refreshPublishedModels({});
    EXPECT_EQ(button.button()->text(), "Updating…");
    // No list and an error: a failed refresh must also end the busy state, or the user could not
    // try again.
    fixture.source->finishRefresh(std::nullopt, "offline");
    EXPECT_EQ(button.button()->text(), "Refresh");
    EXPECT_TRUE(button.button()->isEnabled());
    EXPECT_FALSE(button.showsSpinner());
    EXPECT_EQ(button.button()->toolTip(), "Refresh the published model list");
    fixture.source->state.allowsLiveCatalogRefresh = false;
    // Writing a field of the state informs nobody; the widgets look again only on this call.
    fixture.source->notify();
    EXPECT_FALSE(button.button()->isEnabled());
    // Disabled, it says why.
    EXPECT_EQ(button.button()->toolTip(),
              "This launch lists only the models it was given, so the published list is not fetched.");
}

// A published model opened through the loader is named by one header: the loader's while it
// resolves, the model page's once it shows.
TEST(CatalogBrowserWidgetTest, TheLoadersPageHasOneHeader) {
    // No entry exists at first, so opening the row leads to the loader and leaves it resolving
    // until the test ends the resolution.
    CatalogWidgetFixture fixture;
    auto& state = fixture.source->state;
    state.didAttemptPublishedModelLoadThisLaunch = true;
    state.publishedModelsOrigin = ModelCatalogSnapshot::Origin::live;
    state.sortedPublishedModels = {published("r", "Remote", "corvane/r")};
    auto* browser = fixture.openBrowser();
    browser->list()->openRow(0);
    QCoreApplication::processEvents();
    // The search goes through all descendants, so it sees the loader's header and that of a model
    // page nested inside it. `isVisibleTo(browser)` leaves out hidden headers without depending on
    // whether the browser itself is on screen.
    const auto shownHeaders = [&] {
        int shown = 0;
        // The headers declare no meta-object of their own: the type is checked with dynamic_cast.
        for (auto* widget : browser->stack()->currentPage()->findChildren<QWidget*>())
            if (dynamic_cast<MacColumnHeader*>(widget) != nullptr && widget->isVisibleTo(browser)) ++shown;
        return shown;
    };
    EXPECT_EQ(shownHeaders(), 1) << "while resolving";
    const CatalogEntry entry = model_page_testing::entry(model_page_testing::descriptor("r", "Remote"));
    fixture.source->entriesByModel["r"] = entry;
    // The entry is stored under both keys before the resolution ends, so that it can be found by
    // publication and by model id when the loader looks again.
    fixture.source->entriesByPublication[FakeCatalogSource::publicationKey(state.sortedPublishedModels[0])] = entry;
    // An empty value means the resolution ended without a failure; the page then comes from the
    // stored entry.
    fixture.source->finishResolution(std::nullopt);
    fixture.source->notify();
    QCoreApplication::processEvents();
    // The loader is searched for below the current page, since the stack's page is not assumed to
    // be the loader itself. Its model page must exist, or one visible header could still be the
    // loader's own.
    RemoteModelDetailLoader* loader = nullptr;
    for (auto* widget : browser->stack()->currentPage()->findChildren<QWidget*>())
        if (auto* found = dynamic_cast<RemoteModelDetailLoader*>(widget)) loader = found;
    ASSERT_NE(loader, nullptr);
    ASSERT_NE(loader->modelPage(), nullptr);
    EXPECT_EQ(shownHeaders(), 1) << "with the model page";
    browser->reject();
}

// Goes through the loader's three contents in turn: loading, failed, loading again after a retry,
// then the model page. The last step comes from an entry stored while the second resolution is
// still open.
TEST(CatalogLoaderWidgetTest, FailureRetryAndEntryArrivingElsewhere) {
    CatalogWidgetFixture fixture;
    const auto remote = published("r", "Remote", "corvane/r");
    int pagesBuilt = 0;
    // The loader is given a function that builds the model page. Here it returns a plain widget
    // and counts its calls, so the test depends on the loader alone.
    auto* loader = new RemoteModelDetailLoader(
        fixture.source, remote,
        [&pagesBuilt](const ModelID&, QWidget* parent) {
            ++pagesBuilt;
            return new QWidget(parent);
        },
        &fixture.window);
    loader->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(loader->content(), PublishedLoaderState::Content::loading);
    ASSERT_EQ(fixture.count("resolve r"), 1u);

    fixture.source->finishResolution("The repository listing was cut short.");
    EXPECT_EQ(loader->content(), PublishedLoaderState::Content::failed);
    EXPECT_NE(loader->findChild<QWidget*>("published-model-error"), nullptr);
    ASSERT_NE(loader->tryAgainButton(), nullptr);
    // The retry starts within the click: the second resolution is counted below without processing
    // events.
    loader->tryAgainButton()->click();
    EXPECT_EQ(loader->content(), PublishedLoaderState::Content::loading);
    // The old failure has to be cleared on retry, because `choose` puts a failure before loading
    // and the error would otherwise stay up.
    EXPECT_FALSE(loader->failure().has_value());
    EXPECT_EQ(loader->retryGeneration(), 1);
    EXPECT_EQ(fixture.count("resolve r"), 2u);

    // The entry arrives through another path: the page shows at once.
    fixture.source->entriesByPublication[FakeCatalogSource::publicationKey(remote)] =
        model_page_testing::entry(model_page_testing::descriptor("r", "Remote"));
    fixture.source->notify();
    EXPECT_EQ(loader->content(), PublishedLoaderState::Content::modelPage);
    // The notification must not build the page more than once.
    EXPECT_EQ(pagesBuilt, 1);
    // A failure reported after that does not replace the page.
    fixture.source->finishResolution("late");
    // The late error meets a loader that already has its page, and `choose(true, …)` gives the
    // page whatever the failure.
    EXPECT_EQ(loader->content(), PublishedLoaderState::Content::modelPage);
    // Deleting a child takes it out of its parent, so the window does not delete it a second time.
    delete loader;
}

// A loader destroyed while resolving has to cancel its task, since a late answer would otherwise
// reach a widget that no longer exists. The second half checks the opposite case, where nothing
// needs resolving.
TEST(CatalogLoaderWidgetTest, GoingBackCancelsAndLeavesNoFailure) {
    CatalogWidgetFixture fixture;
    const auto remote = published("r", "Remote", "corvane/r");
    auto* loader = new RemoteModelDetailLoader(
        fixture.source, remote, [](const ModelID&, QWidget* parent) { return new QWidget(parent); }, &fixture.window);
    loader->show();
    QCoreApplication::processEvents();
    delete loader;
    // The source keeps its record of the resolution after the loader is gone, so the handle can
    // still be inspected.
    ASSERT_EQ(fixture.source->resolutions.size(), 1u);
    EXPECT_TRUE(fixture.source->resolutions.front().handle->isCancelled());
    fixture.source->finishResolution("too late");  // reports nothing: the task was cancelled

    // An entry that exists already: the page at once, no resolution.
    fixture.source->entriesByPublication[FakeCatalogSource::publicationKey(remote)] =
        model_page_testing::entry(model_page_testing::descriptor("r", "Remote"));
    // This loader is on the stack although it has a parent. It is declared after the fixture and
    // so is destroyed first, before the window could try to delete it.
    RemoteModelDetailLoader resolved(
        fixture.source, remote, [](const ModelID&, QWidget* parent) { return new QWidget(parent); }, &fixture.window);
    resolved.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(resolved.content(), PublishedLoaderState::Content::modelPage);
    // The one call counted is the first loader's; the second added none.
    EXPECT_EQ(fixture.count("resolve r"), 1u);
}

// A rescan belongs to showing the page: building it causes none, a notification causes none, and
// each of the two shows causes one. A rescan on every notification could feed itself, as a scan's
// own changes would start the next.
TEST(CatalogPageWidgetTest, RescansOncePerShowSortsOnActivationAndRowsAreUnique) {
    CatalogWidgetFixture fixture;
    auto& state = fixture.source->state;
    state.registeredLocations = {"artifact-location.a"};
    state.report.locations = {scan("/media/A", "A", true,
                                   {copyOf("a", "/media/A", ArtifactVerification::fullyVerified),
                                    copyOf("b", "/media/A", ArtifactVerification::unverified)})};
    state.localModelEntries = {model_page_testing::entry(model_page_testing::descriptor("a", "Alpha")),
                               model_page_testing::entry(model_page_testing::descriptor("b", "Beta"))};
    auto* page = new ModelCatalogView(fixture.source, {}, &fixture.window);
    page->resize(800, 600);
    EXPECT_EQ(fixture.count("rescan"), 0u);
    page->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(fixture.count("rescan"), 1u);
    fixture.source->notify();
    EXPECT_EQ(fixture.count("rescan"), 1u) << "a change is not a show";
    // Hiding and showing again is a new show, so the count goes from one to two.
    page->hide();
    page->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(fixture.count("rescan"), 2u);

    EXPECT_EQ(page->statusLabel()->text(), "2 local models, 1 location mounted");
    EXPECT_TRUE(page->noFolderNote()->isHidden());
    // Body index 2 holds the rows; in the next test 0 is scanning and 1 is nothing found.
    ASSERT_EQ(page->bodyIndex(), 2);
    const auto* model = page->list()->model();
    ASSERT_EQ(model->rowCount(), 2);
    EXPECT_EQ(model->index(0, 0).data(CatalogListModel::identifierRole).toString(), "model-row-a");
    EXPECT_EQ(model->index(1, 0).data(CatalogListModel::identifierRole).toString(), "model-row-b");
    EXPECT_EQ(model->index(0, 0).data(Qt::AccessibleTextRole).toString(), "Alpha");

    // A refresh sets the menu without writing; the user's choice writes.
    state.catalogSort = CatalogSortOrder::name;
    fixture.source->notify();
    EXPECT_EQ(page->sortMenu()->currentIndex(), 1);
    // If setting the menu from the state also wrote the choice back, each notification could cause
    // another write. Both names are checked, so that neither the old nor the new choice has been
    // written.
    EXPECT_EQ(fixture.count("sort Name"), 0u);
    EXPECT_EQ(fixture.count("sort Size"), 0u);
    // Emits the signal that QComboBox sends for a user's choice. `currentIndexChanged` also fires
    // when code sets the index, so it could not tell the two apart.
    page->sortMenu()->activated(0);
    EXPECT_EQ(fixture.count("sort Size"), 1u);

    page->list()->openRow(1);
    EXPECT_EQ(page->stack()->path().back(), (NavigationDestination{"model", "b"}));
    delete page;
}

// Takes one page through its states: no folder, scanning without a folder, scanning with one, and
// a registration error after the scan.
TEST(CatalogPageWidgetTest, NoFolderScanningAndRegistrationError) {
    CatalogWidgetFixture fixture;
    // The page is never shown, so the checks use `isHidden()`, which reports a widget's own state
    // and not whether its parents are on screen.
    ModelCatalogView page(fixture.source, {}, &fixture.window);
    EXPECT_EQ(page.statusLabel()->text(), "No storage location added");
    EXPECT_FALSE(page.noFolderNote()->isHidden());
    auto* openStorage = page.findChild<QAbstractButton*>("open-storage");
    ASSERT_NE(openStorage, nullptr);
    openStorage->click();
    EXPECT_EQ(page.stack()->path().back().kind, "storage");
    page.stack()->back();
    // A scan with no folder added says nothing of scanning beside the no-folder note.
    fixture.source->state.isScanning = true;
    fixture.source->notify();
    EXPECT_FALSE(page.noFolderNote()->isHidden());
    // Index 0 is the scanning body, which has to wait until a location is registered. This is the
    // widget's side of the rule that `LocalCatalogTexts::body` gives `rows` when there is no
    // folder.
    EXPECT_NE(page.bodyIndex(), 0);
    EXPECT_FALSE(page.showsScanSpinner());

    // The scan is the same as before; only the added location makes the scanning body and the
    // spinner appear.
    fixture.source->state.registeredLocations = {"artifact-location.a"};
    fixture.source->state.isScanning = true;
    fixture.source->notify();
    EXPECT_EQ(page.bodyIndex(), 0);
    EXPECT_TRUE(page.showsScanSpinner());
    fixture.source->state.isScanning = false;
    fixture.source->state.artifactRegistrationError = "bookmark refused";
    fixture.source->notify();
    // The error has its own area, so it shows beside the nothing-found body and does not replace
    // it.
    EXPECT_EQ(page.bodyIndex(), 1);
    EXPECT_FALSE(page.registrationErrorArea()->isHidden());
    EXPECT_FALSE(page.showsScanSpinner());
}

// Draws a single row into an image without showing the view. The white ground matters: a title
// drawn at lower opacity mixes with it and comes out lighter, which the measurement below relies
// on.
QImage catalogPaintedRow(const CatalogListRow& row) {
    CatalogRowListView view(16);
    view.resize(720, CatalogRowDelegate::rowHeight + 4);
    view.rowModel()->setRows({row});
    QImage image(view.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    view.render(&image);
    return image;
}

// The darkest pixel of the title's band: lighter means drawn at lower opacity.
int catalogDarkestInTitle(const QImage& image) {
    // Starts at white, so a band with nothing drawn in it returns 255.
    int darkest = 255;
    for (int y = 12; y < 30; ++y)
        for (int x = 16 + 32 + 12; x < 300; ++x) darkest = std::min(darkest, qGray(image.pixel(x, y)));
    return darkest;
}

TEST(CatalogPaintingTest, RefusedRowIsLighterAndSelectedCardHasAccentBorder) {
    CatalogListRow row;
    row.title = "Heavy Model";
    row.status = {CVPageStatusTone::idle, "Not on this device"};
    row.quantity = ModelRowQuantity{"600 GB", ValueProvenance::declared};
    row.fallbackSymbol = "cube";
    const int normal = catalogDarkestInTitle(catalogPaintedRow(row));
    row.opacity = 0.62;
    const int refused = catalogDarkestInTitle(catalogPaintedRow(row));
    // At opacity 0.62 over white, a gray g becomes 0.62 g + 0.38 × 255, so black goes from 0 to
    // about 97. The margin of 40 is met for any title darker than about 150.
    EXPECT_GT(refused, normal + 40);

    // The last value marks the card as selected; the second half of the test sets the same values
    // with it off.
    VolumeRowCard card({internalVolume(), 0, 0, std::nullopt, true});
    card.resize(360, card.sizeHint().height());
    QImage image(card.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    card.render(&image);
    // The middle of the top edge is on the border and well away from the corners.
    const QColor border = image.pixelColor(card.width() / 2, 0);
    const QColor accent = CVColor::accent.resolved(&card);
    // The differences of the three channels are added and may reach 59, which leaves room for
    // smoothing where the border blends with its surroundings.
    EXPECT_LT(std::abs(border.red() - accent.red()) + std::abs(border.green() - accent.green()) +
                  std::abs(border.blue() - accent.blue()),
              60);
    card.setValues({internalVolume(), 0, 0, std::nullopt, false});
    // The image is not cleared, so the unselected card is painted over the selected one and has to
    // cover its accent border.
    card.render(&image);
    EXPECT_NE(image.pixelColor(card.width() / 2, 0).rgb(), accent.rgb());
}

// Gathers symbol names from the code that picks them, as well as a few fixed ones, so a name
// returned there without a drawing fails here. Repeated names do no harm.
TEST(CatalogPaintingTest, EveryNamedSymbolIsDrawn) {
    std::vector<std::string> names{"shippingbox", "cube.transparent", "folder.badge.plus", "chevron.right"};
    // The kinds are listed by hand; a new kind that picks its own symbol has to be added here to
    // be covered.
    for (const auto kind :
         {ModelRowLeadingState::Kind::download, ModelRowLeadingState::Kind::locationUnknown,
          ModelRowLeadingState::Kind::scannedIncomplete, ModelRowLeadingState::Kind::scannedUnverified,
          ModelRowLeadingState::Kind::scannedSpotChecked, ModelRowLeadingState::Kind::scannedFullyVerified})
        names.push_back(ModelRowLeadingState{kind, {}}.fallbackSymbol());
    for (const auto& volume : {internalVolume(), externalVolume()})
        for (const bool selected : {false, true})
            names.push_back(VolumeRowValues{volume, 0, 0, std::nullopt, selected}.driveSymbol());
    // An unknown name still yields a path, so comparing with it shows that a symbol has a drawing
    // of its own and did not fall back.
    const auto unknown = CatalogSymbols::path("no.such.symbol", 24);
    for (const auto& name : names) {
        EXPECT_TRUE(CatalogSymbols::has(name)) << name;
        EXPECT_NE(CatalogSymbols::path(name, 24), unknown) << name;
    }
}

// Paints a browser over 10,000 models, the first of which has a name with markup, a newline, a
// right-to-left override and 10,000 further letters. No time is asserted, so a list that builds
// every row up front shows only as a slow run.
TEST(CatalogPaintingTest, HostileNamesStayOneLineAndLongListsStayLazy) {
    CatalogWidgetFixture fixture;
    auto& state = fixture.source->state;
    state.didAttemptPublishedModelLoadThisLaunch = true;
    state.sortedPublishedModels = publishedList(10'000);
    state.sortedPublishedModels.front().displayName = "<b>bold</b>\n\u202Eevil" + std::string(10'000, 'x');
    auto* browser = fixture.openBrowser();
    EXPECT_EQ(browser->list()->model()->rowCount(), 10'000);
    // The newline and the tab each become one space, which keeps a title on its single line.
    EXPECT_EQ(CatalogRowDelegate::oneLine("a\nb\tc"), "a b c");
    // Grabbing the widget forces a paint, so the long name at the top of the list goes through the
    // row's drawing code.
    const QImage image = browser->grab().toImage();
    EXPECT_FALSE(image.isNull());
    browser->reject();
}

}  // namespace
}  // namespace corvane
