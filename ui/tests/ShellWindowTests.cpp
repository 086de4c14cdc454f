// The window over a real application state: which columns show for each destination, the
// inspector's width and panel, the sidebar's selection and deletion, the settings screen and the
// General page, and the window's size limits.
#include <gtest/gtest.h>

#include <cerrno>

#include <string_view>

#include <QAbstractButton>
#include <QApplication>
#include <QLayout>
#include <QListView>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "app/testing/AppStateHarness.hpp"
#include "conversations/store/ConversationStore.hpp"
#include "platform/defaults/FileUserDefaults.hpp"
#include "platform/files/FileError.hpp"
#include "ui/about/AboutPage.hpp"
#include "ui/catalog/ModelCatalogView.hpp"
#include "ui/chat/AppChatModel.hpp"
#include "ui/chat/ConversationSettingsView.hpp"
#include "ui/chat/ConversationView.hpp"
#include "ui/design/CVText.hpp"
#include "ui/downloads/DownloadsView.hpp"
#include "ui/instruments/InstrumentPanelView.hpp"
#include "ui/reveal/FolderRevealer.hpp"
#include "ui/shell/ConversationInspector.hpp"
#include "ui/shell/CorvaneCommands.hpp"
#include "ui/shell/CorvaneWindow.hpp"
#include "ui/shell/GeneralSettingsView.hpp"
#include "ui/shell/MacRootView.hpp"
#include "ui/shell/SettingsView.hpp"
#include "ui/shell/SidebarView.hpp"
#include "ui/storage/StorageSettingsPage.hpp"

namespace corvane {
namespace {

using testing::AppStateHarness;

// Stands in for the real folder revealer and records the requested paths in call order, so a test
// can check what would have been opened without starting a file manager.
class ShellWindowRevealer : public FolderRevealer {
public:
    std::vector<std::string> paths;
    void reveal(const std::string& path) override { paths.push_back(path); }
};

// Builds a chat without adding it to a model. The random id keeps two chats with equal titles
// apart, and both timestamps get the given time so that a test can set chats an hour apart.
Conversation shellWindowChat(const std::string& title, SystemTime at) {
    Conversation chat;
    chat.id = Uuid::random();
    chat.title = title;
    chat.createdAt = at;
    chat.updatedAt = at;
    chat.settings.model = ModelID::kimiK3;
    // The literal has to be 64 bits wide, since shifting a plain int by 40 is undefined. The
    // result is 1 TiB.
    chat.settings.memoryBudgetBytes = 1ull << 40;
    chat.settings.maximumNewTokens = 8;
    return chat;
}

// Members are destroyed in reverse order, so the services and the model go before the harness they
// were made from. Tests declare the fixture first and their widgets after it, which means the
// widgets are gone before any of this is torn down.
struct ShellWindowFixture {
    AppStateHarness harness;
    std::shared_ptr<AppModel> model;
    std::shared_ptr<ShellWindowRevealer> revealer = std::make_shared<ShellWindowRevealer>();
    ShellServices services;
    Conversation first;
    Conversation second;

    explicit ShellWindowFixture(bool withChats = true) {
        // The snapshot has to be in the arguments before make() is called, because that call
        // builds the model from them.
        harness.arguments.snapshot = AppStateHarness::fixtureSnapshot({ModelID::kimiK3});
        model = harness.make();
        // The model settles before the chats are put in, so the tests start from exactly the list
        // set below and not from a launch still under way.
        harness.settle();
        first = shellWindowChat("First", harness.launchDate);
        second = shellWindowChat("Second", harness.launchDate - std::chrono::hours(1));
        // Without chats, first and second are still filled in and have ids, but the model does not
        // know them.
        if (withChats) model->conversations.set({first, second});
        services.model = model;
        services.chat = std::make_shared<AppChatModel>(model);
        services.revealer = revealer;
    }
    // Objects passed to deleteLater() wait for an event loop that these tests do not run. Sending
    // their delete events here, in the destructor's body, removes them while the model and harness
    // members still exist.
    ~ShellWindowFixture() { QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
};

// Brings a widget up to date after a state change. Pending deletions go first so that replaced
// children no longer take part in the layout, then the layout runs, then the events it caused are
// handled. The delete events are sent explicitly because processEvents() alone may leave them
// queued.
void shellWindowSettle(QWidget& widget) {
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (widget.layout() != nullptr) widget.layout()->activate();
    QApplication::processEvents();
}

TEST(ShellWindowLayout, SettingsDestinationShowsOnlyTheSettings) {
    ShellWindowFixture f;
    MacRootView root(f.services);
    // No settling follows the state changes in this test: the root view swaps its columns within
    // the call, so the accessors can be read on the next line.
    f.model->openSettings(AppModel::SettingsSection::general);
    EXPECT_NE(root.settings(), nullptr);
    EXPECT_EQ(root.sidebar(), nullptr);
    EXPECT_EQ(root.inspector(), nullptr);
    f.model->closeSettings();
    EXPECT_EQ(root.settings(), nullptr);
    EXPECT_NE(root.sidebar(), nullptr);
    EXPECT_NE(root.chatsColumn(), nullptr);
}

TEST(ShellWindowLayout, ChatsHideTheInspectorAndAChatBringsItBackWithTheSameWidth) {
    ShellWindowFixture f;
    MacRootView root(f.services);
    root.resize(1120, 720);
    root.show();
    // The panel is chosen while the chats column is showing. The choice is remembered but has no
    // effect until a conversation opens, which is when the inspector must appear with it.
    f.model->setConversationPanel(AppModel::ConversationPanel::instruments);
    EXPECT_NE(root.chatsColumn(), nullptr);
    EXPECT_EQ(root.inspector(), nullptr) << "no inspector beside the chats column";

    f.model->openConversation(f.first.id);
    shellWindowSettle(root);
    ASSERT_NE(root.conversation(), nullptr);
    EXPECT_EQ(root.conversation()->conversationID(), f.first.id);
    ASSERT_NE(root.inspector(), nullptr);
    EXPECT_EQ(root.inspector()->panelKind(), AppModel::ConversationPanel::instruments);
    EXPECT_NE(dynamic_cast<InstrumentPanelView*>(root.inspector()->panel()), nullptr);
    // A window of 1120 leaves room for up to 479, so the initial 360 is shown unreduced.
    EXPECT_EQ(root.displayedInspectorWidth(), 360);

    f.model->setConversationPanel(std::nullopt);
    EXPECT_EQ(root.inspector(), nullptr) << "no panel chosen: the chat takes the whole main area";
}

// One row of the table for an untouched inspector: a window width and the inspector width that
// should be seen in it.
struct ShellInspectorWidthCase {
    const char* name;
    int windowWidth;
    double displayed;
};

void PrintTo(const ShellInspectorWidthCase& c, std::ostream* out) { *out << c.name; }

class ShellInspectorWidths : public ::testing::TestWithParam<ShellInspectorWidthCase> {};

TEST_P(ShellInspectorWidths, ClampTheChosenWidthToTheWindow) {
    ShellWindowFixture f;
    MacRootView root(f.services);
    f.model->openConversation(f.first.id);
    f.model->setConversationPanel(AppModel::ConversationPanel::chatSettings);
    root.resize(GetParam().windowWidth, 700);
    root.show();
    shellWindowSettle(root);
    EXPECT_EQ(root.displayedInspectorWidth(), GetParam().displayed);
    ASSERT_NE(root.inspector(), nullptr);
    // The inspector fills a container, and it is the container that receives the displayed width,
    // so the parent is measured. The cast is there because widths are kept as doubles and widgets
    // measure in whole pixels.
    EXPECT_EQ(root.inspector()->parentWidget()->width(), static_cast<int>(GetParam().displayed));
    EXPECT_EQ(root.inspectorWidth(), 360) << "the chosen width is kept";
}

// The numbers in these tests fit a limit of the window width less 641: 960 allows 319 and 1120
// allows 479. At 900 that would be 259, so the lower bound of 300 takes over.
INSTANTIATE_TEST_SUITE_P(Table, ShellInspectorWidths,
                         ::testing::Values(ShellInspectorWidthCase{"MinimumWindow", 960, 319},
                                           ShellInspectorWidthCase{"DefaultWindow", 1120, 360},
                                           ShellInspectorWidthCase{"NarrowerThanNeeded", 900, 300}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ShellWindowLayout, WideningTheWindowShowsTheChosenWidthAgainWithoutADrag) {
    ShellWindowFixture f;
    MacRootView root(f.services);
    f.model->openConversation(f.first.id);
    f.model->setConversationPanel(AppModel::ConversationPanel::chatSettings);
    root.resize(960, 700);
    root.show();
    shellWindowSettle(root);
    EXPECT_EQ(root.displayedInspectorWidth(), 319);
    // Shrinking only limits what is displayed, so the chosen 360 survives and comes back once the
    // window has room for it.
    root.resize(1120, 700);
    shellWindowSettle(root);
    EXPECT_EQ(root.displayedInspectorWidth(), 360);
    // A write behaves differently from a resize: the 900 is cut to 479 before it is stored, so the
    // original request is lost and a wider window would not bring it back.
    root.setInspectorWidth(900);
    EXPECT_EQ(root.inspectorWidth(), 479) << "a write stores at most what the window allows";
}

TEST(ShellWindowInspector, SegmentsAndHideButtonWriteThePanel) {
    ShellWindowFixture f;
    f.model->openConversation(f.first.id);
    // The inspector is built on its own, with a conversation open but no panel chosen in the
    // model, which is the state where it has to fall back to a default segment.
    ConversationInspector inspector(f.model, *f.services.chat, nullptr, f.first.id);
    EXPECT_TRUE(inspector.segment(AppModel::ConversationPanel::chatSettings)->isChecked())
        << "no panel reads as the chat settings";
    EXPECT_NE(dynamic_cast<ConversationSettingsView*>(inspector.panel()), nullptr);

    QTest::mouseClick(inspector.segment(AppModel::ConversationPanel::instruments), Qt::LeftButton);
    // A segment click goes through the model: it writes conversationPanel, and the inspector then
    // swaps its panel in answer to that change.
    EXPECT_EQ(f.model->conversationPanel.get(), AppModel::ConversationPanel::instruments);
    EXPECT_NE(dynamic_cast<InstrumentPanelView*>(inspector.panel()), nullptr);

    QTest::mouseClick(inspector.hideButton(), Qt::LeftButton);
    EXPECT_EQ(f.model->conversationPanel.get(), std::nullopt);
}

TEST(ShellWindowSidebar, SelectionFollowsTheDestinationAndAClearedSelectionKeepsIt) {
    ShellWindowFixture f;
    SidebarView sidebar(f.model, *f.services.chat);
    ASSERT_EQ(sidebar.rows()->rows().size(), 2u);
    EXPECT_EQ(sidebar.rows()->rows()[0].id, f.first.id) << "the state's order";
    EXPECT_FALSE(sidebar.list()->selectionModel()->hasSelection()) << "nothing selected for the chats";

    // Making a row current is how a choice in the list reaches the model, here row 1, the second
    // chat.
    sidebar.list()->setCurrentIndex(sidebar.rows()->index(1));
    EXPECT_EQ(f.model->destination.get(), AppModel::Destination::conversation(f.second.id));

    // Qt keeps the current item and the selection separately, so both are cleared. Neither change
    // may be taken as a wish to leave the open conversation.
    sidebar.list()->selectionModel()->clearCurrentIndex();
    sidebar.list()->clearSelection();
    EXPECT_EQ(f.model->destination.get(), AppModel::Destination::conversation(f.second.id))
        << "clearing the selection leaves the destination";

    // The opposite direction: a destination that is not a chat removes the highlight from the
    // list.
    f.model->openSettings(AppModel::SettingsSection::about);
    EXPECT_FALSE(sidebar.list()->selectionModel()->hasSelection());
    EXPECT_EQ(sidebar.rows()->rows()[0].modelName, SidebarView::modelName(*f.model, f.first));
}

TEST(ShellWindowSidebar, NoChatsShowsTheEmptyLineAndADisabledNewChat) {
    ShellWindowFixture f(false);
    SidebarView sidebar(f.model, *f.services.chat);
    // isVisible() is true only when the widget and its parents are shown, so the sidebar must be
    // shown before the checks that follow.
    sidebar.show();
    EXPECT_TRUE(sidebar.emptyText()->isVisible());
    EXPECT_FALSE(sidebar.list()->isVisible());
    EXPECT_TRUE(sidebar.settingsButton()->isVisible());
    EXPECT_FALSE(sidebar.newChatButton()->isEnabled()) << "no model is ready in the harness";

    // This chat is not added to the model. The name lookup takes the chat as an argument and falls
    // back to the raw id when the model cannot name it.
    Conversation unknown = shellWindowChat("Other", f.harness.launchDate);
    unknown.settings.model = ModelID{"no-such-model"};
    EXPECT_EQ(SidebarView::modelName(*f.model, unknown), "no-such-model") << "the raw id for an uncatalogued model";

    QTest::mouseClick(sidebar.settingsButton(), Qt::LeftButton);
    EXPECT_TRUE(f.model->destination.get().isSettings());
    EXPECT_EQ(f.model->settingsSection.get(), AppModel::SettingsSection::general);
}

TEST(ShellWindowSidebar, ReturnOnTheDeleteConfirmationDeletesNothing) {
    ShellWindowFixture f;
    SidebarView sidebar(f.model, *f.services.chat);
    sidebar.show();
    // A request deletes nothing by itself. It records the pending deletion and opens the dialog,
    // and the chat goes only when that request is confirmed.
    sidebar.requestDeletion(f.first.id);
    ASSERT_TRUE(sidebar.pendingDeletion());
    EXPECT_EQ(sidebar.pendingDeletion()->title, "First");
    EXPECT_FALSE(sidebar.pendingDeletion()->stopsActiveResponse);
    ASSERT_NE(sidebar.deletionDialog(), nullptr);
    EXPECT_EQ(sidebar.deletionDialog()->text(), "Delete this conversation?");
    // Return activates a message box's default button, so this holds only as long as the delete
    // button is not the default.
    QTest::keyClick(sidebar.deletionDialog(), Qt::Key_Return);
    QApplication::processEvents();
    EXPECT_FALSE(sidebar.pendingDeletion()) << "closing the dialog clears the request";
    EXPECT_EQ(f.model->conversations.get().size(), 2u) << "Return deleted nothing";

    sidebar.requestDeletion(f.second.id);
    QTest::keyClick(sidebar.deletionDialog(), Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_FALSE(sidebar.pendingDeletion());
    EXPECT_EQ(f.model->conversations.get().size(), 2u);

    sidebar.requestDeletion(f.second.id);
    EXPECT_EQ(sidebar.pendingDeletion()->title, "Second") << "a later request names its own chat";
    // Confirms directly, without the dialog's button, which the next test covers. The model is
    // settled before the list is read so that the deletion has finished.
    sidebar.confirmDeletion();
    f.harness.settle();
    EXPECT_FALSE(sidebar.pendingDeletion());
    ASSERT_EQ(f.model->conversations.get().size(), 1u);
    EXPECT_EQ(f.model->conversations.get()[0].id, f.first.id);
}

// The dialog's own button deletes, by mouse and by keyboard, and the chat stays gone when the
// conversations are read again at the next launch.
TEST(ShellWindowSidebar, TheDeleteButtonDeletesByMouseAndByKeyboardForGood) {
    ShellWindowFixture f;
    Conversation third = shellWindowChat("Third", f.harness.launchDate - std::chrono::hours(2));
    f.model->conversations.edit([&](auto& all) { all.push_back(third); });
    // Setting the list changes only the state in memory. An update that edits nothing sends each
    // chat through the normal saving path, so that the store has three chats on disk to delete
    // from.
    for (const Uuid& id : {f.first.id, f.second.id, third.id}) f.model->updateConversation(id, [](Conversation&) {});
    f.harness.settle();
    SidebarView sidebar(f.model, *f.services.chat);
    sidebar.show();
    // Keyboard focus belongs to the active window, and offscreen no window manager activates one,
    // so the test does it, here and again for the dialog.
    QApplication::setActiveWindow(&sidebar);

    // Looks up the dialog on every call instead of keeping a button pointer, because each deletion
    // request has its own dialog. It gives null if no button has that text.
    const auto deleteButton = [&sidebar]() -> QAbstractButton* {
        for (QAbstractButton* button : sidebar.deletionDialog()->buttons())
            if (button->text() == QStringLiteral("Delete conversation")) return button;
        return nullptr;
    };
    // Opens a second store on the same folder and reads the files afresh, so the result reflects
    // what is on disk and not what the running model remembers.
    const auto storedTitles = [&f] {
        ConversationStore store(f.harness.conversationsFolder(), systemFileAccess(), true);
        std::vector<std::string> titles;
        for (const Conversation& chat : store.loadAll().conversations) titles.push_back(chat.title);
        return titles;
    };

    sidebar.requestDeletion(f.first.id);
    ASSERT_NE(deleteButton(), nullptr);
    QTest::mouseClick(deleteButton(), Qt::LeftButton);
    QApplication::processEvents();
    f.harness.settle();
    EXPECT_FALSE(sidebar.pendingDeletion());
    EXPECT_EQ(f.model->conversation(f.first.id), std::nullopt) << "the click deleted the chat";

    sidebar.requestDeletion(third.id);
    QMessageBox* dialog = sidebar.deletionDialog();
    QApplication::setActiveWindow(dialog);
    QAbstractButton* button = deleteButton();
    ASSERT_NE(button, nullptr);
    // Tab is sent to whichever widget has focus at that moment, since the focus moves with each
    // press. The limit of four keeps the loop from running forever if the button cannot be
    // reached, and the assertion below then reports it.
    for (int tab = 0; tab < 4 && !button->hasFocus(); ++tab) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_TRUE(button->hasFocus()) << "Tab reaches the delete button";
    // Space presses the focused button, whereas Return may go to the dialog's default button.
    QTest::keyClick(button, Qt::Key_Space);
    QApplication::processEvents();
    f.harness.settle();
    EXPECT_EQ(f.model->conversation(third.id), std::nullopt) << "Space on the focused button deleted the chat";

    ASSERT_EQ(f.model->conversations.get().size(), 1u);
    EXPECT_EQ(sidebar.rows()->rows().size(), 1u);
    EXPECT_EQ(storedTitles(), std::vector<std::string>{"Second"}) << "the next launch reads only the kept chat";
}

TEST(ShellWindowSettings, ListsTheSectionsAndGoesBack) {
    ShellWindowFixture f;
    f.model->openConversation(f.first.id);
    // The section is chosen before the view exists, so this also checks that a new settings view
    // reads the current section and does not start from the first row.
    f.model->openSettings(AppModel::SettingsSection::about);
    SettingsView settings(f.services);
    // The downloads section has a page of its own but is not in this list, so it can be reached
    // only by setting the section in the model.
    EXPECT_EQ(settings.listedSections(), (std::vector<AppModel::SettingsSection>{
                                             AppModel::SettingsSection::general, AppModel::SettingsSection::storage,
                                             AppModel::SettingsSection::models, AppModel::SettingsSection::about}));
    EXPECT_EQ(settings.shownSection(), AppModel::SettingsSection::about);

    settings.sectionList()->setCurrentRow(1);
    EXPECT_EQ(f.model->settingsSection.get(), AppModel::SettingsSection::storage);
    EXPECT_EQ(settings.shownSection(), AppModel::SettingsSection::storage);

    // Going back leads to the conversation that was open before the settings, not to the chats
    // column.
    QTest::mouseClick(settings.backButton(), Qt::LeftButton);
    EXPECT_EQ(f.model->destination.get(), AppModel::Destination::conversation(f.first.id));
}

// A read-only configuration folder: the theme still changes for the launch, and the page says once,
// at its top, that settings are not saved, naming the file.
TEST(ShellWindowGeneral, ASettingsWriteFailureIsShownOnceNamingTheFile) {
    // The shared fixture is not used here because it builds its model in the constructor, and the
    // failing defaults have to be in the arguments before that.
    AppStateHarness harness;
    const std::string path = harness.dataRoot.path() + "/config/defaults.json";
    // The delay of an hour is far longer than the test, so a failure seen below comes from a save
    // attempted at once and not from the timer.
    harness.arguments.userDefaults = std::make_shared<FileUserDefaults>(FileUserDefaultsOptions{
        .path = path, .debounce = std::chrono::hours(1), .writer = [](const std::string& at, std::string_view) {
            // EROFS is the system's error for a read-only file system. Because the writer throws
            // on every call, no setting in this test ever reaches the disk.
            throw FileError::fromErrno("open", at, EROFS);
        }});
    ShellServices services;
    services.model = harness.make();
    services.chat = std::make_shared<AppChatModel>(services.model);
    GeneralSettingsView page(services, nullptr);
    EXPECT_EQ(page.findChild<QWidget*>("settings-notice"), nullptr);

    // The page can show other notes as well, for instance about models, so only those with this
    // title are counted.
    const auto settingsNotes = [&page] {
        std::vector<std::string> found;
        for (const auto& [title, message] : page.noteTexts())
            if (title == "Settings not saved") found.push_back(message);
        return found;
    };
    // Two different choices make the save fail twice, and the count must still be one: a repeated
    // failure must not add another note.
    for (const AppAppearance appearance : {AppAppearance::dark, AppAppearance::light}) {
        QTest::mouseClick(page.appearanceSegment(appearance), Qt::LeftButton);
        QApplication::processEvents();
        EXPECT_EQ(services.model->appearance(), appearance);
        const auto notes = settingsNotes();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_NE(notes.front().find("Settings could not be saved to " + path), std::string::npos) << notes.front();
        EXPECT_NE(page.findChild<QWidget*>("settings-notice"), nullptr);
    }
    // A different setting fails to save through the same file, and the single note still stands
    // for it.
    QTest::mouseClick(page.instrumentsSwitch(), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(settingsNotes().size(), 1u);
    // There is no fixture here to do this on destruction, so widgets waiting for deletion are
    // removed while the page and its model are still alive.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(ShellWindowGeneral, WithoutModelsOrUpdaterShowsTheFallbacks) {
    ShellWindowFixture f;
    f.model->conversationLoadFailures.set({{"A.json", "not JSON"}, {"B.json", "cut short"}});
    GeneralSettingsView page(f.services, nullptr);
    EXPECT_EQ(page.updateSection(), nullptr) << "no updater, no update section";
    // The menu and the picker are alternatives: with no usable model the page builds the disabled
    // menu and leaves the picker null.
    ASSERT_NE(page.modelMenu(), nullptr);
    EXPECT_EQ(page.modelPicker(), nullptr);
    EXPECT_EQ(page.modelMenu()->text(), "No verified models");
    EXPECT_FALSE(page.modelMenu()->isEnabled());
    EXPECT_EQ(page.budgetLink(), nullptr) << "the budget waits for a ready model";
    const auto notes = page.noteTexts();
    // The order matters as well as the count: the note about the model comes first, then one for
    // each file in the order the failures were set.
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].first, "Model unavailable");
    EXPECT_EQ(notes[1], (std::pair<std::string, std::string>{"A.json could not be read", "not JSON"}));
    EXPECT_EQ(notes[2], (std::pair<std::string, std::string>{"B.json could not be read", "cut short"}));

    QTest::mouseClick(page.appearanceSegment(AppAppearance::dark), Qt::LeftButton);
    EXPECT_EQ(f.model->appearance(), AppAppearance::dark);
    EXPECT_EQ(page.appearanceSegment(AppAppearance::dark)->parentWidget()->accessibleName(), QStringLiteral("Theme"));
    EXPECT_EQ(page.appearanceSegment(AppAppearance::dark)->text(), QStringLiteral("Dark"));

    // The switch's starting position is read and not assumed. If it was on, the click turns it off
    // and gives strip; if it was off, the click gives cockpit.
    const bool wasOn = page.instrumentsSwitch()->isChecked();
    QTest::mouseClick(page.instrumentsSwitch(), Qt::LeftButton);
    EXPECT_EQ(f.model->defaults().telemetryDensity, wasOn ? TelemetryDensity::strip : TelemetryDensity::cockpit);

    // The rebuild replaces the page's content, so the reveal button is fetched after it. The click
    // also shows that a rebuilt button is still connected.
    page.rebuild();
    QTest::mouseClick(page.revealButton(), Qt::LeftButton);
    // Comparing the whole list checks that the folder was revealed exactly once as well as which
    // folder it was.
    EXPECT_EQ(f.revealer->paths, std::vector<std::string>{f.model->conversationStore().directory()});
}

TEST(ShellWindowFrame, OpensAtTheDefaultSizeAndKeepsItsMinimum) {
    ShellWindowFixture f;
    int quits = 0;
    CorvaneWindow window(f.services, [&] { ++quits; });
    EXPECT_EQ(window.size(), QSize(1120, 720));
    EXPECT_EQ(window.minimumSize(), QSize(960, 560));
    ASSERT_NE(window.layout(), nullptr);
    window.commands()->quit()->trigger();
    EXPECT_EQ(quits, 1);
    // No model is ready in the harness, so there is no result to compare. The command only has to
    // return without bringing the test down.
    window.commands()->newChat()->trigger();
    SUCCEED();
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST(ShellWindowSidebar, FocusArrivingInTheListSelectsNothing) {
    ShellWindowFixture f;
    f.model->openSettings(AppModel::SettingsSection::about);
    // The destination is written directly, so the sidebar below is built for the chats and has no
    // row selected when the focus arrives.
    f.model->destination.set(AppModel::Destination::chats());
    SidebarView sidebar(f.model, *f.services.chat);
    sidebar.show();
    sidebar.activateWindow();
    // A Qt item view that receives focus without a current item makes one current by itself. The
    // sidebar must not read that as the user choosing a chat, or tabbing through the window would
    // open one.
    sidebar.list()->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    EXPECT_EQ(f.model->destination.get(), AppModel::Destination::chats()) << "focus is not a selection";
}

TEST(ShellWindowFrame, ShowingTheWindowKeepsTheSettingsDestination) {
    ShellWindowFixture f;
    CorvaneWindow window(f.services, [] {});
    // The settings are opened before the window is shown, so the focus and layout events of the
    // first showing are handled with that destination already set. None of them may move it.
    f.model->openSettings(AppModel::SettingsSection::general);
    window.show();
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
    EXPECT_TRUE(f.model->destination.get().isSettings());
    ASSERT_NE(window.layout(), nullptr);
    EXPECT_NE(window.layout()->settings(), nullptr);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

TEST(ShellWindowSettings, EachSectionShowsItsPage) {
    ShellWindowFixture f;
    SettingsView settings(f.services);
    // Pairs each section with a test of the page's C++ type. The type check is a dynamic_cast
    // because these pages share only QWidget as a base known here.
    const std::vector<std::pair<AppModel::SettingsSection, std::function<bool(QWidget*)>>> pages = {
        {AppModel::SettingsSection::general,
         [](QWidget* page) { return dynamic_cast<GeneralSettingsView*>(page) != nullptr; }},
        {AppModel::SettingsSection::storage,
         [](QWidget* page) { return dynamic_cast<StorageSettingsView*>(page) != nullptr; }},
        {AppModel::SettingsSection::models,
         [](QWidget* page) { return dynamic_cast<ModelCatalogView*>(page) != nullptr; }},
        {AppModel::SettingsSection::downloads,
         [](QWidget* page) { return dynamic_cast<DownloadsView*>(page) != nullptr; }},
        {AppModel::SettingsSection::about, [](QWidget* page) { return dynamic_cast<AboutView*>(page) != nullptr; }},
    };
    for (const auto& [section, isItsPage] : pages) {
        // The section is set in the model and the view follows within the call, so page() already
        // gives the new page on the next lines.
        f.model->settingsSection.set(section);
        EXPECT_EQ(settings.shownSection(), section);
        EXPECT_TRUE(isItsPage(settings.page())) << AppModel::rawValue(section);
    }
}

}  // namespace
}  // namespace corvane

#include "ui/budget/MemoryDialView.hpp"
#include "ui/cards/NamedErrorCard.hpp"
#include "ui/chat/RenameConversationSheet.hpp"
#include "ui/navigation/NavigationStack.hpp"
#include "ui/shell/ColumnHeaders.hpp"
#include "ui/shell/DefaultBudgetPage.hpp"
#include "ui/shell/GettingReadyContent.hpp"
#include "ui/shell/InspectorResizeHandle.hpp"
#include "ui/shell/SettingsSidebarRow.hpp"

namespace corvane {
namespace {

// The inspector at each window width once a width has been chosen: the chosen width is kept and
// shown as far as the window allows.
struct ShellChosenWidthCase {
    const char* name;
    int windowWidth;
    double chosen;
    // Equal to the displayed width in every row of the table, because a choice is limited to the
    // current window as it is stored. The two differ only when the window changes afterwards.
    double stored;
    double displayed;
};

void PrintTo(const ShellChosenWidthCase& c, std::ostream* out) { *out << c.name; }

class ShellChosenInspectorWidths : public ::testing::TestWithParam<ShellChosenWidthCase> {};

TEST_P(ShellChosenInspectorWidths, ShowTheChosenWidthAsFarAsTheWindowAllows) {
    ShellWindowFixture f;
    MacRootView root(f.services);
    f.model->openConversation(f.first.id);
    f.model->setConversationPanel(AppModel::ConversationPanel::instruments);
    root.resize(GetParam().windowWidth, 700);
    root.show();
    shellWindowSettle(root);
    // The width is chosen after the window has its size, since the limit applied to the choice is
    // the one of the window at that moment.
    root.setInspectorWidth(GetParam().chosen);
    shellWindowSettle(root);
    EXPECT_EQ(root.inspectorWidth(), GetParam().stored);
    EXPECT_EQ(root.displayedInspectorWidth(), GetParam().displayed);
    ASSERT_NE(root.inspector(), nullptr);
    EXPECT_EQ(root.inspector()->parentWidget()->width(), static_cast<int>(GetParam().displayed));
    ASSERT_NE(root.resizeHandle(), nullptr);
    // The header is 52 high and its divider 1, so the handle begins at 53 and does not cover the
    // buttons in the header.
    EXPECT_EQ(root.resizeHandle()->y(), 53) << "the handle starts under the inspector's header and divider";
    EXPECT_EQ(root.resizeHandle()->width(), 10);
}

// 1161 is the narrowest window that allows the full 520, as 1161 less 641 is 520. The last row
// comes from the other side: a choice of 100 is raised to the minimum of 300.
INSTANTIATE_TEST_SUITE_P(Table, ShellChosenInspectorWidths,
                         ::testing::Values(ShellChosenWidthCase{"WideWindowAllows520", 1161, 900, 520, 520},
                                           ShellChosenWidthCase{"DefaultWindowStopsAt479", 1120, 900, 479, 479},
                                           ShellChosenWidthCase{"MinimumWindowStopsAt319", 960, 900, 319, 319},
                                           ShellChosenWidthCase{"NarrowChoiceStopsAt300", 1161, 100, 300, 300}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ShellWindowInspector, HeaderHasNoTitleAndTheHideButtonSixteenFromTheEdge) {
    ShellWindowFixture f;
    f.model->openConversation(f.first.id);
    f.model->setConversationPanel(AppModel::ConversationPanel::chatSettings);
    ConversationInspector inspector(f.model, *f.services.chat, nullptr, f.first.id);
    inspector.resize(360, 600);
    inspector.show();
    shellWindowSettle(inspector);
    // The button is nested in the header, so its corner is mapped to the inspector. Adding its
    // width gives the edge itself, so no 1 is taken off as it would be with right().
    const QPoint hide = inspector.hideButton()->mapTo(&inspector, QPoint(0, 0));
    EXPECT_EQ(hide.x() + inspector.hideButton()->width(), 360 - 16);
    EXPECT_EQ(inspector.hideButton()->toolTip(), QStringLiteral("Hide chat controls and instruments (Ctrl+Alt+I)"));
    auto* title = inspector.findChild<CVElidedText*>(QStringLiteral("column-header-title"));
    ASSERT_NE(title, nullptr);
    // The header still contains its title widget, only with no text, so a lookup by name succeeds
    // and the emptiness is what has to be checked.
    EXPECT_TRUE(title->text().isEmpty());
    EXPECT_EQ(inspector.segment(AppModel::ConversationPanel::chatSettings)->mapTo(&inspector, QPoint(0, 0)).y(), 53 + 8)
        << "the picker row starts under the 52-point header and its divider, padded 8";
}

TEST(ShellWindowSidebar, NewChatWithoutAReadyModelCreatesNothing) {
    ShellWindowFixture f;
    f.model->destination.set(AppModel::Destination::chats());
    SidebarView sidebar(f.model, *f.services.chat);
    // States the condition the test depends on: if the harness ever had a ready model, a chat
    // would rightly be made and the checks below would mean nothing.
    ASSERT_NE(f.model->defaultModelForNewChat().kind, NewChatReadiness::Kind::ready);
    // Called directly because the button is disabled in this state, while the function can also be
    // reached in other ways, such as the menu command.
    sidebar.newChat();
    f.harness.settle();
    EXPECT_EQ(f.model->conversations.get().size(), 2u) << "the defaults' model cannot run: no chat is made";
    EXPECT_EQ(f.model->destination.get(), AppModel::Destination::chats());
}

TEST(ShellWindowSidebar, RenameClosedWithCancelLeavesTheTitle) {
    ShellWindowFixture f;
    SidebarView sidebar(f.model, *f.services.chat);
    sidebar.show();
    sidebar.requestRename(f.first.id);
    EXPECT_EQ(sidebar.renaming(), f.first.id);
    ASSERT_NE(sidebar.renameSheet(), nullptr);
    // For a Qt dialog, reject() is what its Cancel does, so the sheet closes without accepting the
    // name.
    sidebar.renameSheet()->reject();
    QApplication::processEvents();
    EXPECT_EQ(sidebar.renaming(), std::nullopt) << "closing the sheet clears the rename";
    EXPECT_EQ(f.model->conversation(f.first.id)->title, "First");
}

TEST(ShellWindowChats, OpenStorageLeadsToTheStorageSection) {
    ShellWindowFixture f(false);
    MacRootView root(f.services);
    root.resize(1120, 720);
    root.show();
    shellWindowSettle(root);
    ASSERT_NE(root.chatsColumn(), nullptr);
    // The shell's widgets carry no meta-object of their own: find the content by its C++ type.
    GettingReadyContent* content = nullptr;
    // Asking findChildren for GettingReadyContent would match by meta-object and could return
    // other widgets, so every widget is listed and the cast picks the right one.
    for (QWidget* child : root.chatsColumn()->findChildren<QWidget*>())
        if (auto* found = dynamic_cast<GettingReadyContent*>(child)) content = found;
    ASSERT_NE(content, nullptr);
    ASSERT_NE(content->actionButton(), nullptr) << "no folder yet: the next step is to choose one";
    EXPECT_EQ(content->actionButton()->text(), QStringLiteral("Open Storage"));
    EXPECT_EQ(content->detail()->width(), GettingReadyContent::detailWidth) << "the detail wraps at 440";
    // The click leaves the chats column for the settings, so content is not used after this point.
    QTest::mouseClick(content->actionButton(), Qt::LeftButton);
    EXPECT_TRUE(f.model->destination.get().isSettings());
    EXPECT_EQ(f.model->settingsSection.get(), AppModel::SettingsSection::storage);
    EXPECT_NE(root.settings(), nullptr);
}

TEST(ShellWindowSettings, DefaultBudgetPageGoesBackByTheHeaderAndASectionChangeDropsIt) {
    ShellWindowFixture f;
    f.model->openSettings(AppModel::SettingsSection::general);
    SettingsView settings(f.services);
    settings.resize(1120, 720);
    settings.show();
    // At the root the header is present but has no back button, because the section list beside it
    // already leads elsewhere.
    EXPECT_EQ(settings.header()->backButton(), nullptr) << "no back at the section's root";
    EXPECT_TRUE(settings.header()->isVisibleTo(&settings));

    settings.showDefaultBudgetPage(ModelID::kimiK3);
    ASSERT_EQ(settings.stack()->path().size(), 1u);
    auto* budget = dynamic_cast<DefaultBudgetPage*>(settings.stack()->currentPage());
    ASSERT_NE(budget, nullptr);
    // isVisibleTo() asks whether the header would be seen if the settings view were, so it reports
    // a header hidden on purpose and not one hidden only through its parent.
    EXPECT_FALSE(settings.header()->isVisibleTo(&settings)) << "the page's own header takes the section's place";
    ASSERT_NE(budget->header()->backButton(), nullptr);
    EXPECT_TRUE(budget->header()->backButton()->isVisibleTo(&settings));
    // The page's own back button removes it from the stack, and the section's header returns with
    // the empty path.
    QTest::mouseClick(budget->header()->backButton(), Qt::LeftButton);
    EXPECT_TRUE(settings.stack()->path().empty());
    EXPECT_TRUE(settings.header()->isVisibleTo(&settings));

    settings.showDefaultBudgetPage(ModelID::kimiK3);
    // The detour through storage is what drops the pushed page. Both changes happen without an
    // event loop between them, so the view has to react to each one and not just compare the
    // section before and after.
    f.model->settingsSection.set(AppModel::SettingsSection::storage);
    f.model->settingsSection.set(AppModel::SettingsSection::general);
    EXPECT_TRUE(settings.stack()->path().empty()) << "General again shows its page at the root";
    EXPECT_NE(dynamic_cast<GeneralSettingsView*>(settings.page()), nullptr);
}

// Chats that failed to load are said under the chat list, with a way to the page that lists them.
TEST(ShellWindowSidebar, ChatsThatDidNotOpenAreSaidUnderTheListWithAWayToSettings) {
    ShellWindowFixture f;
    SidebarView sidebar(f.model, *f.services.chat);
    sidebar.show();
    EXPECT_FALSE(sidebar.unopenedChats()->isVisible()) << "every chat loaded";

    // Setting the failures is enough to show the line under the list, without a settle in between.
    f.model->conversationLoadFailures.set({{"A.json", "not JSON"}, {"B.json", "cut short"}});
    EXPECT_TRUE(sidebar.unopenedChats()->isVisible());
    EXPECT_EQ(sidebar.unopenedChatsLabel()->text(), QStringLiteral("2 chat files could not be opened."));
    // The singular has a wording of its own and is checked through the static function, with no
    // need for a second set of failures.
    EXPECT_EQ(SidebarView::unopenedChatsText(1), "One chat file could not be opened.");
    // The line has only just become visible and may not have its final place yet. The outer layout
    // runs first because the inner one divides the space it is given, and the click below is aimed
    // at the centre of the link.
    sidebar.layout()->activate();
    sidebar.unopenedChats()->layout()->activate();
    QTest::mouseClick(sidebar.unopenedChatsLink(), Qt::LeftButton);
    EXPECT_TRUE(f.model->destination.get().isSettings());
    EXPECT_EQ(f.model->settingsSection.get(), AppModel::SettingsSection::general);

    f.model->conversationLoadFailures.set({});
    EXPECT_FALSE(sidebar.unopenedChats()->isVisible());
}

// A default the model cannot run with is refused on the page where it was entered, with a card
// naming the rule; an accepted one takes the card away.
TEST(ShellWindowSettings, DefaultBudgetPageShowsARefusedEntry) {
    ShellWindowFixture f;
    f.model->openSettings(AppModel::SettingsSection::general);
    SettingsView settings(f.services);
    settings.resize(1120, 720);
    settings.show();
    settings.showDefaultBudgetPage(ModelID::kimiK3);
    auto* budget = dynamic_cast<DefaultBudgetPage*>(settings.stack()->currentPage());
    ASSERT_NE(budget, nullptr);
    EXPECT_EQ(budget->entryRefusalCard(), nullptr);
    const auto plan = f.model->makeBudgetPlan(ModelID::kimiK3);
    ASSERT_TRUE(plan);
    // The map has an entry only for models with a stored default, and at() throws on a missing
    // key. Zero stands for no entry, both here and in the second reading.
    const std::uint64_t before =
        f.model->defaults().budgetBytes.count("kimi-k3") ? f.model->defaults().budgetBytes.at("kimi-k3") : 0;

    // A budget of one byte is below what any plan for the model needs, so it is refused. The open
    // page learns of this through the model, as the entry was not made in its own controls.
    f.model->setDefaultBudget(1, ModelID::kimiK3);
    ASSERT_NE(budget->entryRefusalCard(), nullptr);
    EXPECT_TRUE(budget->entryRefusalCard()->isVisibleTo(budget));
    const std::uint64_t after =
        f.model->defaults().budgetBytes.count("kimi-k3") ? f.model->defaults().budgetBytes.at("kimi-k3") : 0;
    EXPECT_EQ(after, before) << "nothing stored";

    // The plan's minimum itself is accepted, so the lower limit is inclusive.
    f.model->setDefaultBudget(plan->profile.planMinimumBytes(), ModelID::kimiK3);
    EXPECT_EQ(budget->entryRefusalCard(), nullptr);
}

TEST(ShellWindowSettings, SelectedRowIsSemiboldWithItsSymbolInInk) {
    EXPECT_EQ(settingsSidebarRowLook(true), (SettingsSidebarRowLook{CVColor::ink, QFont::DemiBold}));
    EXPECT_EQ(settingsSidebarRowLook(false), (SettingsSidebarRowLook{CVColor::inkSecondary, QFont::Normal}));

    ShellWindowFixture f;
    f.model->openSettings(AppModel::SettingsSection::storage);
    SettingsView settings(f.services);
    for (int row = 0; row < settings.sectionList()->count(); ++row) {
        // Row 1 is storage, the second of the listed sections. Looping over the whole list also
        // checks that no other row keeps the selected look.
        const bool selected = row == 1;
        EXPECT_EQ(settings.sectionList()->item(row)->font().weight(), selected ? QFont::DemiBold : QFont::Normal)
            << settings.sectionList()->item(row)->text().toStdString();
        EXPECT_EQ(settings.sectionList()->item(row)->isSelected(), selected);
    }
    EXPECT_EQ(settings.backButton()->accessibleName(), QStringLiteral("back to app"));
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Returns the first readiness content found under the column, or null if there is none. It is
// called again after each state change, because the column may have replaced the widget found
// before.
GettingReadyContent* shellWindowReadiness(QWidget* column) {
    for (QWidget* child : column->findChildren<QWidget*>())
        if (auto* found = dynamic_cast<GettingReadyContent*>(child)) return found;
    return nullptr;
}

// A scan of the folders is announced by the installed copies alone (the central state does not
// change): the chats column follows it and shows the spinner, and goes back when the scan ends.
TEST(ShellWindowChats, NextStepFollowsAScanOfTheFolders) {
    ShellWindowFixture f(false);
    MacRootView root(f.services);
    root.resize(1120, 720);
    root.show();
    shellWindowSettle(root);
    ASSERT_NE(f.model->installed(), nullptr);
    // The count is compared right after the scan starts, to prove that the central state stayed
    // silent. Otherwise the column could be following that state and the test would pass for the
    // wrong reason.
    const auto before = f.model->observation().notificationCount();
    f.model->installed()->setIsScanning(true);
    ASSERT_EQ(f.model->observation().notificationCount(), before) << "only the installed copies announced it";
    // Settling removes the content that was replaced, so the search below cannot come across the
    // old one with its button.
    shellWindowSettle(root);
    ASSERT_NE(root.chatsColumn(), nullptr);
    GettingReadyContent* scanning = shellWindowReadiness(root.chatsColumn());
    ASSERT_NE(scanning, nullptr);
    // While the scan runs there is no next step to offer, so the button is absent and the spinner
    // takes over.
    EXPECT_EQ(scanning->actionButton(), nullptr);
    auto* spinner = scanning->findChild<QWidget*>(QStringLiteral("getting-ready-progress"));
    ASSERT_NE(spinner, nullptr);
    EXPECT_EQ(spinner->accessibleName(), QStringLiteral("Scanning your folders"));

    f.model->installed()->setIsScanning(false);
    shellWindowSettle(root);
    GettingReadyContent* after = shellWindowReadiness(root.chatsColumn());
    ASSERT_NE(after, nullptr);
    ASSERT_NE(after->actionButton(), nullptr);
    EXPECT_EQ(after->actionButton()->text(), QStringLiteral("Open Storage"));
}

// A pointer click goes to the widget under it (a button's click() alone would not show a parent
// that passes the pointer on): the sidebar's controls and the settings' own sidebar answer it.
void shellPointerClick(QWidget& root, QWidget& target, QPoint inTarget) {
    // The click is sent to the window and not to the widget, so Qt decides from the position which
    // widget receives it. The window handle exists only once the root has been shown.
    QTest::mouseClick(root.windowHandle(), Qt::LeftButton, {}, target.mapTo(&root, inTarget));
    shellWindowSettle(root);
}

TEST(ShellWindowSidebar, PointerClicksReachTheSidebarAndTheSettingsSidebar) {
    ShellWindowFixture f;
    MacRootView root(f.services);
    root.resize(1120, 720);
    root.show();
    // Waits until the window is really on screen, because the clicks go through the window itself.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
    shellWindowSettle(root);

    for (const char* spot : {"text", "gear", "trailing padding"}) {
        SCOPED_TRACE(spot);
        // Each pass ends with the settings open, and the sidebar does not exist while they are.
        // Closing them brings it back, and the button is then fetched anew.
        f.model->closeSettings();
        shellWindowSettle(root);
        ASSERT_NE(root.sidebar(), nullptr);
        QAbstractButton* button = root.sidebar()->settingsButton();
        auto* text = button->findChild<CVText*>();
        ASSERT_NE(text, nullptr);
        // The three points lie on the text, 20 from the leading edge for the gear, and 6 from the
        // trailing edge where the row has only padding. A child that kept the pointer to itself
        // would make one of them fail.
        const QPoint inButton = std::string_view(spot) == "text"   ? text->geometry().center()
                                : std::string_view(spot) == "gear" ? QPoint(20, button->height() / 2)
                                                                   : QPoint(button->width() - 6, button->height() / 2);
        shellPointerClick(root, *button, inButton);
        ASSERT_NE(root.settings(), nullptr) << "a click on the settings row's " << spot << " opens the settings";
    }

    // The last pass of the loop left the settings open, which is what makes their back button
    // available here.
    shellPointerClick(root, *root.settings()->backButton(), root.settings()->backButton()->rect().center());
    ASSERT_EQ(root.settings(), nullptr) << "a click on Back to app";

    ASSERT_NE(root.sidebar(), nullptr);
    QListView* chats = root.sidebar()->findChild<QListView*>();
    ASSERT_NE(chats, nullptr);
    ASSERT_GE(chats->model()->rowCount(), 2);
    // A list view may put off its layout, so it is forced before a row's rectangle is read. That
    // rectangle is in the viewport's coordinates, which is why the viewport is the target of the
    // click.
    chats->doItemsLayout();
    shellPointerClick(root, *chats->viewport(), chats->visualRect(chats->model()->index(1, 0)).center());
    EXPECT_EQ(f.model->destination.get().conversationID(), std::optional(f.second.id)) << "a click on a chat row";
}

}  // namespace
}  // namespace corvane
