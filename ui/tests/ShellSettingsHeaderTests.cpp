// The settings section column shows one header at every depth: the section's header at the root
// of its stack, and a pushed page's own header (with its back control) in its place while that
// page is up; back returns to the header below.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTest>
#include <functional>

#include "app/testing/AppStateHarness.hpp"
#include "ui/catalog/ModelCatalogView.hpp"
#include "ui/chat/AppChatModel.hpp"
#include "ui/design/CVText.hpp"
#include "ui/downloads/DownloadDetailModel.hpp"
#include "ui/model-page/ModelPageDestinations.hpp"
#include "ui/navigation/NavigationStack.hpp"
#include "ui/reveal/FolderRevealer.hpp"
#include "ui/shell/ColumnHeaders.hpp"
#include "ui/shell/DefaultBudgetPage.hpp"
#include "ui/shell/SettingsView.hpp"

namespace corvane {
namespace {

using testing::AppStateHarness;

// Fills the revealer slot of the services. reveal() ignores the path, so a page that asks for a
// folder has no effect outside the test.
class SettingsHeaderRevealer : public FolderRevealer {
public:
    void reveal(const std::string&) override {}
};

// Holds the model and services a SettingsView is built from. The tests declare the view after the
// fixture, so the view is destroyed first; the destructor's settle() then runs whatever is still
// queued while the model and services are alive.
struct SettingsHeaderFixture {
    AppStateHarness harness;
    std::shared_ptr<AppModel> model;
    ShellServices services;

    SettingsHeaderFixture() {
        // Set before make(), so the model is built with kimiK3 in its snapshot.
        harness.arguments.snapshot = AppStateHarness::fixtureSnapshot({ModelID::kimiK3});
        model = harness.make();
        harness.settle();
        services.model = model;
        services.chat = std::make_shared<AppChatModel>(model);
        services.revealer = std::make_shared<SettingsHeaderRevealer>();
    }
    ~SettingsHeaderFixture() { settle(); }

    // The model's prepared download becomes a listed transfer: the Downloads section appears and
    // the model page shows the transfer's links.
    void listTransfer() {
        // Copied out before the drafts are cleared, because the job below is made from it. The
        // model must already hold a draft for kimiK3.
        const auto draft = model->downloadDrafts.get().at(ModelID::kimiK3);
        model->downloadDrafts.edit([](auto& drafts) { drafts.clear(); });
        model->downloadJobs.edit([&](auto& jobs) { jobs.emplace(DownloadJobID::random(), draft); });
    }
    void settle() {
        // One round may not be enough: harness work can post Qt events, and their handlers can
        // queue more harness work. Deferred deletes are sent explicitly because processEvents()
        // leaves them pending here, and a page awaiting deletion could still be found among the
        // view's children.
        for (int turn = 0; turn < 3; ++turn) {
            harness.settle();
            QApplication::processEvents();
            QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
};

// Returns every match rather than the first, so a caller can notice two headers showing at once.
// Visibility is taken relative to the settings view, which leaves out headers on hidden pages
// below the current one.
std::vector<MacColumnHeader*> settingsHeaderVisible(SettingsView& settings) {
    std::vector<MacColumnHeader*> shown;
    // The header carries no meta-object of its own: find it by its C++ type.
    for (auto* widget : settings.findChildren<QWidget*>())
        if (auto* header = dynamic_cast<MacColumnHeader*>(widget); header != nullptr && header->isVisibleTo(&settings))
            shown.push_back(header);
    return shown;
}

// Matches either the object name or the label, since some links are looked up by name
// ("transfer-details") and others by their text ("Open model"). Hidden buttons are skipped; null
// means no visible match.
QAbstractButton* settingsHeaderClickable(QWidget* within, const QString& name) {
    for (auto* button : within->findChildren<QAbstractButton*>())
        if ((button->objectName() == name || button->text() == name) && button->isVisibleTo(within)) return button;
    return nullptr;
}

// The page the Models section pushes on: its catalog's own stack.
NavigationStack* settingsHeaderCatalogStack(SettingsView& settings) {
    // The cast fails when another section's page is up. The null result then tells clickIn to stay
    // with the settings view's own stack.
    auto* catalog = dynamic_cast<ModelCatalogView*>(settings.page());
    return catalog != nullptr ? catalog->stack() : nullptr;
}

// One push in a case: how to open the page, and the header title expected once it is up. `does`
// names the step in failure traces.
struct SettingsHeaderStep {
    const char* does;
    // Opens the next page; false when the way to it is missing.
    std::function<bool(SettingsView&)> open;
    std::string title;
};

// A section and the pages pushed on it in turn. Each step starts from the page the step before it
// opened, so their order matters.
struct SettingsHeaderCase {
    const char* name;
    AppModel::SettingsSection section;
    bool withTransfer;
    std::string sectionTitle;
    std::vector<SettingsHeaderStep> steps;
};

// Empty when the catalog has no entry for the model. The caller rejects that, so an empty name
// never becomes an expected title.
std::string settingsHeaderModelName(SettingsHeaderFixture& f) {
    const auto entry = f.model->catalogEntry(ModelID::kimiK3);
    return entry ? entry->descriptor.displayName : std::string();
}

TEST(ShellSettingsHeader, EveryDepthShowsOneHeaderAndBackReturnsToTheOneBelow) {
    // Makes a step that clicks a button on the page on top. The name is captured by value because
    // the step is stored in the case table and runs later; the page is looked up at that moment,
    // so a second step searches the page the first one pushed.
    const auto clickIn = [](const QString& name) {
        return [name](SettingsView& settings) {
            QWidget* top = settings.stack()->currentPage();
            if (auto* catalog = settingsHeaderCatalogStack(settings)) top = catalog->currentPage();
            QAbstractButton* button = settingsHeaderClickable(top, name);
            if (button == nullptr) return false;
            QTest::mouseClick(button, Qt::LeftButton);
            return true;
        };
    };
    // Makes a step that pushes straight onto the catalog's stack instead of clicking. It fails
    // when the Models section is not showing or the stack refuses the destination.
    const auto pushOnCatalog = [](NavigationDestination destination) {
        return [destination](SettingsView& settings) {
            NavigationStack* stack = settingsHeaderCatalogStack(settings);
            return stack != nullptr && stack->push(destination);
        };
    };
    // The case table needs the model's name before any case has its own fixture, so this one
    // exists to read it.
    SettingsHeaderFixture probe;
    const std::string modelName = settingsHeaderModelName(probe);
    ASSERT_FALSE(modelName.empty());
    const std::string details(DownloadDetailText::title);

    const std::vector<SettingsHeaderCase> cases = {
        {"General, then its default budget page",
         AppModel::SettingsSection::general,
         false,
         "General",
         {{"the memory budget link",
           [](SettingsView& settings) {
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
        // A fresh fixture for each case, so a listed transfer or an open section does not carry
        // over. The transfer and the section are set before the view is built.
        SettingsHeaderFixture f;
        if (item.withTransfer) f.listTransfer();
        f.model->openSettings(item.section);
        SettingsView settings(f.services);
        settings.resize(1120, 900);
        settings.show();
        f.settle();

        // The expected titles from the root to the page on top. For the second case it grows from
        // "Models" to the model's name to the transfer details, then shrinks by one with each
        // click on back.
        std::vector<std::string> titles{item.sectionTitle};
        // Uses EXPECT and a null return because gtest's ASSERT macros need a function that returns
        // void. Callers that go on to use the header assert that it is not null.
        const auto expectOneHeader = [&](bool withBack) -> MacColumnHeader* {
            const auto shown = settingsHeaderVisible(settings);
            EXPECT_EQ(shown.size(), 1u) << "at depth " << titles.size() - 1;
            if (shown.size() != 1) return nullptr;
            EXPECT_EQ(shown[0]->titleLabel()->text().toStdString(), titles.back());
            // A missing back button and a hidden one both count as having no way back, which is
            // what the root must show.
            const bool hasBack = shown[0]->backButton() != nullptr && shown[0]->backButton()->isVisibleTo(&settings);
            EXPECT_EQ(hasBack, withBack) << titles.back();
            return shown[0];
        };
        expectOneHeader(false);
        for (const auto& step : item.steps) {
            SCOPED_TRACE(step.does);
            ASSERT_TRUE(step.open(settings));
            f.settle();
            titles.push_back(step.title);
            ASSERT_NE(expectOneHeader(true), nullptr);
        }
        while (titles.size() > 1) {
            // Looked up again on each turn, because the header seen before the last click may be
            // gone once its page was popped.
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

TEST(ShellSettingsHeader, ABudgetLinkWithoutAPlanStillOpensAPageWithItsWayBack) {
    SettingsHeaderFixture f;
    f.model->openSettings(AppModel::SettingsSection::general);
    SettingsView settings(f.services);
    settings.resize(1120, 720);
    settings.show();
    // No model has this ID, so there is no plan to show. The page must still be pushed, explain
    // itself and offer back.
    settings.showDefaultBudgetPage(ModelID{"no-such-model"});
    f.settle();
    ASSERT_EQ(settings.stack()->path().size(), 1u);
    const auto shown = settingsHeaderVisible(settings);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]->titleLabel()->text(), QString::fromUtf8(DefaultBudgetPage::title));
    bool explains = false;
    for (auto* text : settings.stack()->currentPage()->findChildren<CVText*>())
        explains = explains || text->text() == QStringLiteral("Set when a model is ready");
    EXPECT_TRUE(explains);
    ASSERT_NE(shown[0]->backButton(), nullptr);
    QTest::mouseClick(shown[0]->backButton(), Qt::LeftButton);
    f.settle();
    // An empty path means the stack is at its root again.
    EXPECT_TRUE(settings.stack()->path().empty());
}

}  // namespace
}  // namespace corvane
