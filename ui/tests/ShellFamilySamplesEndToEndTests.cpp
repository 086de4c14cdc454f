// Every family's generated chat checkpoint as a sample model in the window, through the
// application's entry, offscreen over a private XDG tree: the folder prepared by the sample tool's
// writer is registered, scanned and verified, the model picker offers the family, a prompt typed in
// the composer streams a reply through the family's decode runner and the reply is stored.
#include <gtest/gtest.h>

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
#include "ui/testing/FamilySampleCheckpoints.hpp"
#include "ui/testing/WindowHome.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The families other than K3, whose window over its own sample the other window tests drive.
std::vector<windowtest::FamilyCheckpoint> generatedFamilies() {
    const auto& all = windowtest::familyCheckpoints();
    return {all.begin() + 1, all.end()};
}

// A private home with the XDG folders and a writable copy of the family's checkpoint prepared as a
// sample model.
struct FamilySampleHome : windowtest::WindowTestHome {
    explicit FamilySampleHome(const fs::path& generated) : WindowTestHome("corvane-ui-family-sample-") {
        windowtest::copyFamilySample(generated, sample);
    }
};

using QuitAfter = windowtest::WindowTestQuitAfter;

fs::path familyScreenshotFolder() {
    const fs::path folder = fs::current_path() / "test-screenshots" / "ShellFamilySamplesEndToEnd";
    fs::create_directories(folder);
    return folder;
}

std::string screenshotName(const std::string& family) {
    std::string name;
    for (const char c : family) name += std::isalnum(static_cast<unsigned char>(c)) ? char(std::tolower(c)) : '-';
    return name;
}

TEST(ShellFamilySamplesEndToEnd, EachFamilysSampleIsListedPickedAndStreamsASavedTurn) {
    for (const windowtest::FamilyCheckpoint& family : generatedFamilies()) {
        SCOPED_TRACE(family.name);
        FamilySampleHome home(family.generated());
        std::optional<Uuid> chatID;
        std::size_t streamedTexts = 0;
        const int status = home.run({"-CorvaneSampleModel", home.sample.string()}, [&](CorvaneWindow& window) {
            const QuitAfter quit;
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
            const auto& state = window.services().model;
            EXPECT_TRUE(state->installed()->report().hasArtifactsFor(family.model)) << "the scan lists the copy";
            bool offered = false;
            for (const auto& choice : window.services().chat->modelPickerChoices())
                offered = offered || choice.modelID == family.model;
            EXPECT_TRUE(offered) << "the model picker offers the family";

            ConversationView* chat = windowtest::openChat(window);
            ASSERT_NE(chat, nullptr);
            chatID = chat->conversationID();
            window.services().chat->setModel(family.model, *chatID);
            QApplication::processEvents();
            ASSERT_EQ(state->conversation(*chatID)->settings.model, family.model);

            auto* field = chat->findChild<QPlainTextEdit*>(QStringLiteral("composer-field"));
            ASSERT_NE(field, nullptr);
            window.activateWindow();
            field->setFocus();
            QTest::keyClicks(field, QStringLiteral("the cat sat"));
            QTest::keyClick(field, Qt::Key_Return, Qt::ControlModifier);
            std::set<std::string> texts;
            const auto running = [&] {
                PendingTurnView* pending = chat->transcript()->pendingTurn();
                if (!pending) return false;
                if (const std::string text = pending->streamingText()->source(); !text.empty()) texts.insert(text);
                return true;
            };
            ASSERT_TRUE(QTest::qWaitFor(running, 60000))
                << "the turn started; preparation error: " << state->runPreparationError(*chatID).value_or("none");
            ASSERT_TRUE(QTest::qWaitFor([&] { return !running(); }, 300000)) << "the turn ended";
            QTest::qWait(50);
            streamedTexts = texts.size();
            EXPECT_TRUE(window.grab().save(QString::fromStdString(
                (familyScreenshotFolder() / (screenshotName(family.name) + "-turn.png")).string())));
        });
        ASSERT_EQ(status, 0);
        ASSERT_TRUE(chatID);
        EXPECT_GE(streamedTexts, 1u) << "the reply streamed";
        const fs::path document = home.base / "data" / "oxel.tavernicolan.corvane" / "Conversations" /
                                  ConversationStore::documentName(*chatID);
        std::ifstream in(document, std::ios::binary);
        ASSERT_TRUE(in) << document;
        const Conversation stored = conversationFromDocumentText(std::string((std::istreambuf_iterator<char>(in)), {}));
        ASSERT_EQ(stored.messages.size(), 2u);
        const Message& reply = stored.messages.back();
        EXPECT_EQ(reply.role, Message::Role::assistant);
        EXPECT_FALSE(reply.namedError) << reply.namedError.value_or("");
        EXPECT_FALSE(reply.tokenIDs.empty());
        EXPECT_EQ(stored.settings.model, family.model);
    }
}

// A folder added in Storage that lists no model is named with the reason beside it: a generated
// checkpoint without its sample record names its family and the tool that prepares it, and an
// empty folder names the files the scan looks for.
TEST(ShellFamilySamplesEndToEnd, StorageSaysWhyAnAddedFolderListsNoModel) {
    FamilySampleHome home(windowtest::generatedV4Checkpoint());
    const fs::path unprepared = home.base / "unprepared";
    fs::create_directories(unprepared);
    std::ofstream(unprepared / "config.json") << R"({"model_type": "qwen4_moe"})";
    const fs::path empty = home.base / "empty";
    fs::create_directories(empty);
    std::vector<std::string> notes;
    const int status = home.run({"-CorvaneSampleModel", home.sample.string()}, [&](CorvaneWindow& window) {
        const QuitAfter quit;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const auto& state = window.services().model;
        for (const fs::path& folder : {unprepared, empty}) {
            const std::int64_t scans = state->installed()->scanCount();
            state->installed()->addLocation(folder.string());
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return state->installed()->scanCount() > scans && !state->installed()->isScanning(); }, 30000));
        }
        state->openSettings(AppModel::SettingsSection::storage);
        QTest::qWait(100);
        for (QLabel* label : window.findChildren<QLabel*>(QStringLiteral("storage-folder-models-note"))) {
            if (label->isVisibleTo(&window)) notes.push_back(label->text().toStdString());
        }
        EXPECT_TRUE(
            window.grab().save(QString::fromStdString((familyScreenshotFolder() / "storage-notes.png").string())));
    });
    ASSERT_EQ(status, 0);
    const auto said = [&](const std::string& words) {
        return std::any_of(notes.begin(), notes.end(),
                           [&](const std::string& note) { return note.find(words) != std::string::npos; });
    };
    EXPECT_TRUE(said(unprepared.string() +
                     " holds a generated Qwen4 checkpoint without its sample record "
                     "(sample-model.json): prepare it with sample-model " +
                     unprepared.string()));
    EXPECT_TRUE(said("No model found: Corvane looks for a model's index.json, or a container's manifest.json"));
    EXPECT_EQ(notes.size(), 2u) << "the sample's own folder, which lists its copy, has no note";
}

}  // namespace
}  // namespace corvane
