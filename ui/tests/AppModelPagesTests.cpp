// The model pages the assembled settings screen creates, over a real application state: Download
// presents the real destination picker, "Transfer details" pushes the real details page, and the
// Downloads page's links open the model's page and its transfer details in that section's stack.
// At every depth of a section's pages one header shows: the section's at its root, and a pushed
// page's own header (with its back control) in its place while that page is up.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLayout>
#include <QPushButton>
#include <QTest>
#include <functional>

#include "app/testing/AppStateHarness.hpp"
#include "app/testing/ChatTurnHarness.hpp"
#include "ui/budget/MemoryDialView.hpp"
#include "ui/catalog/AppCatalogSource.hpp"
#include "ui/catalog/CatalogRowList.hpp"
#include "ui/catalog/ModelCatalogView.hpp"
#include "ui/catalog/RemoteModelBrowserView.hpp"
#include "ui/chat/AppChatModel.hpp"
#include "ui/design/CVText.hpp"
#include "ui/downloads/DestinationPicker.hpp"
#include "ui/downloads/DownloadDetailModel.hpp"
#include "ui/downloads/DownloadDetailView.hpp"
#include "ui/downloads/DownloadsView.hpp"
#include "ui/model-page/ModelDetailView.hpp"
#include "ui/model-page/ModelPageDestinations.hpp"
#include "ui/navigation/NavigationStack.hpp"
#include "ui/shell/ColumnHeaders.hpp"
#include "ui/shell/DefaultBudgetPage.hpp"
#include "ui/shell/SettingsView.hpp"

namespace corvane {
namespace {

using testing::AppStateHarness;

class AppModelPagesRevealer : public FolderRevealer {
public:
    void reveal(const std::string&) override {}
};

// Answers at once, inside choose(), with no folder, as if the user had cancelled. No system dialog
// opens and no test waits for one.
class AppModelPagesChooser : public FolderChooser {
public:
    int asked = 0;
    void choose(QWidget*, const Request&, Completion done) override {
        ++asked;
        done(std::nullopt);
    }
};

// Holds what an assembled settings screen needs. The harness is declared first and so destroyed
// last, after the services and the state that came from it. Widgets built on the services belong
// in variables declared after the fixture, so that they are destroyed before it.
struct AppModelPagesFixture {
    AppStateHarness harness;
    std::shared_ptr<AppModel> model;
    std::shared_ptr<AppModelPagesChooser> chooser = std::make_shared<AppModelPagesChooser>();
    ShellServices services;

    AppModelPagesFixture() {
        harness.arguments.snapshot = AppStateHarness::fixtureSnapshot({ModelID::kimiK3});
        model = harness.make();
        harness.settle();
        services.model = model;
        services.chat = std::make_shared<AppChatModel>(model);
        services.revealer = std::make_shared<AppModelPagesRevealer>();
        // Also kept as its own member with its concrete type, since the services may see just the
        // interface.
        services.chooser = chooser;
    }
    // Runs before any member is destroyed, so widgets waiting for deferred deletion go while the
    // state still exists.
    ~AppModelPagesFixture() { settle(); }

    // The model's prepared download becomes a listed transfer: the Downloads section appears.
    DownloadJobID listTransfer() {
        // Copied out before the drafts are cleared, or there would be nothing left to list. at()
        // throws when the model has no prepared download, so the constructor's settling must
        // already have produced one.
        const auto draft = model->downloadDrafts.get().at(ModelID::kimiK3);
        const DownloadJobID job = DownloadJobID::random();
        // The draft goes before the job is added, so the model is not listed as both prepared and
        // transferring.
        model->downloadDrafts.edit([](auto& drafts) { drafts.clear(); });
        model->downloadJobs.edit([&](auto& jobs) { jobs.emplace(job, draft); });
        return job;
    }
    // The assembled settings screen, shown on `section`.
    std::unique_ptr<SettingsView> showSettings(AppModel::SettingsSection section) {
        // The section is chosen before the view is built, so the screen starts on it and no switch
        // has to be followed.
        model->openSettings(section);
        auto settings = std::make_unique<SettingsView>(services);
        settings->resize(1120, 900);
        settings->show();
        settle();
        return settings;
    }
    // Brings state and widgets to rest. One pass may not be enough, as work finished by the
    // harness can post widget events and those can start new work, so it makes three.
    void settle() {
        for (int turn = 0; turn < 3; ++turn) {
            harness.settle();
            QApplication::processEvents();
            // processEvents() leaves deferred deletions alone. Without this line, closed sheets
            // and popped pages released through deleteLater() would still be found by the
            // searches.
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
};

// Matches the exact text and skips buttons on hidden pages, as isVisibleTo() asks whether the
// button would show if `within` did. Gives the first match or null, which the caller must check.
QPushButton* appModelPagesButton(QWidget* within, const QString& text) {
    for (auto* button : within->findChildren<QPushButton*>())
        if (button->text() == text && button->isVisibleTo(within)) return button;
    return nullptr;
}

// The path in words: "kind value" per page.
std::vector<std::string> appModelPagesPath(const NavigationStack& stack) {
    std::vector<std::string> words;
    for (const auto& destination : stack.path()) words.push_back(destination.kind + " " + destination.value);
    return words;
}

// The model page on top of `stack`, shown in a window so its buttons can be clicked.
ModelDetailView* appModelPagesOpenModelPage(NavigationStack& stack) {
    EXPECT_TRUE(stack.push(ModelPageDestinations::model(ModelID::kimiK3)));
    return dynamic_cast<ModelDetailView*>(stack.currentPage());
}

// One way of hosting model pages. The host is created with `window` as its parent, which owns and
// deletes it.
struct AppModelPagesHostCase {
    const char* name;
    // Builds the host inside `window` and returns the stack that holds its model pages.
    std::function<NavigationStack*(AppModelPagesFixture&, QWidget& window)> host;
};

TEST(AppModelPages, DownloadOnAModelPagePresentsTheRealDestinationPicker) {
    const std::vector<AppModelPagesHostCase> cases = {
        {"the Models section of the settings screen",
         [](AppModelPagesFixture& f, QWidget& window) {
             // Comes before the view is created, so that page() is already the catalog when it is
             // cast below.
             f.model->openSettings(AppModel::SettingsSection::models);
             auto* settings = new SettingsView(f.services, nullptr, &window);
             window.layout()->addWidget(settings);
             auto* catalog = dynamic_cast<ModelCatalogView*>(settings->page());
             // A missing catalog is reported as null, and the fatal check in the loop ends the
             // test there.
             return catalog != nullptr ? catalog->stack() : nullptr;
         }},
        {"the Find Models sheet",
         [](AppModelPagesFixture& f, QWidget& window) {
             auto* browser = new RemoteModelBrowserView(
                 std::make_shared<AppCatalogSource>(f.model, f.services.revealer, f.chooser), &window);
             browser->show();
             return browser->stack();
         }},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // The window is declared after the fixture and so destroyed first, taking its views with
        // it while the state they use is still alive.
        AppModelPagesFixture f;
        QWidget window;
        // Installs itself on the window. It must come before the host is built, because the first
        // case adds its view to window.layout().
        new QVBoxLayout(&window);
        window.resize(1120, 900);
        NavigationStack* stack = item.host(f, window);
        ASSERT_NE(stack, nullptr);
        window.show();
        f.settle();

        ModelDetailView* page = appModelPagesOpenModelPage(*stack);
        ASSERT_NE(page, nullptr);
        f.settle();
        ASSERT_NE(page->columnHeader(), nullptr);
        const auto entry = f.model->catalogEntry(ModelID::kimiK3);
        ASSERT_TRUE(entry);
        EXPECT_EQ(page->columnHeader()->titleLabel()->text().toStdString(), entry->descriptor.displayName);

        auto* download = page->findChild<QAbstractButton*>(QStringLiteral("model-page-download"));
        ASSERT_NE(download, nullptr);
        // click() does nothing on a disabled button, so this check separates a disabled button
        // from a sheet that failed to open.
        ASSERT_TRUE(download->isEnabled());
        download->click();
        f.settle();
        ASSERT_TRUE(page->showingDestination());
        auto* picker = dynamic_cast<DestinationPicker*>(page->destinationSheet());
        ASSERT_NE(picker, nullptr) << "the sheet is the destination picker, not a placeholder";
        EXPECT_EQ(picker->model().model(), ModelID::kimiK3);
        // The picker must hold the same entry the state gives for this model, not just the same
        // ID.
        EXPECT_EQ(picker->model().entry(), entry);

        // Closes the sheet as a cancel would. The settle after it lets the deferred deletion run
        // before the sheet pointer is checked.
        picker->reject();
        f.settle();
        EXPECT_FALSE(page->showingDestination()) << "closing the sheet clears the flag";
        EXPECT_EQ(page->destinationSheet(), nullptr);

        QTest::mouseClick(page->columnHeader()->backButton(), Qt::LeftButton);
        // Read straight after the click with no settling, so the pop has to happen within the
        // click itself.
        EXPECT_EQ(appModelPagesPath(*stack), std::vector<std::string>{}) << "the header's back button pops the page";
    }
}

TEST(AppModelPages, TransferDetailsOnAModelPagePushesTheDetailsPage) {
    AppModelPagesFixture f;
    // Listed before the screen is built, so the model page finds a transfer to show as soon as it
    // opens.
    f.listTransfer();
    auto shown = f.showSettings(AppModel::SettingsSection::models);
    SettingsView& settings = *shown;
    auto* catalog = dynamic_cast<ModelCatalogView*>(settings.page());
    ASSERT_NE(catalog, nullptr);
    ModelDetailView* page = appModelPagesOpenModelPage(*catalog->stack());
    ASSERT_NE(page, nullptr);
    f.settle();

    auto* details = page->findChild<QAbstractButton*>(QStringLiteral("transfer-details"));
    ASSERT_NE(details, nullptr) << "a listed transfer shows its block with the link";
    details->click();
    f.settle();
    // The details page goes on top of the model page instead of replacing it, so the path has two
    // entries, the oldest first.
    EXPECT_EQ(appModelPagesPath(*catalog->stack()),
              (std::vector<std::string>{"model kimi-k3", "download-detail kimi-k3"}));
    auto* detail = dynamic_cast<DownloadDetailView*>(catalog->stack()->currentPage());
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->model().model(), ModelID::kimiK3);

    QTest::mouseClick(detail->backButton(), Qt::LeftButton);
    // Compares pointers: the model page below must be the same widget as before, not a new one for
    // the same model.
    EXPECT_EQ(catalog->stack()->currentPage(), page) << "back returns to the model page";
}

TEST(AppModelPages, AModelWithARuntimeShowsItsMemoryDialOnItsPage) {
    // This harness supplies a model with a runtime, which the memory section depends on. The
    // shared fixture is built on the other harness, so the services are filled in by hand here.
    testing::ChatTurnHarness turn;
    turn.harness.settle();
    ShellServices services;
    services.model = turn.model;
    services.chat = std::make_shared<AppChatModel>(turn.model);
    services.revealer = std::make_shared<AppModelPagesRevealer>();
    services.chooser = std::make_shared<AppModelPagesChooser>();
    // As in showSettings(), the section is set before the screen is created.
    turn.model->openSettings(AppModel::SettingsSection::models);
    SettingsView settings(services);
    settings.resize(1120, 1400);
    settings.show();
    // The same rounds as the fixture's settle(), without the deferred deletions, since no page has
    // been closed yet.
    for (int round = 0; round < 3; ++round) {
        turn.harness.settle();
        QApplication::processEvents();
    }
    auto* catalog = dynamic_cast<ModelCatalogView*>(settings.page());
    ASSERT_NE(catalog, nullptr);
    ASSERT_EQ(catalog->bodyIndex(), 2) << "the installed copy is listed";
    ModelDetailView* page = appModelPagesOpenModelPage(*catalog->stack());
    ASSERT_NE(page, nullptr);
    // Runs the events posted by the push before the page's sections are looked up.
    QApplication::processEvents();
    QWidget* memory = page->page()->sectionWidget(ModelPageSection::memory);
    ASSERT_NE(memory, nullptr) << "a model with a runtime has a memory section";
    // The views carry no meta-object of their own: look for the dial by its C++ type.
    bool holdsDial = false;
    // Keeps the first hit: once the flag is true the cast is no longer tried.
    for (QWidget* child : memory->findChildren<QWidget*>())
        holdsDial = holdsDial || dynamic_cast<MemoryDialView*>(child) != nullptr;
    EXPECT_TRUE(holdsDial) << "the section holds the dial, not an empty panel";
}

// One link on the Downloads page, the path it should lead to and a check of the page it opens.
struct AppModelPagesLinkCase {
    const char* name;
    QString link;
    std::string path;
    // Checks the page the link opened and returns its back button.
    std::function<QAbstractButton*(QWidget* opened)> check;
};

TEST(AppModelPages, DownloadsPageLinksOpenTheModelPageAndTheDetailsInTheSection) {
    // The checks return a button, so they cannot use ASSERT. They record a failure, return null on
    // a wrong page type, and leave the test to stop on the null. The written return type lets null
    // and the different button expressions share one lambda.
    const std::vector<AppModelPagesLinkCase> cases = {
        {"Open model", QStringLiteral("Open model"), "model kimi-k3",
         [](QWidget* opened) -> QAbstractButton* {
             auto* page = dynamic_cast<ModelDetailView*>(opened);
             EXPECT_NE(page, nullptr);
             if (page == nullptr) return nullptr;
             EXPECT_EQ(page->model()->modelID(), ModelID::kimiK3);
             return page->columnHeader()->backButton();
         }},
        {"Transfer details", QStringLiteral("Transfer details"), "download-detail kimi-k3",
         [](QWidget* opened) -> QAbstractButton* {
             auto* detail = dynamic_cast<DownloadDetailView*>(opened);
             EXPECT_NE(detail, nullptr);
             if (detail == nullptr) return nullptr;
             EXPECT_EQ(detail->model().model(), ModelID::kimiK3);
             return detail->backButton();
         }},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        AppModelPagesFixture f;
        f.listTransfer();
        // The Downloads section depends on transfer activity, so a missing transfer is reported
        // here and not as a wrong page later.
        ASSERT_TRUE(f.model->hasDownloadActivity());
        auto shown = f.showSettings(AppModel::SettingsSection::downloads);
        SettingsView& settings = *shown;
        auto* downloads = dynamic_cast<DownloadsView*>(settings.page());
        ASSERT_NE(downloads, nullptr);

        QPushButton* link = appModelPagesButton(downloads, item.link);
        ASSERT_NE(link, nullptr) << "the transfer block carries the link";
        QTest::mouseClick(link, Qt::LeftButton);
        f.settle();
        // The link must push inside this section; a switch to the Models section would also show
        // the model page, but would fail here.
        EXPECT_EQ(std::string(AppModel::rawValue(settings.shownSection())), "Downloads") << "the section stays";
        EXPECT_TRUE(f.model->destination.get().isSettings());
        // One entry exactly: the page opens directly above the Downloads root, even when it is the
        // transfer details.
        EXPECT_EQ(appModelPagesPath(*settings.stack()), std::vector<std::string>{item.path});
        QAbstractButton* back = item.check(settings.stack()->currentPage());
        ASSERT_NE(back, nullptr);

        QTest::mouseClick(back, Qt::LeftButton);
        f.settle();
        EXPECT_EQ(appModelPagesPath(*settings.stack()), std::vector<std::string>{});
        // The root must still be the widget found at the start, so the Downloads page stays alive
        // under the pushed page.
        EXPECT_EQ(settings.stack()->currentPage(), downloads) << "back returns to the Downloads page";
    }
}

// Collects headers anywhere in the screen, leaving out those on pages that are covered. The result
// has more than one entry when a section's header stays up beside a pushed page's own.
std::vector<MacColumnHeader*> appModelPagesHeaderVisible(SettingsView& settings) {
    std::vector<MacColumnHeader*> shown;
    // The header carries no meta-object of its own: find it by its C++ type.
    for (auto* widget : settings.findChildren<QWidget*>())
        if (auto* header = dynamic_cast<MacColumnHeader*>(widget); header != nullptr && header->isVisibleTo(&settings))
            shown.push_back(header);
    return shown;
}

// Accepts an object name or a visible text, so both "transfer-details" and "Transfer details" find
// a button.
QAbstractButton* appModelPagesHeaderClickable(QWidget* within, const QString& name) {
    for (auto* button : within->findChildren<QAbstractButton*>())
        if ((button->objectName() == name || button->text() == name) && button->isVisibleTo(within)) return button;
    return nullptr;
}

// The page the Models section pushes on: its catalog's own stack.
NavigationStack* appModelPagesHeaderCatalogStack(SettingsView& settings) {
    auto* catalog = dynamic_cast<ModelCatalogView*>(settings.page());
    return catalog != nullptr ? catalog->stack() : nullptr;
}

// One move deeper into a section, with the header title expected once the page is up.
struct AppModelPagesHeaderStep {
    const char* does;
    // Opens the next page; false when the way to it is missing.
    std::function<bool(SettingsView&)> open;
    std::string title;
};

// Steps run in order, each starting from the page the previous one opened. `withTransfer` lists a
// transfer before the screen is built, which the cases that follow transfer links need.
struct AppModelPagesHeaderCase {
    const char* name;
    AppModel::SettingsSection section;
    bool withTransfer;
    std::string sectionTitle;
    std::vector<AppModelPagesHeaderStep> steps;
};

// Empty when the catalog lacks the model; the test stops on that, since an empty title would make
// the comparisons meaningless.
std::string appModelPagesHeaderModelName(AppModelPagesFixture& f) {
    const auto entry = f.model->catalogEntry(ModelID::kimiK3);
    return entry ? entry->descriptor.displayName : std::string();
}

TEST(AppModelPagesHeaders, EveryDepthShowsOneHeaderAndBackReturnsToTheOneBelow) {
    // Returns a step that runs later, so the name is captured by value. The search starts at the
    // top page, so a button of the same name on a page below is not clicked by mistake.
    const auto clickIn = [](const QString& name) {
        return [name](SettingsView& settings) {
            QWidget* top = settings.stack()->currentPage();
            // The Models section pushes on the catalog's own stack, so there the settings stack
            // still reports the catalog as its page and the catalog has to be asked instead.
            if (auto* catalog = appModelPagesHeaderCatalogStack(settings)) top = catalog->currentPage();
            QAbstractButton* button = appModelPagesHeaderClickable(top, name);
            if (button == nullptr) return false;
            QTest::mouseClick(button, Qt::LeftButton);
            return true;
        };
    };
    // Pushes the destination directly, in place of a click on a row or link. A refused push gives
    // false, just as a missing stack does.
    const auto pushOnCatalog = [](NavigationDestination destination) {
        return [destination](SettingsView& settings) {
            NavigationStack* stack = appModelPagesHeaderCatalogStack(settings);
            return stack != nullptr && stack->push(destination);
        };
    };
    // The expected titles need the model's display name before the table is built, so a separate
    // fixture is made to read it.
    AppModelPagesFixture probe;
    const std::string modelName = appModelPagesHeaderModelName(probe);
    ASSERT_FALSE(modelName.empty());
    const std::string details(DownloadDetailText::title);

    const std::vector<AppModelPagesHeaderCase> cases = {
        {"General, then its default budget page",
         AppModel::SettingsSection::general,
         false,
         "General",
         {{"the memory budget link",
           [](SettingsView& settings) {
               // The page is opened by a call and then checked by type, as a call alone would not
               // show that a page was pushed.
               settings.showDefaultBudgetPage(ModelID::kimiK3);
               return dynamic_cast<DefaultBudgetPage*>(settings.stack()->currentPage()) != nullptr;
           },
           DefaultBudgetPage::title}}},
        {"Models, then a model page, then its transfer details",
         AppModel::SettingsSection::models,
         true,
         "Models",
         {{"a catalog row", pushOnCatalog(ModelPageDestinations::model(ModelID::kimiK3)), modelName},
          {"the model page's Transfer details link", clickIn(QStringLiteral("transfer-details")), details}}},
        {"Models, then the Storage page its note links to",
         AppModel::SettingsSection::models,
         false,
         "Models",
         {{"Open Storage", pushOnCatalog({"storage", ""}), "Storage"}}},
        {"Downloads, then the model page from Open model",
         AppModel::SettingsSection::downloads,
         true,
         "Downloads",
         {{"Open model", clickIn(QStringLiteral("Open model")), modelName}}},
        {"Downloads, then the transfer details",
         AppModel::SettingsSection::downloads,
         true,
         "Downloads",
         {{"Transfer details", clickIn(QStringLiteral("Transfer details")), details}}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        AppModelPagesFixture f;
        if (item.withTransfer) f.listTransfer();
        auto shown = f.showSettings(item.section);
        SettingsView& settings = *shown;

        // Mirrors the stack: the last title belongs to the page on top, and the depth is the size
        // less one. Models, the model's name and the transfer details make three titles at depth
        // 2.
        std::vector<std::string> titles{item.sectionTitle};
        // Captures the titles by reference, so each call checks against the current top. It
        // returns null unless exactly one header shows, which keeps headers[0] valid.
        const auto expectOneHeader = [&](bool withBack) -> MacColumnHeader* {
            const auto headers = appModelPagesHeaderVisible(settings);
            EXPECT_EQ(headers.size(), 1u) << "at depth " << titles.size() - 1;
            if (headers.size() != 1) return nullptr;
            EXPECT_EQ(headers[0]->titleLabel()->text().toStdString(), titles.back());
            // A back button that exists but is hidden counts as none, so a root header may carry
            // one as long as it does not show.
            const bool hasBack =
                headers[0]->backButton() != nullptr && headers[0]->backButton()->isVisibleTo(&settings);
            EXPECT_EQ(hasBack, withBack) << titles.back();
            return headers[0];
        };
        expectOneHeader(false);
        for (const auto& step : item.steps) {
            SCOPED_TRACE(step.does);
            ASSERT_TRUE(step.open(settings));
            f.settle();
            // Added after the step has settled and before the check, which compares the visible
            // header with the last title.
            titles.push_back(step.title);
            ASSERT_NE(expectOneHeader(true), nullptr);
        }
        // Walks back up, checking each depth again before leaving it. Three titles take two
        // clicks, and the root's title stays for the last check.
        while (titles.size() > 1) {
            MacColumnHeader* top = expectOneHeader(true);
            ASSERT_NE(top, nullptr);
            QTest::mouseClick(top->backButton(), Qt::LeftButton);
            f.settle();
            titles.pop_back();
        }
        expectOneHeader(false);
        EXPECT_EQ(settings.shownSection(), item.section) << "back stays in the section";
    }
}

// An unknown model has no budget plan, yet the link must not lead nowhere: a page opens with its
// title, an explanation and a working back button.
TEST(AppModelPagesHeaders, ABudgetLinkWithoutAPlanStillOpensAPageWithItsWayBack) {
    AppModelPagesFixture f;
    auto shown = f.showSettings(AppModel::SettingsSection::general);
    SettingsView& settings = *shown;
    settings.showDefaultBudgetPage(ModelID{"no-such-model"});
    f.settle();
    // Exactly one page was pushed. Together with the header count below, this makes the later
    // reads of the top page and headers[0] valid.
    ASSERT_EQ(settings.stack()->path().size(), 1u);
    const auto headers = appModelPagesHeaderVisible(settings);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0]->titleLabel()->text(), QString::fromUtf8(DefaultBudgetPage::title));
    bool explains = false;
    // Searches the pushed page alone, so the same words elsewhere in the settings screen would not
    // satisfy the check.
    for (auto* text : settings.stack()->currentPage()->findChildren<CVText*>())
        explains = explains || text->text() == QStringLiteral("Set when a model is ready");
    EXPECT_TRUE(explains);
    ASSERT_NE(headers[0]->backButton(), nullptr);
    QTest::mouseClick(headers[0]->backButton(), Qt::LeftButton);
    f.settle();
    EXPECT_TRUE(settings.stack()->path().empty());
}

}  // namespace
}  // namespace corvane
