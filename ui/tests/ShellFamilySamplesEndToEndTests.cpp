// Every family's generated chat checkpoint as a sample model in the window, through the
// application's entry, offscreen over a private XDG tree: the folder prepared by the sample tool's
// writer is registered, scanned and verified, the model picker offers the family, a prompt typed in
// the composer streams a reply through the family's decode runner and the reply is stored.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/samples/FamilySampleFolder.hpp"
#include "conversations/documents/ConversationJSON.hpp"
#include "conversations/store/ConversationStore.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "ui/chat/ChatTranscript.hpp"
#include "ui/chat/ConversationView.hpp"
#include "ui/chat/MessageBlockView.hpp"
#include "ui/chat/PendingTurnView.hpp"
#include "ui/chat/StreamingText.hpp"
#include "ui/shell/CorvaneCommands.hpp"
#include "ui/shell/CorvaneMain.hpp"
#include "ui/shell/CorvaneWindow.hpp"
#include "ui/shell/MacRootView.hpp"
#include "ui/storage/FolderChooser.hpp"
#include "ui/testing/FamilySampleCheckpoints.hpp"
#include "ui/testing/WindowHome.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The families other than K3, whose window over its own sample the other window tests drive.
std::vector<windowtest::FamilyCheckpoint> generatedFamilies() {
    const auto& all = windowtest::familyCheckpoints();
    // The first entry is dropped by position, so K3 has to stay first in familyCheckpoints() and
    // the list must hold at least that entry.
    return {all.begin() + 1, all.end()};
}

// A private home with the XDG folders and a writable copy of the family's checkpoint prepared as a
// sample model.
struct FamilySampleHome : windowtest::WindowTestHome {
    // The base constructor has finished when this body runs, so sample, an inherited path, is
    // already set and can serve as the destination of the copy.
    explicit FamilySampleHome(const fs::path& generated) : WindowTestHome("corvane-ui-family-sample-") {
        windowtest::copyFamilySample(generated, sample);
    }
};

using QuitAfter = windowtest::WindowTestQuitAfter;

// Pictures go under the working directory of the test process, not under the private home.
// create_directories accepts a folder that already exists, so this can be called before every
// save.
fs::path familyScreenshotFolder() {
    const fs::path folder = fs::current_path() / "test-screenshots" / "ShellFamilySamplesEndToEnd";
    fs::create_directories(folder);
    return folder;
}

// Turns a family name into a file name one character for one: letters and digits are lowered, the
// rest becomes a hyphen, so "Ab 4.1" gives "ab-4-1". Names that differ only in case or punctuation
// would share one picture.
std::string screenshotName(const std::string& family) {
    std::string name;
    // isalnum is undefined for negative values, which a plain char can hold, hence the cast.
    for (const char c : family) name += std::isalnum(static_cast<unsigned char>(c)) ? char(std::tolower(c)) : '-';
    return name;
}

TEST(ShellFamilySamplesEndToEnd, EachFamilysSampleIsListedPickedAndStreamsASavedTurn) {
    // Each family gets its own home and its own run of the application, so no stored chat or
    // setting passes from one family to the next.
    for (const windowtest::FamilyCheckpoint& family : generatedFamilies()) {
        SCOPED_TRACE(family.name);
        FamilySampleHome home(family.generated());
        // These two outlive the callback on purpose. A failed ASSERT inside the lambda returns
        // from the lambda only, so the checks after the run read them to learn how far the
        // callback came.
        std::optional<Uuid> chatID;
        std::size_t streamedTexts = 0;
        const int status = home.run({"-CorvaneSampleModel", home.sample.string()}, [&](CorvaneWindow& window) {
            // A named local, so its destructor runs on every way out of the callback, including
            // the early return of a failed ASSERT. As an unnamed temporary it would be destroyed
            // at once.
            const QuitAfter quit;
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
            const auto& state = window.services().model;
            EXPECT_TRUE(state->installed()->report().hasArtifactsFor(family.model)) << "the scan lists the copy";
            bool offered = false;
            // A choice that carries no modelID compares unequal here, so it needs no check of its
            // own. Only the presence of the family is tested, not whether it can run now.
            for (const auto& choice : window.services().chat->modelPickerChoices())
                offered = offered || choice.modelID == family.model;
            EXPECT_TRUE(offered) << "the model picker offers the family";

            ConversationView* chat = windowtest::openChat(window);
            ASSERT_NE(chat, nullptr);
            // Kept for the part after the run, which builds the name of the stored document from
            // it.
            chatID = chat->conversationID();
            window.services().chat->setModel(family.model, *chatID);
            // Lets events queued by the model change be handled before the conversation's settings
            // are read back.
            QApplication::processEvents();
            ASSERT_EQ(state->conversation(*chatID)->settings.model, family.model);

            auto* field = chat->findChild<QPlainTextEdit*>(QStringLiteral("composer-field"));
            ASSERT_NE(field, nullptr);
            // The window is activated and the field focused before any key is sent, because the
            // send shortcut, Ctrl+Return, is matched against the active window.
            window.activateWindow();
            field->setFocus();
            QTest::keyClicks(field, QStringLiteral("the cat sat"));
            QTest::keyClick(field, Qt::Key_Return, Qt::ControlModifier);
            std::set<std::string> texts;
            // Both a condition and a probe: every poll reports whether a turn is pending and, on
            // the way, records the text streamed so far. The set keeps distinct texts only, so
            // polls that see "", "a", "a" and "a b" leave two entries.
            const auto running = [&] {
                PendingTurnView* pending = chat->transcript()->pendingTurn();
                if (!pending) return false;
                if (const std::string text = pending->streamingText()->source(); !text.empty()) texts.insert(text);
                return true;
            };
            // The first wait ends at the first poll that finds a pending turn. Its failure message
            // includes the preparation error, since a turn that could not be prepared would
            // otherwise show up only as a timeout.
            ASSERT_TRUE(QTest::qWaitFor(running, 60000))
                << "the turn started; preparation error: " << state->runPreparationError(*chatID).value_or("none");
            // The same probe is polled again, negated, so texts go on being collected for the
            // whole length of the turn. Replacing it with a plain check for the pending view would
            // lose them.
            ASSERT_TRUE(QTest::qWaitFor([&] { return !running(); }, 300000)) << "the turn ended";
            // qWait keeps handling events for these 50 ms, so updates posted at the end of the
            // turn can reach the window before it is grabbed.
            QTest::qWait(50);
            streamedTexts = texts.size();
            EXPECT_TRUE(window.grab().save(QString::fromStdString(
                (familyScreenshotFolder() / (screenshotName(family.name) + "-turn.png")).string())));
        });
        ASSERT_EQ(status, 0);
        // Still unset if the callback gave up before a chat was open, which the exit status alone
        // would not show.
        ASSERT_TRUE(chatID);
        // One non-empty sighting is enough. The number of distinct texts depends on how the polls
        // fall against the decoding, so a higher bound would make the test depend on timing.
        EXPECT_GE(streamedTexts, 1u) << "the reply streamed";
        const fs::path document = home.base / "data" / "oxel.tavernicolan.corvane" / "Conversations" /
                                  ConversationStore::documentName(*chatID);
        // From here on the reply is judged by the document on disk, read after the application has
        // returned, so a reply that existed only in memory does not pass.
        std::ifstream in(document, std::ios::binary);
        ASSERT_TRUE(in) << document;
        // The empty braces are the end-of-stream iterator, so the whole file is read into one
        // string before it is parsed.
        const Conversation stored = conversationFromDocumentText(std::string((std::istreambuf_iterator<char>(in)), {}));
        // One prompt and one reply, which makes back() the reply.
        ASSERT_EQ(stored.messages.size(), 2u);
        const Message& reply = stored.messages.back();
        EXPECT_EQ(reply.role, Message::Role::assistant);
        // A failed turn can leave a reply that carries an error, so the presence of a second
        // message is not enough. The error's text is printed when there is one.
        EXPECT_FALSE(reply.namedError) << reply.namedError.value_or("");
        EXPECT_FALSE(reply.tokenIDs.empty());
        EXPECT_EQ(stored.settings.model, family.model);
    }
}

// Visible label texts of the window.
std::vector<std::string> shownLabels(QWidget& window) {
    std::vector<std::string> texts;
    for (QLabel* label : window.findChildren<QLabel*>()) {
        // isVisibleTo asks whether the label would show along with the window, so labels on hidden
        // pages are left out although findChildren, which searches the whole tree, returns them.
        if (label->isVisibleTo(&window)) texts.push_back(label->text().toStdString());
    }
    return texts;
}

// Adds the folder as a user does: Storage, "Add a folder…", the folder chosen in the dialog.
void addFolderInStorage(CorvaneWindow& window, const fs::path& folder) {
    // A failed ASSERT in this helper returns to the caller without stopping it. The callers
    // therefore wait for the copy to be verified themselves, and that wait fails if the folder was
    // never added.
    window.services().model->openSettings(AppModel::SettingsSection::storage);
    QApplication::processEvents();
    QAbstractButton* add = nullptr;
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        // The button is found by its visible text, so the wording has to match exactly, including
        // the single ellipsis character. If several match, the last one is taken.
        if (button->isVisibleTo(&window) && button->text() == QStringLiteral("Add a folder\u2026")) add = button;
    }
    ASSERT_NE(add, nullptr) << "Storage offers to add a folder";
    // The wait for the dialog starts only after this click returns, so the button has to open the
    // dialog without blocking in a modal loop of its own.
    QTest::mouseClick(add, Qt::LeftButton);
    FolderChooserDialog* dialog = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Looked up afresh at every poll, since the dialog may not exist yet at the first.
            // Once the wait succeeds the pointer is known to be set.
            dialog = window.findChild<FolderChooserDialog*>();
            return dialog != nullptr && dialog->isVisible();
        },
        10000))
        << "the folder dialog opened";
    // The dialog first moves to the parent, then selects the folder inside it, so the folder
    // itself is what gets accepted and not something within it.
    dialog->setDirectory(QString::fromStdString(folder.parent_path().string()));
    dialog->selectFile(QString::fromStdString(folder.string()));
    // The call by name goes through the meta-object, which reaches the slot whatever its C++
    // access is.
    QMetaObject::invokeMethod(dialog, "accept");
    QApplication::processEvents();
}

// Sends a prompt in the open chat and waits for its reply; the reply's text.
std::string sendAndWaitForReply(CorvaneWindow& window, ConversationView& chat, const std::string& prompt) {
    auto* field = chat.findChild<QPlainTextEdit*>(QStringLiteral("composer-field"));
    EXPECT_NE(field, nullptr);
    // ASSERT macros need a function that returns void, and this one returns the text, so the
    // missing field is reported with EXPECT and left by hand.
    if (!field) return {};
    // The shortcut goes to the active window, which the closed folder dialog was.
    window.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    field->setFocus();
    QTest::keyClicks(field, QString::fromStdString(prompt));
    QTest::keyClick(field, Qt::Key_Return, Qt::ControlModifier);
    const auto& state = window.services().model;
    const auto running = [&] { return chat.transcript()->pendingTurn() != nullptr; };
    EXPECT_TRUE(QTest::qWaitFor(running, 60000)) << "the turn started; preparation error: "
                                                 << state->runPreparationError(chat.conversationID()).value_or("none");
    // Two conditions, because the pending view and the run are separate pieces of state: the
    // caller reads the run's snapshot next, and that must have stopped changing too.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !running() && !state->run().snapshot().state.isLive(); }, 300000))
        << "the turn ended";
    const std::optional<Conversation> stored = state->conversation(chat.conversationID());
    if (!stored || stored->messages.empty()) return {};
    // This is the last message whatever its role. After a turn that stored no reply it can be the
    // prompt itself, so the caller also checks the number of messages.
    return stored->messages.back().text;
}

// Several families at once, each added in Storage after a K3 launch: each copy is taken on, verified
// and listed in Models beside K3's, the picker offers it, and a turn on it runs on its own runtime
// with its instruments, the reply stored.
TEST(ShellFamilySamplesEndToEnd, CopiesAddedInStorageAreListedPickedAndChatBesideTheLaunchsSample) {
    FamilySampleHome home(windowtest::generatedK3Checkpoint());
    std::vector<std::pair<windowtest::FamilyCheckpoint, fs::path>> added;
    for (const windowtest::FamilyCheckpoint& family : generatedFamilies()) {
        // The copies lie beside the launch sample inside the same home, one folder per slug. Only
        // the launch sample is named in the arguments; the others become known through Storage
        // alone.
        const fs::path folder = home.base / ("added-" + family.slug);
        windowtest::copyFamilySample(family.generated(), folder);
        added.emplace_back(family, folder);
    }
    const int status = home.run({"-CorvaneSampleModel", home.sample.string()}, [&](CorvaneWindow& window) {
        const QuitAfter quit;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.resize(1120, 720);
        const auto& state = window.services().model;
        for (const auto& [family, folder] : added) {
            SCOPED_TRACE(family.name);
            addFolderInStorage(window, folder);
            // family is a structured binding, and the init-capture gives the lambda a real
            // reference to it, as C++17 does not allow a binding to be captured directly.
            const auto verified = [&, &family = family] {
                for (const DiscoveredArtifact& copy : state->installed()->report().artifactsFor(family.model)) {
                    // One fully verified copy is enough. A copy that is listed but still being
                    // verified keeps the wait going.
                    if (copy.verification == ArtifactVerification::fullyVerified) return true;
                }
                return false;
            };
            // The next folder is added only after this one is verified, so a failure here belongs
            // to the family named in the trace.
            ASSERT_TRUE(QTest::qWaitFor(verified, 120000))
                << "the copy is listed and verified; Storage says: "
                << state->installed()->unrecognizedLocationReasons().size() << " reasons";
        }
        QTest::qWait(100);
        EXPECT_TRUE(state->installed()->unrecognizedLocationReasons().empty()) << "no added folder is left unnamed";
        EXPECT_TRUE(window.grab().save(
            QString::fromStdString((familyScreenshotFolder() / "storage-added-families.png").string())));

        state->openSettings(AppModel::SettingsSection::models);
        QTest::qWait(200);
        const std::vector<std::string> labels = shownLabels(window);
        EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](const std::string& text) {
            // Only the start of the label is compared, so what follows the count is free. The 4 is
            // K3 plus the three entries of generatedFamilies(); another family in the list changes
            // this number.
            return text.starts_with("4 local models");
        })) << "Models lists K3 and the three added copies";
        EXPECT_TRUE(window.grab().save(
            QString::fromStdString((familyScreenshotFolder() / "models-added-families.png").string())));

        std::set<ModelID> offered;
        for (const auto& choice : window.services().chat->modelPickerChoices()) {
            // Stricter than mere presence in the picker: a choice counts only if it has a model
            // and that model can run now.
            if (choice.modelID && choice.availability == ChatModel::RunAvailability::available)
                offered.insert(*choice.modelID);
        }
        for (const windowtest::FamilyCheckpoint& family : windowtest::familyCheckpoints())
            EXPECT_TRUE(offered.contains(family.model)) << "the picker offers " << family.name;

        state->closeSettings();
        QTest::qWait(200);
        // This goes over the full list, K3 included, so the launch sample takes its turn in the
        // same process as the added copies.
        for (const windowtest::FamilyCheckpoint& family : windowtest::familyCheckpoints()) {
            SCOPED_TRACE(family.name);
            // A new chat for each family keeps the later count of two messages valid; a reused
            // chat would hold four after its second turn.
            window.commands()->newChat()->trigger();
            QTest::qWait(100);
            ConversationView* chat = windowtest::openChat(window);
            ASSERT_NE(chat, nullptr);
            window.services().chat->setModel(family.model, chat->conversationID());
            QApplication::processEvents();
            // The process holds what the earlier turns left: a chat whose new-chat budget no longer
            // covers it states the budget the dial calls Balanced for it now, as a user would raise it.
            if (!state->canSendNow(chat->conversationID())) {
                state->chooseBudgetPreset(BudgetPlan::Preset::balanced, chat->conversationID());
                QApplication::processEvents();
            }
            const std::string reply = sendAndWaitForReply(window, *chat, "the cat sat");
            // Read only after the helper has seen the run end. The check for Finished matters
            // because a run that is no longer live may also have ended in another way.
            const RunSnapshot& run = state->run().snapshot();
            EXPECT_TRUE(run.state.is<RunSnapshot::State::Finished>());
            const std::optional<Conversation> stored = state->conversation(chat->conversationID());
            ASSERT_TRUE(stored);
            ASSERT_EQ(stored->messages.size(), 2u);
            const Message& answer = stored->messages.back();
            EXPECT_FALSE(answer.namedError) << answer.namedError.value_or("");
            EXPECT_FALSE(answer.tokenIDs.empty());
            EXPECT_EQ(stored->settings.model, family.model);
            EXPECT_FALSE(reply.empty());
            // The instruments are the run's own: every generated token counted, every layer done.
            EXPECT_EQ(run.tokens.size(), answer.tokenIDs.size());
            // Without this check an empty ladder would satisfy the next comparison as 0 == 0. With
            // 4 rows, say, all 4 must count as completed.
            EXPECT_FALSE(run.ladder.empty());
            EXPECT_EQ(completedLayerCount(run.ladder), static_cast<std::int64_t>(run.ladder.size()));
            EXPECT_FALSE(run.flow.empty()) << "the run sent its data-flow windows";
            state->setConversationPanel(AppModel::ConversationPanel::instruments);
            QTest::qWait(300);
            // The placeholder must be gone from every visible label: find returns npos only where
            // the words do not occur.
            for (const std::string& text : shownLabels(window))
                EXPECT_EQ(text.find("Waiting for the first half-second window"), std::string::npos) << text;
            EXPECT_TRUE(window.grab().save(
                QString::fromStdString((familyScreenshotFolder() / ("added-" + family.slug + "-turn.png")).string())));
            // Closes the panel again, so the next family's turn starts with the window as this one
            // found it.
            state->setConversationPanel(std::nullopt);
        }
    });
    ASSERT_EQ(status, 0);
}

// In a launch given no sample, a copy added in Storage is planned before its preparation has read
// its figures: a preset pressed at once states the figure its button shows, never 0, and each
// family's presets state a budget at least its Floor.
TEST(ShellFamilySamplesEndToEnd, APresetPressedAtOnceOnACopyAddedInAPlainLaunchStatesWhatItsButtonShows) {
    for (const windowtest::FamilyCheckpoint& family : generatedFamilies()) {
        SCOPED_TRACE(family.name);
        FamilySampleHome home(family.generated());
        // The argument list is empty: the copy lies ready in home.sample, but the application
        // learns of it only when it is added in Storage.
        const int status = home.run({}, [&](CorvaneWindow& window) {
            const QuitAfter quit;
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
            const auto& state = window.services().model;
            addFolderInStorage(window, home.sample);
            const auto verified = [&] {
                for (const DiscoveredArtifact& copy : state->installed()->report().artifactsFor(family.model)) {
                    if (copy.verification == ArtifactVerification::fullyVerified) return true;
                }
                return false;
            };
            ASSERT_TRUE(QTest::qWaitFor(verified, 120000)) << "the copy is listed and verified";
            state->closeSettings();
            std::optional<Uuid> started;
            // The predicate stores its result as it tests it. The wait stops at the first value,
            // so no further chat is started after one has succeeded.
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return (started = state->startNewChat(family.model)).has_value(); }, 60000))
                << "a new chat on the copy starts";
            const Uuid id = *started;
            // Generous has to come last: the checks after the loop expect it to be the preset in
            // force.
            for (const BudgetPlan::Preset preset :
                 {BudgetPlan::Preset::balanced, BudgetPlan::Preset::floor, BudgetPlan::Preset::generous}) {
                SCOPED_TRACE(std::string(rawValue(preset)));
                // Taken before the press, because it stands for what the button shows at that
                // moment; a plan read afterwards could already reflect the new choice.
                const std::optional<BudgetPlan> before = state->budgetPlan(*state->conversation(id));
                state->chooseBudgetPreset(preset, id);
                const std::uint64_t stated = state->conversation(id)->settings.memoryBudgetBytes;
                EXPECT_GT(stated, 0u) << "the preset states a budget";
                // The plan may be absent or hold 0 for this preset while the figures are unread.
                // Then only the check above applies, that the stated budget is not 0.
                if (before && before->budgetBytesFor(preset) > 0) {
                    EXPECT_EQ(stated, before->budgetBytesFor(preset)) << "the preset states what its button showed";
                }
            }
            // Once the composer holds a prompt the plan has its figures, and the chosen preset is followed.
            state->setDraft("the cat sat", id);
            QApplication::processEvents();
            const std::optional<BudgetPlan> priced = state->budgetPlan(*state->conversation(id));
            ASSERT_TRUE(priced);
            EXPECT_GT(priced->budgetBytesFor(BudgetPlan::Preset::generous), 0u);
            // The stored budget has to move with the plan. If Generous first stated 3 GB and the
            // priced plan gives 5 GB, the setting must now read 5 GB without another press.
            EXPECT_EQ(state->conversation(id)->settings.memoryBudgetBytes,
                      priced->budgetBytesFor(BudgetPlan::Preset::generous));
        });
        ASSERT_EQ(status, 0);
    }
}

// A folder added in Storage that lists no model is named with the reason beside it: a generated
// checkpoint without its sample record names its family and the tool that prepares it, and an
// empty folder names the files the scan looks for.
TEST(ShellFamilySamplesEndToEnd, StorageSaysWhyAnAddedFolderListsNoModel) {
    FamilySampleHome home(windowtest::generatedV4Checkpoint());
    const fs::path unprepared = home.base / "unprepared";
    fs::create_directories(unprepared);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the application scans it. The folder deliberately gets no sample-model.json.
    std::ofstream(unprepared / "config.json") << R"({"model_type": "qwen4_moe"})";
    const fs::path empty = home.base / "empty";
    fs::create_directories(empty);
    std::vector<std::string> notes;
    const int status = home.run({"-CorvaneSampleModel", home.sample.string()}, [&](CorvaneWindow& window) {
        const QuitAfter quit;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const auto& state = window.services().model;
        for (const fs::path& folder : {unprepared, empty}) {
            // The count is read before the folder is added, so the wait cannot be satisfied by an
            // earlier scan: it needs a higher count and no scan in progress.
            const std::int64_t scans = state->installed()->scanCount();
            state->installed()->addLocation(folder.string());
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return state->installed()->scanCount() > scans && !state->installed()->isScanning(); }, 30000));
        }
        state->openSettings(AppModel::SettingsSection::storage);
        QTest::qWait(100);
        for (QLabel* label : window.findChildren<QLabel*>(QStringLiteral("storage-folder-models-note"))) {
            // Copied out as text, since the labels belong to the window and the checks run after
            // the application has returned.
            if (label->isVisibleTo(&window)) notes.push_back(label->text().toStdString());
        }
        EXPECT_TRUE(
            window.grab().save(QString::fromStdString((familyScreenshotFolder() / "storage-notes.png").string())));
    });
    ASSERT_EQ(status, 0);
    // True if the words occur anywhere in one note, so a note may say more than the test asks for.
    const auto said = [&](const std::string& words) {
        return std::any_of(notes.begin(), notes.end(),
                           [&](const std::string& note) { return note.find(words) != std::string::npos; });
    };
    // The path is expected twice, once to name the folder and once as the argument of the command
    // the user is told to run.
    EXPECT_TRUE(said(unprepared.string() +
                     " holds a generated Qwen4 checkpoint without its sample record "
                     "(sample-model.json): prepare it with sample-model " +
                     unprepared.string()));
    EXPECT_TRUE(said("No model found: Corvane looks for a model's index.json, or a container's manifest.json"));
    // One note for the unprepared folder and one for the empty one.
    EXPECT_EQ(notes.size(), 2u) << "the sample's own folder, which lists its copy, has no note";
}

}  // namespace
}  // namespace corvane
