// The sample-model launch through the application's entry, offscreen over a private XDG tree: the
// folder is registered, scanned and fully verified before the window opens with the sample banner; a
// prompt typed in the composer streams a reply whose ids are the reference's greedy ids, the
// instruments show every layer and a decode rate, screenshots are kept, and nothing is written
// outside the tree. Folders that are not a ready sample model end the launch with status 1.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "app/sample/SampleModelFolder.hpp"
#include "app/sample/SampleModelMemory.hpp"
#include "app/sample/SampleModelRuntime.hpp"
#include "app/state/DataFolderLock.hpp"
#include "conversations/documents/ConversationJSON.hpp"
#include "conversations/store/ConversationStore.hpp"
#include "display-text/CVFormat.hpp"
#include "kimi-k3/generator/testing/CachedTinyK3.hpp"
#include "kimi-k3/runner/K3DecodeRunner.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "tokenizers/k3/K3ChatTemplate.hpp"
#include "tokenizers/k3/TikTokenVocabulary.hpp"
#include "tokenizers/testing/ByteLevelBpeGenerator.hpp"
#include "ui/budget/BudgetPresetsSection.hpp"
#include "ui/budget/MemoryDial.hpp"
#include "ui/budget/MemoryDialView.hpp"
#include "ui/budget/PlanFiguresPanel.hpp"
#include "ui/cards/NamedErrorCard.hpp"
#include "ui/cards/RefusalCard.hpp"
#include "ui/catalog/AppCatalogSource.hpp"
#include "ui/catalog/RemoteModelBrowserView.hpp"
#include "ui/chat/ChatButtons.hpp"
#include "ui/chat/ChatTexts.hpp"
#include "ui/chat/ChatTranscript.hpp"
#include "ui/chat/ComposerArea.hpp"
#include "ui/chat/ComposerBar.hpp"
#include "ui/chat/ConversationView.hpp"
#include "ui/chat/MessageBlockView.hpp"
#include "ui/chat/NoticeBanner.hpp"
#include "ui/chat/PendingTurnView.hpp"
#include "ui/chat/StreamingText.hpp"
#include "ui/instruments/LayerLadder.hpp"
#include "ui/instruments/RateReadouts.hpp"
#include "ui/shell/CorvaneCommands.hpp"
#include "ui/shell/CorvaneMain.hpp"
#include "ui/shell/CorvaneWindow.hpp"
#include "ui/shell/LaunchRefusalView.hpp"
#include "ui/shell/MacRootView.hpp"
#include "ui/shell/RootView.hpp"
#include "ui/shell/SidebarView.hpp"
#include "ui/testing/WindowHome.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* shellSamplePrompt = "the cat sat";

// The unit preset whose reference probe is the chat template's encoding of the prompt this test
// types, as many steps as the longest sample reply, generated once per build tree: the test that
// compares a reply with the reference's greedy ids runs on it. Its probe is most of its generation.
const k3generator::PublishedTinyK3& shellSampleProbedPublished() {
    static const k3generator::PublishedTinyK3 published = [] {
        auto options = k3generator::tinyK3PresetOptions(k3generator::TinyK3Preset::unit, 1);
        const TikTokenVocabulary vocabulary(
            tokenizertesting::joinedLines(tokenizertesting::rankFileLines(options.baseTokens)));
        K3NoThinkingChatPrompt prompt;
        prompt.messages.emplace_back(K3ChatRole::user, shellSamplePrompt);
        prompt.addAssistantGenerationPrefix = true;
        options.probePrompt = prompt.encode(vocabulary);
        // As many steps as the longest sample reply.
        options.probeDecodeSteps = sampleModelMaximumNewTokens;
        return k3generator::cachedPublishedTinyK3(options, k3generator::PublishedArtifactKinds::plain);
    }();
    return published;
}

// The same network (the unit preset of seed 1) with the generator's own short probe, which the
// other folders' tests generate too: every launch that reads no reference ids runs on it.
const k3generator::PublishedTinyK3& shellSampleSharedPublished() {
    static const k3generator::PublishedTinyK3 published = k3generator::cachedPublishedUnitTinyK3(1);
    return published;
}

// Every path below `root` with its size and modification time (folders with none).
std::map<std::string, std::string> shellSampleListing(const fs::path& root) {
    std::map<std::string, std::string> listing;
    std::error_code error;
    if (!fs::exists(root, error)) return listing;
    for (auto walk = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
         !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        std::string facts;
        if (walk->is_regular_file(error)) {
            facts = std::to_string(walk->file_size(error)) + "@" +
                    std::to_string(walk->last_write_time(error).time_since_epoch().count());
        }
        listing[walk->path().string()] = facts;
    }
    return listing;
}

// A private home with the XDG folders and a writable sample model folder beside it: a copy of the
// checkpoint and its plain artifact (a coded artifact the cached folder also holds is left out).
struct ShellSampleHome : windowtest::WindowTestHome {
    explicit ShellSampleHome(const k3generator::PublishedTinyK3& published = shellSampleSharedPublished())
        : WindowTestHome("corvane-ui-sample-") {
        fs::create_directories(sample);
        for (const fs::directory_entry& entry : fs::directory_iterator(published.checkpoint.folder)) {
            const fs::path name = entry.path().filename();
            if (name == k3generator::codedArtifactFolder) continue;
            if (entry.is_directory()) {
                testing_support::copyTestArtifact(entry.path(), sample / name);
            } else {
                fs::copy_file(entry.path(), sample / name);
                fs::permissions(sample / name, fs::perms::owner_write, fs::perm_options::add);
            }
        }
        writeSampleModelFiles(sample.string());
    }
};

// The folders the application would write to under the process's own environment.
std::vector<fs::path> shellSampleOutsideFolders() {
    std::vector<fs::path> folders;
    const auto variable = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value && *value == '/' ? std::optional<std::string>(value) : std::nullopt;
    };
    const std::string home = variable("HOME").value_or("/root");
    folders.push_back(fs::path(variable("XDG_CONFIG_HOME").value_or(home + "/.config")) / "oxel.tavernicolan.corvane");
    folders.push_back(fs::path(variable("XDG_DATA_HOME").value_or(home + "/.local/share")) /
                      "oxel.tavernicolan.corvane");
    folders.push_back(fs::path(variable("XDG_CACHE_HOME").value_or(home + "/.cache")) / "corvane");
    folders.push_back(fs::path(home) / "Documents" / "Corvane");
    return folders;
}

// The first descendant of the type (the instrument views declare no meta-object of their own, so
// the type is checked with dynamic_cast).
template <typename Widget>
Widget* shellSampleChild(QWidget& window) {
    for (QWidget* child : window.findChildren<QWidget*>()) {
        if (auto* found = dynamic_cast<Widget*>(child)) return found;
    }
    return nullptr;
}

using ShellSampleQuitAfter = windowtest::WindowTestQuitAfter;

fs::path shellSampleScreenshotFolder() {
    const fs::path folder = fs::current_path() / "test-screenshots" / "ShellSampleEndToEnd";
    fs::create_directories(folder);
    return folder;
}

// Types `prompt` into the chat's composer and sends it.
// Types `prompt` into the composer without sending it.
void shellSampleDraft(CorvaneWindow& window, ConversationView& chat, const std::string& prompt) {
    auto* field = chat.findChild<QPlainTextEdit*>(QStringLiteral("composer-field"));
    ASSERT_NE(field, nullptr);
    window.activateWindow();
    field->setFocus();
    QTest::keyClicks(field, QString::fromStdString(prompt));
    QApplication::processEvents();
}

// Sends what the composer holds, as Ctrl+Return does.
void shellSampleSendDraft(ConversationView& chat) {
    auto* field = chat.findChild<QPlainTextEdit*>(QStringLiteral("composer-field"));
    ASSERT_NE(field, nullptr);
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Return, Qt::ControlModifier);
    QApplication::processEvents();
}

void shellSampleType(CorvaneWindow& window, ConversationView& chat, const std::string& prompt) {
    shellSampleDraft(window, chat, prompt);
    if (::testing::Test::HasFatalFailure()) return;
    shellSampleSendDraft(chat);
}

// The application binary over the home's tree, offscreen, with `arguments`; waits for its end.
void shellSampleRunBinary(const ShellSampleHome& home, QProcess& process, const QStringList& arguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : home.variables)
        environment.insert(QString::fromStdString(name), QString::fromStdString(value));
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    process.setProcessEnvironment(environment);
    process.start(QString::fromLatin1(CORVANE_APP_BINARY), arguments);
    ASSERT_TRUE(process.waitForFinished(120000));
}

TEST(ShellSampleEndToEnd, ATypedPromptStreamsTheReferencesGreedyReplyInTheWindow) {
    ShellSampleHome home(shellSampleProbedPublished());
    const std::vector<std::int64_t>& greedy = shellSampleProbedPublished().checkpoint.probe.greedyIds;
    ASSERT_GE(greedy.size(), 3u);
    std::map<fs::path, std::map<std::string, std::string>> outsideBefore;
    for (const fs::path& folder : shellSampleOutsideFolders()) outsideBefore[folder] = shellSampleListing(folder);

    std::optional<Uuid> chatID;
    std::set<std::string> streamedTexts;
    std::string shownReply;
    std::size_t ladderCells = 0;
    InstrumentReadout decodeRate;
    const int status = home.run({"-CorvaneSampleModel", home.sample.string()}, [&](CorvaneWindow& window) {
        // Quit once this body is done, however it ends: the event loop starts after it, and a quit
        // posted earlier would end one of the body's own waits instead.
        const ShellSampleQuitAfter quit;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ASSERT_NE(window.root()->banner(), nullptr) << "the sample banner sits above the layout";
        auto* bannerText = window.root()->banner()->findChild<QLabel*>(QStringLiteral("review-preview-text"));
        ASSERT_NE(bannerText, nullptr);
        EXPECT_EQ(bannerText->text().toStdString(), sampleModelBanner);
        EXPECT_FALSE(window.services().model->visualReviewNotice.get())
            << "the sample session is an ordinary one, not a review that keeps storage and chats away";
        EXPECT_FALSE(window.services().model->isCatalogLoading()) << "no published-model load is awaited";

        ConversationView* chat = windowtest::openChat(window);
        ASSERT_NE(chat, nullptr) << "a chat is open";
        chatID = chat->conversationID();
        const std::optional<Conversation> started = window.services().model->conversation(*chatID);
        ASSERT_TRUE(started);
        EXPECT_EQ(started->settings.memoryBudgetBytes, sampleModelDefaultBudgetBytes)
            << "a sample chat starts at the sample's budget, not at figures of another artifact";
        window.commands()->instrumentsPanel()->trigger();
        QApplication::processEvents();

        shellSampleType(window, *chat, shellSamplePrompt);
        if (::testing::Test::HasFatalFailure()) return;

        bool midStreamShot = false;
        // Every text the pending reply shows is recorded as it is set, not only the ones a poll
        // happens to see: a small model's tokens can come faster than the polls.
        PendingTurnView* watched = nullptr;
        const auto streaming = [&] {
            PendingTurnView* pending = chat->transcript()->pendingTurn();
            if (!pending) return false;
            StreamingText* streamed = pending->streamingText();
            if (pending != watched) {
                watched = pending;
                QObject::connect(streamed, &QTextEdit::textChanged, streamed, [&streamedTexts, streamed] {
                    if (!streamed->source().empty()) streamedTexts.insert(streamed->source());
                });
            }
            const std::string text = streamed->source();
            if (!text.empty()) streamedTexts.insert(text);
            if (streamedTexts.size() >= 2 && !midStreamShot) {
                midStreamShot = window.grab().save(
                    QString::fromStdString((shellSampleScreenshotFolder() / "mid-stream.png").string()));
            }
            return true;
        };
        ASSERT_TRUE(QTest::qWaitFor([&] { return streaming(); }, 60000)) << "the turn started";
        ASSERT_TRUE(QTest::qWaitFor([&] { return !streaming(); }, 300000)) << "the turn ended";
        QTest::qWait(50);
        EXPECT_TRUE(midStreamShot) << "a screenshot mid-stream";
        EXPECT_TRUE(
            window.grab().save(QString::fromStdString((shellSampleScreenshotFolder() / "finished.png").string())));

        for (MessageBlockView* block : chat->transcript()->blocks()) {
            if (block->message().role == Message::Role::assistant) shownReply = block->message().text;
        }
        if (auto* ladder = shellSampleChild<LayerLadder>(window)) ladderCells = ladder->cells().size();
        if (auto* rates = shellSampleChild<RateReadoutsView>(window)) decodeRate = rates->readouts().readouts[0];
    });
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(chatID);

    // The reply grew token by token while it streamed.
    EXPECT_GE(streamedTexts.size(), 3u) << "distinct texts seen while streaming";
    // The reply as stored, and as the transcript showed it.
    const fs::path document =
        home.base / "data" / "oxel.tavernicolan.corvane" / "Conversations" / ConversationStore::documentName(*chatID);
    std::ifstream in(document, std::ios::binary);
    ASSERT_TRUE(in) << document;
    const Conversation stored = conversationFromDocumentText(std::string((std::istreambuf_iterator<char>(in)), {}));
    ASSERT_EQ(stored.messages.size(), 2u);
    const Message& reply = stored.messages.back();
    ASSERT_FALSE(reply.namedError) << *reply.namedError;
    ASSERT_GE(reply.tokenIDs.size(), 3u);
    ASSERT_LE(reply.tokenIDs.size(), greedy.size());
    // A framing token may end the reply before the reference's last step; every id up to there is
    // the reference's.
    EXPECT_EQ(reply.tokenIDs, std::vector<std::int64_t>(
                                  greedy.begin(), greedy.begin() + static_cast<std::ptrdiff_t>(reply.tokenIDs.size())));
    EXPECT_EQ(shownReply, reply.text);

    // The instruments: one ladder cell per layer and a measured decode rate.
    EXPECT_EQ(ladderCells,
              static_cast<std::size_t>(shellSampleProbedPublished().checkpoint.options.config.numHiddenLayers));
    EXPECT_EQ(decodeRate.label, "Decode rate");
    EXPECT_NE(decodeRate.value.find("tok/s"), std::string::npos) << decodeRate.value;
    // The window reads as the terminal chat does, and says so beside the rate.
    EXPECT_NE(decodeRate.provenance.value_or("").find("reads around the page cache"), std::string::npos)
        << decodeRate.provenance.value_or("no provenance");

    for (const auto& [folder, listing] : outsideBefore) {
        EXPECT_EQ(shellSampleListing(folder), listing) << "written outside the tree: " << folder;
    }
}

// Pastes `text` into the composer in one edit, as a paste does.
void shellSamplePaste(CorvaneWindow& window, ConversationView& chat, const std::string& text) {
    auto* field = chat.findChild<QPlainTextEdit*>(QStringLiteral("composer-field"));
    ASSERT_NE(field, nullptr);
    window.activateWindow();
    field->setFocus();
    field->setPlainText(QString::fromStdString(text));
    QApplication::processEvents();
}

std::string shellSampleWords(std::size_t count) {
    static const char* words[] = {"the", "cat", "sat", "on", "a", "warm", "mat", "and", "dog", "ran"};
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += std::string(i ? " " : "") + words[i % 10];
    return text;
}

// Presses the dial's preset at `index` (Floor, Balanced, Generous) in the chat settings panel.
void shellSamplePressPreset(CorvaneWindow& window, std::size_t index) {
    window.services().model->setConversationPanel(AppModel::ConversationPanel::chatSettings);
    QApplication::processEvents();
    auto* dial = shellSampleChild<MemoryDialView>(window);
    ASSERT_NE(dial, nullptr);
    ASSERT_GT(dial->presets()->buttons().size(), index);
    QTest::mouseClick(dial->presets()->buttons()[index], Qt::LeftButton);
    QApplication::processEvents();
}

// Once the scroll that follows has run its course, the transcript's scroll bar is at its end and
// the newest row's end (the newest reply, or the card that closes the chat) is in view.
void shellSampleShowsTheNewest(ConversationView& chat, const std::string& when) {
    QTest::qWait(400);
    QApplication::processEvents();
    ChatTranscript* transcript = chat.transcript();
    ASSERT_FALSE(transcript->blocks().empty()) << when;
    QWidget* newest = transcript->faultCard() != nullptr     ? static_cast<QWidget*>(transcript->faultCard())
                      : transcript->refusalCard() != nullptr ? static_cast<QWidget*>(transcript->refusalCard())
                                                             : static_cast<QWidget*>(transcript->blocks().back());
    QScrollBar* bar = transcript->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0) << when << ": the chat is longer than its view";
    EXPECT_GE(bar->value(), bar->maximum() - TranscriptFollower::bottomZone)
        << when << ": at " << bar->value() << " of " << bar->maximum();
    const int bottom = newest->mapTo(transcript->viewport(), QPoint(0, newest->height())).y();
    EXPECT_GT(bottom, 0) << when;
    EXPECT_LE(bottom, transcript->viewport()->height()) << when << ": the newest row's end is in view";
}

// Waits for the chat's turn to start and then to end.
void shellSampleWaitForTurn(CorvaneWindow& window, ConversationView& chat, const std::string& when) {
    const auto running = [&] { return chat.transcript()->pendingTurn() != nullptr; };
    ASSERT_TRUE(QTest::qWaitFor(running, 60000))
        << when
        << " started: " << window.services().model->runPreparationError(chat.conversationID()).value_or("no error");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !running(); }, 300000)) << when << " ended";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.services().model->run().snapshot().state.isLive(); }, 60000))
        << when << ": the run ended";
    QTest::qWait(20);
}

// Sends `prompt` from the chat's composer and waits for its turn to end.
void shellSampleSendAndWait(CorvaneWindow& window, ConversationView& chat, const std::string& prompt) {
    shellSampleType(window, chat, prompt);
    if (::testing::Test::HasFatalFailure()) return;
    shellSampleWaitForTurn(window, chat, prompt);
}

// Replies of the sample model carry control-token markers in their text; each later turn re-reads
// them into its prompt, so the chat must go on past its first reply.
TEST(ShellSampleEndToEnd, AChatContinuesForThreeTurns) {
    ShellSampleHome home;
    std::optional<Uuid> chatID;
    const int status = home.run({"-CorvaneSampleModel", home.sample.string()}, [&](CorvaneWindow& window) {
        const ShellSampleQuitAfter quit;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ConversationView* chat = windowtest::openChat(window);
        ASSERT_NE(chat, nullptr);
        chatID = chat->conversationID();
        for (const char* prompt : {shellSamplePrompt, "and the dog", "the end"}) {
            shellSampleSendAndWait(window, *chat, prompt);
            if (::testing::Test::HasFatalFailure()) return;
            EXPECT_FALSE(window.services().model->runPreparationError(*chatID))
                << prompt << ": " << *window.services().model->runPreparationError(*chatID);
        }
    });
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(chatID);
    const fs::path document =
        home.base / "data" / "oxel.tavernicolan.corvane" / "Conversations" / ConversationStore::documentName(*chatID);
    std::ifstream in(document, std::ios::binary);
    ASSERT_TRUE(in) << document;
    const Conversation stored = conversationFromDocumentText(std::string((std::istreambuf_iterator<char>(in)), {}));
    ASSERT_EQ(stored.messages.size(), 6u);
    for (std::size_t turn = 0; turn < 3; ++turn) {
        const Message& reply = stored.messages[2 * turn + 1];
        EXPECT_EQ(reply.role, Message::Role::assistant) << "turn " << turn;
        EXPECT_FALSE(reply.namedError) << "turn " << turn << ": " << reply.namedError.value_or("");
        EXPECT_FALSE(reply.tokenIDs.empty()) << "turn " << turn;
    }
}

// The bytes of the sample artifact's global files.
std::uint64_t shellSampleGlobalsBytes(const fs::path& sample) {
    std::uint64_t total = 0;
    for (const char* name : {"embed_tokens.bin", "lm_head.bin", "final.bin"})
        total += fs::file_size(sample / sampleModelArtifactFolder / "global" / name);
    return total;
}

// The sample's runner asked directly for a turn of `prompt` at `budgetBytes`: the error its run ends
// with, or none when it ran.
std::optional<std::string> shellSampleRunnerRefusal(const fs::path& sample, const std::vector<std::int64_t>& prompt,
                                                    std::uint64_t budgetBytes, std::int64_t maximumNewTokens) {
    K3DecodeRunnerOptions options;
    options.uncachedReads = true;
    K3DecodeRunner runner(K3DecodeRunner::Scale::stated(1, sampleModelMaximumNewTokens), K3DecodeRunner::Container::raw,
                          options);
    TemporaryFolder working{"corvane-ui-sample-run-"};
    RunRequest request;
    request.model = ModelID::kimiK3;
    request.artifact.root = sample / sampleModelArtifactFolder;
    request.prompt = Prompt::tokenIDs(prompt);
    request.memoryBudgetBytes = budgetBytes;
    request.maximumNewTokens = maximumNewTokens;
    request.workingDirectory = working.path();
    try {
        runner.validate(request);
        RunSession session = runner.start(request);
        while (session.events.next()) {}
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

// The dial over the sample prices it as its runner does: its globals are the copy's own, the Floor
// preset it offers runs a turn, and again each next turn as the chat grows over three turns; a
// budget just short of the floor is refused with a "Raise to" button that, pressed, runs the turn;
// and a budget it calls too small is refused by the runner too, before any weight is read.
TEST(ShellSampleEndToEnd, TheDialOverTheSampleAgreesWithItsRunner) {
    ShellSampleHome home;
    std::optional<std::uint64_t> tooSmall;
    std::optional<std::string> refusal;
    const int status = home.run({"-CorvaneSampleModel", home.sample.string()}, [&](CorvaneWindow& window) {
        const ShellSampleQuitAfter quit;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const std::shared_ptr<AppModel>& model = window.services().model;
        ConversationView* chat = windowtest::openChat(window);
        ASSERT_NE(chat, nullptr);
        const Uuid id = chat->conversationID();
        model->setConversationPanel(AppModel::ConversationPanel::chatSettings);
        QApplication::processEvents();
        auto* dial = shellSampleChild<MemoryDialView>(window);
        ASSERT_NE(dial, nullptr) << "the chat settings show the dial";

        const std::optional<BudgetPlan> entryPlan = model->budgetPlan(*model->conversation(id));
        ASSERT_TRUE(entryPlan);
        EXPECT_EQ(entryPlan->profile.census.globalsStoredBytes(), shellSampleGlobalsBytes(home.sample))
            << "the globals the dial prices are the copy's, not the flagship's";
        EXPECT_LT(entryPlan->profile.census.globalsStoredBytes(), ArtifactCensus::k3Flagship().globalsStoredBytes());

        // The Floor preset the dial offers, pressed, runs a turn; after each the dial prices the
        // chat's next turn, and its Floor, pressed, runs that turn too, three turns in a row.
        for (const char* prompt : {shellSamplePrompt, "and the dog", "and the cat"}) {
            // A turn opens the instruments in the panel; the chat settings come back with a dial
            // of their own.
            model->setConversationPanel(AppModel::ConversationPanel::chatSettings);
            QApplication::processEvents();
            dial = shellSampleChild<MemoryDialView>(window);
            ASSERT_NE(dial, nullptr);
            BudgetPresetButton* floor = dial->presets()->buttons()[0];
            ASSERT_NE(floor, nullptr);
            QTest::mouseClick(floor, Qt::LeftButton);
            QApplication::processEvents();
            const std::optional<BudgetPlan> offered = model->budgetPlan(*model->conversation(id));
            ASSERT_TRUE(offered);
            EXPECT_EQ(model->conversation(id)->settings.memoryBudgetBytes,
                      offered->budgetBytesFor(BudgetPlan::Preset::floor));
            const std::size_t before = model->conversation(id)->messages.size();
            shellSampleSendAndWait(window, *chat, prompt);
            if (::testing::Test::HasFatalFailure()) return;
            EXPECT_FALSE(model->runPreparationError(id)) << prompt << ": " << *model->runPreparationError(id);
            const Conversation ran = *model->conversation(id);
            ASSERT_EQ(ran.messages.size(), before + 2) << prompt;
            EXPECT_FALSE(ran.messages.back().namedError) << ran.messages.back().namedError.value_or("");
        }

        // Short of what the next turn needs: nothing is sent, the text stays in the composer, and
        // the refusal's button raises the budget to what the dial asks; pressed, the turn runs.
        const std::uint64_t floorNow =
            model->budgetPlan(*model->conversation(id))->budgetBytesFor(BudgetPlan::Preset::floor);
        model->setMemoryBudget(floorNow / 2, id);
        QApplication::processEvents();
        shellSampleType(window, *chat, "the end");
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_FALSE(model->canSendNow(id)) << "a budget below the floor sends nothing";
        auto* raise = [&]() -> QPushButton* {
            for (QWidget* child : chat->findChildren<QWidget*>()) {
                auto* card = dynamic_cast<RefusalCard*>(child);
                if (card != nullptr && card->raiseButton() != nullptr && card->raiseButton()->isVisible())
                    return card->raiseButton();
            }
            return nullptr;
        }();
        ASSERT_NE(raise, nullptr) << "the refusal offers a raise";
        QTest::mouseClick(raise, Qt::LeftButton);
        QApplication::processEvents();
        const std::size_t before = model->conversation(id)->messages.size();
        auto* send = chat->findChild<QPlainTextEdit*>(QStringLiteral("composer-field"));
        ASSERT_NE(send, nullptr);
        ASSERT_EQ(send->toPlainText().toStdString(), "the end") << "the refused text is back in the composer";
        send->setFocus();
        QTest::keyClick(send, Qt::Key_Return, Qt::ControlModifier);
        ASSERT_TRUE(QTest::qWaitFor([&] { return chat->transcript()->pendingTurn() != nullptr; }, 60000))
            << "the raised budget runs the turn: " << model->runPreparationError(id).value_or("no error");
        ASSERT_TRUE(QTest::qWaitFor([&] { return chat->transcript()->pendingTurn() == nullptr; }, 300000));
        QTest::qWait(20);
        ASSERT_EQ(model->conversation(id)->messages.size(), before + 2);

        // Below what the dial asks for by more than it allows for growth (the allowance, and the
        // whole step it counts what the process holds in): the dial refuses, and so does the runner
        // asked with the prompt the chat's next turn would send.
        // Prepared at an ample budget, as a send prepares it, for the turn's own figures.
        model->setMemoryBudget(model->device().processMemoryBudgetBytes / 2, id);
        Conversation next = *model->conversation(id);
        Message message;
        message.id = Uuid::random();
        message.role = Message::Role::user;
        message.text = "once more";
        next.append(message);
        std::optional<AppModel::PreparedTurn> prepared;
        ASSERT_NO_THROW(prepared = model->prepareTurn(next, std::nullopt));
        ASSERT_TRUE(prepared);
        const std::uint64_t minimum = model->budgetPlan(next)->profile.planMinimumBytes();
        tooSmall = minimum - 2 * SampleModelMemory::residentGrowthAllowanceBytes - (1ull << 20);
        next.settings.memoryBudgetBytes = *tooSmall;
        EXPECT_FALSE(model->canSend(next)) << "the dial calls " << *tooSmall << " too small";
        // Asked while the window still holds what it held for the dial's figures.
        const auto& ids = std::get<Prompt::TokenIDs>(prepared->request.prompt.value).ids;
        refusal = shellSampleRunnerRefusal(home.sample, ids, *tooSmall, next.settings.maximumNewTokens);
    });
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(tooSmall);
    ASSERT_TRUE(refusal) << "the runner refuses a budget the dial calls too small";
    EXPECT_NE(refusal->find("needs"), std::string::npos) << *refusal;
}

// The dial over the sample says what its turns read: at the Floor and the Generous presets the
// dial's later-token read, pressed, is the instruments' data per decode token after the turn it
// prices. Before the Floor preset is pressed the window grows past whatever it was priced at, so
// the dial prices it afresh; between the dial and the send it grows again by half its margin, and
// the turn the dial priced still runs: the send and the runner price the window as the dial did.
TEST(ShellSampleEndToEnd, TheDialsLaterTokenReadIsWhatTheTurnReads) {
    ShellSampleHome home;
    const int status = home.run({"-CorvaneSampleModel", home.sample.string()}, [&](CorvaneWindow& window) {
        const ShellSampleQuitAfter quit;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const std::shared_ptr<AppModel>& model = window.services().model;
        ConversationView* chat = windowtest::openChat(window);
        ASSERT_NE(chat, nullptr);
        const Uuid id = chat->conversationID();
        // A first turn prices the window and the chat's next turn.
        model->setMemoryBudget(model->device().processMemoryBudgetBytes / 2, id);
        shellSampleSendAndWait(window, *chat, shellSamplePrompt);
        if (::testing::Test::HasFatalFailure()) return;

        // Pages the window holds from then until the test ends, touched so that they are resident.
        std::vector<std::vector<char>> grown;
        const auto grow = [&grown](std::uint64_t bytes) {
            grown.emplace_back(bytes, 0);
            for (std::size_t at = 0; at < grown.back().size(); at += 4096) grown.back()[at] = 1;
        };
        const std::uint64_t margin = SampleModelMemory::residentGrowthAllowanceBytes;
        for (const auto& [preset, prompt] : {std::pair{BudgetPlan::Preset::generous, "and the dog"},
                                             std::pair{BudgetPlan::Preset::floor, "and the cat"}}) {
            SCOPED_TRACE(std::string(rawValue(preset)));
            // Past any figure the window was priced at while it held what it holds now (a figure is
            // less than two margins above that), so that the turn the prompt composes prices it afresh.
            if (preset == BudgetPlan::Preset::floor) grow(2 * margin + (1u << 20));
            auto* field = chat->findChild<QPlainTextEdit*>(QStringLiteral("composer-field"));
            ASSERT_NE(field, nullptr);
            window.activateWindow();
            field->setFocus();
            QTest::keyClicks(field, QString::fromStdString(prompt));
            QApplication::processEvents();
            model->setConversationPanel(AppModel::ConversationPanel::chatSettings);
            QApplication::processEvents();
            auto* dial = shellSampleChild<MemoryDialView>(window);
            ASSERT_NE(dial, nullptr);
            const std::size_t index = preset == BudgetPlan::Preset::floor ? 0 : 2;
            ASSERT_GT(dial->presets()->buttons().size(), index);
            QTest::mouseClick(dial->presets()->buttons()[index], Qt::LeftButton);
            QApplication::processEvents();
            dial = shellSampleChild<MemoryDialView>(window);
            ASSERT_NE(dial, nullptr);
            QString dialRead;
            for (const PlanFigureRow& row : dial->figures()->rows()) {
                for (const PlanFigureCell& cell : row.cells) {
                    if (cell.label == QStringLiteral("Later-token read") ||
                        cell.label == QStringLiteral("Read per token"))
                        dialRead = cell.value;
                }
            }
            ASSERT_FALSE(dialRead.isEmpty()) << "the dial says what a later token reads";
            const BudgetPlan offered = dial->plan();
            if (preset == BudgetPlan::Preset::generous) {
                EXPECT_EQ(offered.pinnedLayerCount(), offered.layerCount()) << "Generous pins every layer";
            }
            // Within the margin the dial's fresh price left above what the window held.
            if (preset == BudgetPlan::Preset::floor) grow(margin / 2);
            QTest::keyClick(field, Qt::Key_Return, Qt::ControlModifier);
            QApplication::processEvents();
            shellSampleWaitForTurn(window, *chat, prompt);
            if (::testing::Test::HasFatalFailure()) return;
            EXPECT_FALSE(model->runPreparationError(id)) << *model->runPreparationError(id);
            EXPECT_FALSE(model->conversation(id)->messages.back().namedError)
                << model->conversation(id)->messages.back().namedError.value_or("");
            model->setConversationPanel(AppModel::ConversationPanel::instruments);
            QApplication::processEvents();
            auto* readouts = shellSampleChild<RateReadoutsView>(window);
            ASSERT_NE(readouts, nullptr);
            EXPECT_EQ(readouts->readouts().readouts[1].value, dialRead.toStdString())
                << "the instruments' data per decode token is the dial's later-token read";
        }
    });
    ASSERT_EQ(status, 0);
}

// Find Models over the sample launch: its list is the sample's, no load of it is coming, so the
// sheet shows the list at once and says where it comes from, not "Loading…" over no models.
TEST(ShellSampleEndToEnd, FindModelsShowsTheSamplesListAndNoEndlessLoading) {
    ShellSampleHome home;
    std::string count, source, empty;
    int body = -1;
    const int status = home.run({"-CorvaneSampleModel", home.sample.string()}, [&](CorvaneWindow& window) {
        const ShellSampleQuitAfter quit;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        auto* browser =
            new RemoteModelBrowserView(std::make_shared<AppCatalogSource>(window.services().model, nullptr), &window);
        browser->show();
        QTest::qWait(200);
        count = browser->countLabel()->text().toStdString();
        source = browser->sourceLabel()->text().toStdString();
        body = browser->bodyIndex();
        empty = browser->emptyHeadline() ? browser->emptyHeadline()->text().toStdString() : "";
        browser->reject();
    });
    ASSERT_EQ(status, 0);
    EXPECT_NE(count, "0 published models");
    EXPECT_EQ(body, 1) << "rows, not the loading or the empty body (" << empty << ")";
    EXPECT_EQ(source, "Saved model list");
}

// Every regular file below `root` with its bytes.
std::map<std::string, std::string> shellSampleContents(const fs::path& root) {
    std::map<std::string, std::string> contents;
    std::error_code error;
    if (!fs::exists(root, error)) return contents;
    for (auto walk = fs::recursive_directory_iterator(root, error);
         !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        if (!walk->is_regular_file(error)) continue;
        std::ifstream in(walk->path(), std::ios::binary);
        contents[walk->path().string()] = std::string((std::istreambuf_iterator<char>(in)), {});
    }
    return contents;
}

// A second application process on the data folder of a running one says so and ends with status 1
// without changing a byte of the first one's files.
TEST(ShellSampleBinary, ASecondProcessOnTheSameDataFolderRefusesAndWritesNothing) {
    ShellSampleHome home;
    int secondExit = -1;
    std::string secondSaid;
    bool unchanged = false;
    const int status = home.run({"-CorvaneSampleModel", home.sample.string()}, [&](CorvaneWindow& window) {
        const ShellSampleQuitAfter quit;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.services().model->userDefaults().synchronize();
        QTest::qWait(50);
        const auto before =
            std::make_pair(shellSampleContents(home.base / "data"), shellSampleContents(home.base / "config"));
        QProcess process;
        shellSampleRunBinary(home, process, {});
        if (::testing::Test::HasFatalFailure()) return;
        secondExit = process.exitCode();
        secondSaid = process.readAllStandardError().toStdString();
        unchanged = before ==
                    std::make_pair(shellSampleContents(home.base / "data"), shellSampleContents(home.base / "config"));
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(secondExit, 1);
    const std::string expected =
        "corvane: Corvane is already running on " + (home.base / "data" / "oxel.tavernicolan.corvane").string() + ".";
    EXPECT_NE(secondSaid.find(expected), std::string::npos) << secondSaid;
    EXPECT_TRUE(unchanged) << "the second process changed the first one's files";
    // Once the first has ended, the folder is free again.
    EXPECT_NO_THROW(DataFolderLock::acquire((home.base / "data" / "oxel.tavernicolan.corvane").string()));
}

// A second process whose data folder is held shows its refusal in a message box on a display; a
// SIGTERM while the box is up ends it, with the status of the refusal.
TEST(ShellSampleBinary, ASecondProcessEndsOnSigtermWhileItsRefusalIsShown) {
    ShellSampleHome home;
    const fs::path dataFolder = home.base / "data" / "oxel.tavernicolan.corvane";
    fs::create_directories(dataFolder);
    const DataFolderLock held = DataFolderLock::acquire(dataFolder.string());
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : home.variables)
        environment.insert(QString::fromStdString(name), QString::fromStdString(value));
    // A platform that shows the box, unlike offscreen.
    environment.insert("QT_QPA_PLATFORM", "minimal");
    process.setProcessEnvironment(environment);
    process.start(QString::fromLatin1(CORVANE_APP_BINARY), {});
    ASSERT_TRUE(process.waitForStarted(10000));
    std::string said;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            said += process.readAllStandardError().toStdString();
            return said.find("already running") != std::string::npos || process.state() == QProcess::NotRunning;
        },
        30000))
        << said;
    ASSERT_EQ(process.state(), QProcess::Running) << "the box is up: " << said;
    QTest::qWait(300);
    process.terminate();
    ASSERT_TRUE(process.waitForFinished(10000)) << "SIGTERM ends the process while its box is up";
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 1);
}

TEST(ShellSampleLaunch, ASecondLaunchFindsTheFolderRegisteredAndReadiesTheModelAgain) {
    ShellSampleHome home;
    std::vector<std::string> outcomes;
    for (int launch = 0; launch < 2; ++launch) {
        bool banner = false;
        const int status = home.run({"-CorvaneSampleModel", home.sample.string()}, [&](CorvaneWindow& window) {
            const ShellSampleQuitAfter quit;
            banner = window.root()->banner() != nullptr;
            for (const auto& [root, outcome] : window.services().model->installed()->verificationOutcome())
                outcomes.push_back(outcome);
        });
        EXPECT_EQ(status, 0) << "launch " << launch;
        EXPECT_TRUE(banner) << "launch " << launch << ": the sample was made ready";
    }
    // One storage location for the folder, however often it is launched.
    const fs::path defaults = home.base / "config" / "oxel.tavernicolan.corvane" / "defaults.json";
    std::ifstream in(defaults);
    ASSERT_TRUE(in) << defaults;
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::size_t locations = 0;
    for (auto at = text.find("\"corvane.kit.location."); at != std::string::npos;
         at = text.find("\"corvane.kit.location.", at + 1))
        ++locations;
    EXPECT_EQ(locations, 1u) << text;
    // The copy was checked against the sample's own record, and the verification record says so.
    const nlohmann::json stored = nlohmann::json::parse(text);
    std::vector<std::string> details;
    for (const auto& [key, value] : stored.items()) {
        if (key.rfind("corvane.kit.verified.", 0) != 0) continue;
        const QByteArray record = QByteArray::fromBase64(QByteArray::fromStdString(value.at("$data")));
        details.push_back(nlohmann::json::parse(record.toStdString()).at("detail"));
    }
    ASSERT_EQ(details.size(), 1u) << text;
    EXPECT_NE(details.front().find("made on this machine"), std::string::npos) << details.front();
    EXPECT_EQ(details.front().find("digests kimi-k3 publishes"), std::string::npos) << details.front();
    // The sentence the model page shows starts as a sentence and names the model, not its id.
    ASSERT_FALSE(outcomes.empty());
    for (const std::string& outcome : outcomes) {
        EXPECT_EQ(outcome.rfind("Every recorded file matched the digests in ", 0), 0u) << outcome;
        EXPECT_NE(outcome.find(", made on this machine. No digest that Kimi K3 publishes was checked."),
                  std::string::npos)
            << outcome;
        EXPECT_EQ(outcome.find("kimi-k3"), std::string::npos) << outcome;
    }
}

struct ShellSampleRefusalCase {
    const char* name;
    std::function<std::vector<std::string>(const fs::path& sample)> arguments;
    // Changes the sample folder before the launch.
    std::function<void(const fs::path& sample)> damage;
    const char* expected;  // a fragment of the reason on standard error
};

class ShellSampleRefusal : public ::testing::TestWithParam<ShellSampleRefusalCase> {};

TEST_P(ShellSampleRefusal, EndsTheLaunchWithStatusOneAndTheReason) {
    ShellSampleHome home;
    if (GetParam().damage) GetParam().damage(home.sample);
    ::testing::internal::CaptureStderr();
    bool windowShown = false;
    const int status = home.run(GetParam().arguments(home.sample), [&](CorvaneWindow&) {
        windowShown = true;
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    });
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(windowShown);
    EXPECT_NE(said.find(GetParam().expected), std::string::npos) << said;
    EXPECT_EQ(said.rfind("corvane: ", 0), 0u) << said;
}

void shellSampleOverwriteByte(const fs::path& file) {
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekg(100);
    char byte = 0;
    stream.read(&byte, 1);
    stream.seekp(100);
    byte = static_cast<char>(byte ^ 0x5A);
    stream.write(&byte, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, ShellSampleRefusal,
    ::testing::Values(
        ShellSampleRefusalCase{"MissingFolder",
                               [](const fs::path& sample) {
                                   return std::vector<std::string>{"-CorvaneSampleModel", (sample / "absent").string()};
                               },
                               {},
                               "is not a folder"},
        ShellSampleRefusalCase{"NoFolderGiven",
                               [](const fs::path&) { return std::vector<std::string>{"-CorvaneSampleModel"}; },
                               {},
                               "-CorvaneSampleModel needs the sample model's folder"},
        ShellSampleRefusalCase{
            "NotASampleFolder",
            [](const fs::path& sample) {
                return std::vector<std::string>{"-CorvaneSampleModel", (sample / "artifact").string()};
            },
            {},
            "is not a sample model folder: it has no sample-model.json"},
        ShellSampleRefusalCase{
            "TruncatedPayload",
            [](const fs::path& sample) {
                return std::vector<std::string>{"-CorvaneSampleModel", sample.string()};
            },
            [](const fs::path& sample) { fs::resize_file(sample / "artifact" / "global" / "final.bin", 10); },
            "the sample model is damaged"},
        ShellSampleRefusalCase{
            "ChangedPayloadByte",
            [](const fs::path& sample) {
                return std::vector<std::string>{"-CorvaneSampleModel", sample.string()};
            },
            [](const fs::path& sample) { shellSampleOverwriteByte(sample / "artifact" / "global" / "final.bin"); },
            "did not verify"},
        ShellSampleRefusalCase{
            "GarbledRecord",
            [](const fs::path& sample) {
                return std::vector<std::string>{"-CorvaneSampleModel", sample.string()};
            },
            [](const fs::path& sample) { std::ofstream(sample / "sample-model.json") << "{\"files\": 3"; },
            "sample-model.json cannot be read"}),
    [](const auto& info) { return std::string(info.param.name); });

// The application binary itself: a damaged sample model ends the process with status 1 and one line
// on standard error, before any window opens.
TEST(ShellSampleBinary, ADamagedSampleEndsTheProcessWithStatusOne) {
    ShellSampleHome home;
    shellSampleOverwriteByte(home.sample / "artifact" / "global" / "final.bin");
    QProcess process;
    shellSampleRunBinary(home, process, {"-CorvaneSampleModel", QString::fromStdString(home.sample.string())});
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 1);
    const std::string said = process.readAllStandardError().toStdString();
    const std::string expected =
        "corvane: the sample model's copy at " + (home.sample / "artifact").string() + " did not verify";
    EXPECT_NE(said.find(expected), std::string::npos) << said;
}

// A chat past the model's positions is refused for them, in the words that name them and with
// the action that fits (a new chat), before any memory figure: a first message of 100,000
// characters, and one after a turn ran (when the dial already knows the model's tokenizer), are
// neither stored nor priced in gigabytes.
TEST(ShellSampleEndToEnd, AChatPastTheModelsPositionsIsRefusedForThemBeforeMemory) {
    ShellSampleHome home;
    std::vector<std::string> refusals;
    std::vector<std::vector<ChatNoticeAction>> actions;
    std::vector<std::uint64_t> floors;
    const int status = home.run({"-CorvaneSampleModel", home.sample.string()}, [&](CorvaneWindow& window) {
        const ShellSampleQuitAfter quit;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const std::shared_ptr<AppModel>& model = window.services().model;
        ConversationView* chat = windowtest::openChat(window);
        ASSERT_NE(chat, nullptr);
        const Uuid id = chat->conversationID();
        const std::string paste(100'000, 'a');
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (attempt == 1) {
                // The refused paste stays in the composer; a short prompt replaces it.
                shellSamplePaste(window, *chat, "");
                if (::testing::Test::HasFatalFailure()) return;
                shellSampleSendAndWait(window, *chat, shellSamplePrompt);
                if (::testing::Test::HasFatalFailure()) return;
            }
            const std::size_t before = model->conversation(id)->messages.size();
            shellSamplePaste(window, *chat, paste);
            if (::testing::Test::HasFatalFailure()) return;
            if (const auto plan = model->budgetPlan(*model->conversation(id)))
                floors.push_back(plan->budgetBytesFor(BudgetPlan::Preset::floor));
            shellSampleSendDraft(*chat);
            if (::testing::Test::HasFatalFailure()) return;
            QTest::qWait(20);
            EXPECT_EQ(model->conversation(id)->messages.size(), before) << "nothing is stored";
            EXPECT_TRUE(model->isConversationLengthRefusal(id)) << model->runPreparationError(id).value_or("none");
            refusals.push_back(model->runPreparationError(id).value_or(""));
            std::vector<ChatNoticeAction> shown;
            for (const ChatNotice& notice : chatNotices(*window.services().chat, id)) shown.push_back(notice.action);
            actions.push_back(shown);
            window.grab().save(QString::fromStdString(
                (shellSampleScreenshotFolder() / ("positions-refusal-" + std::to_string(attempt) + ".png")).string()));
        }
    });
    ASSERT_EQ(status, 0);
    ASSERT_EQ(refusals.size(), 2u);
    for (std::size_t i = 0; i < refusals.size(); ++i) {
        EXPECT_NE(refusals[i].find("reads at most 4095 in one conversation. Start a new chat to keep going."),
                  std::string::npos)
            << refusals[i];
        EXPECT_EQ(refusals[i].find(" GB"), std::string::npos) << refusals[i];
        EXPECT_EQ(actions[i], std::vector<ChatNoticeAction>{ChatNoticeAction::newChat});
    }
    for (const std::uint64_t floor : floors)
        EXPECT_LT(floor, 2'000'000'000u) << "a paste past the positions is not priced";
}

// The Floor the dial offers prices what the composer holds: a 300-word prompt typed, then Floor
// pressed, is admitted at that budget and runs, and so does a second one; no refusal is left
// beside the composer after either turn, and the newest reply is in view.
TEST(ShellSampleEndToEnd, FloorPricesThePromptInTheComposerAndRunsIt) {
    ShellSampleHome home;
    const int status = home.run({"-CorvaneSampleModel", home.sample.string()}, [&](CorvaneWindow& window) {
        const ShellSampleQuitAfter quit;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const std::shared_ptr<AppModel>& model = window.services().model;
        ConversationView* chat = windowtest::openChat(window);
        ASSERT_NE(chat, nullptr);
        const Uuid id = chat->conversationID();
        // A first short turn lets the dial count tokens with the model's own tokenizer.
        shellSampleSendAndWait(window, *chat, shellSamplePrompt);
        if (::testing::Test::HasFatalFailure()) return;
        for (int turn = 0; turn < 2; ++turn) {
            shellSamplePaste(window, *chat, shellSampleWords(300));
            if (::testing::Test::HasFatalFailure()) return;
            model->setConversationPanel(AppModel::ConversationPanel::chatSettings);
            QApplication::processEvents();
            auto* dial = shellSampleChild<MemoryDialView>(window);
            ASSERT_NE(dial, nullptr);
            QTest::mouseClick(dial->presets()->buttons()[0], Qt::LeftButton);
            QApplication::processEvents();
            const std::size_t before = model->conversation(id)->messages.size();
            EXPECT_TRUE(model->canSendNow(id)) << "the Floor the dial offers admits the prompt it priced";
            shellSampleSendDraft(*chat);
            const auto running = [&] { return chat->transcript()->pendingTurn() != nullptr; };
            ASSERT_TRUE(QTest::qWaitFor(running, 60000))
                << "turn " << turn << " started: " << model->runPreparationError(id).value_or("no error");
            ASSERT_TRUE(QTest::qWaitFor([&] { return !running(); }, 300000));
            QTest::qWait(50);
            EXPECT_FALSE(model->runPreparationError(id)) << *model->runPreparationError(id);
            ASSERT_EQ(model->conversation(id)->messages.size(), before + 2) << "turn " << turn;
            EXPECT_FALSE(model->conversation(id)->messages.back().namedError)
                << model->conversation(id)->messages.back().namedError.value_or("");
            // The scroll that follows the new reply has run its course: the reply's end is in view.
            QTest::qWait(400);
            ChatTranscript* transcript = chat->transcript();
            ASSERT_FALSE(transcript->blocks().empty());
            MessageBlockView* newest = transcript->blocks().back();
            const int newestBottom = newest->mapTo(transcript->viewport(), QPoint(0, newest->height())).y();
            EXPECT_GT(newestBottom, 0) << "turn " << turn;
            EXPECT_LE(newestBottom, transcript->viewport()->height())
                << "turn " << turn << ": the reply's end is in view";
            EXPECT_EQ(chat->composer()->budgetCard(), nullptr) << "no refusal card with nothing typed";
            window.grab().save(QString::fromStdString(
                (shellSampleScreenshotFolder() / ("floor-turn-" + std::to_string(turn) + ".png")).string()));
        }
    });
    ASSERT_EQ(status, 0);
}

// The transcript shows the newest reply after every way a turn ends in the window: a turn run, a
// turn stopped at once, a regenerated reply, a send the budget refuses (its card beside the
// composer makes the view shorter). Reopened from the sidebar, the chat shows its top.
TEST(ShellSampleEndToEnd, TheTranscriptShowsTheNewestReplyAfterEveryTurnStopRegenerateAndRefusal) {
    ShellSampleHome home;
    const int status = home.run({"-CorvaneSampleModel", home.sample.string()}, [&](CorvaneWindow& window) {
        const ShellSampleQuitAfter quit;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const std::shared_ptr<AppModel>& model = window.services().model;
        ConversationView* chat = windowtest::openChat(window);
        ASSERT_NE(chat, nullptr);
        const Uuid id = chat->conversationID();
        const auto shot = [&](const std::string& name) {
            window.grab().save(
                QString::fromStdString((shellSampleScreenshotFolder() / ("newest-" + name + ".png")).string()));
        };

        // Two turns of long prompts make the chat longer than its view.
        shellSampleSendAndWait(window, *chat, shellSamplePrompt);
        if (::testing::Test::HasFatalFailure()) return;
        for (int turn = 0; turn < 2; ++turn) {
            shellSamplePaste(window, *chat, shellSampleWords(120));
            if (::testing::Test::HasFatalFailure()) return;
            shellSamplePressPreset(window, 2);
            if (::testing::Test::HasFatalFailure()) return;
            shellSampleSendDraft(*chat);
            shellSampleWaitForTurn(window, *chat, "turn " + std::to_string(turn));
            if (::testing::Test::HasFatalFailure()) return;
            shellSampleShowsTheNewest(*chat, "after turn " + std::to_string(turn));
        }
        shot("turn");

        // Stop as soon as the turn runs.
        std::size_t before = model->conversation(id)->messages.size();
        shellSamplePaste(window, *chat, shellSampleWords(40));
        if (::testing::Test::HasFatalFailure()) return;
        shellSamplePressPreset(window, 2);
        if (::testing::Test::HasFatalFailure()) return;
        // The sample's turns are short: the composer's Stop is pressed the moment it shows.
        bool stopped = false;
        ChatModel& chatModel = *window.services().chat;
        const QMetaObject::Connection pressStop = QObject::connect(&chatModel, &ChatModel::changed, &window, [&] {
            ChatButton* stop = chat->composer()->bar()->stopButton();
            if (stopped || !stop->isVisible() || !stop->isEnabled()) return;
            stopped = true;
            QTest::mouseClick(stop, Qt::LeftButton);
        });
        shellSampleSendDraft(*chat);
        ASSERT_TRUE(QTest::qWaitFor([&] { return stopped; }, 60000)) << "Stop was offered";
        QObject::disconnect(pressStop);
        ASSERT_TRUE(QTest::qWaitFor([&] { return chat->transcript()->pendingTurn() == nullptr; }, 300000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !model->run().snapshot().state.isLive(); }, 60000));
        // The sample's short reply may be complete before the stop reaches a pass boundary: either
        // way the reply is kept.
        EXPECT_EQ(model->conversation(id)->messages.size(), before + 2) << "the stopped reply is kept";
        shellSampleShowsTheNewest(*chat, "after Stop");
        shot("stop");

        // Regenerate the stopped reply.
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.commands()->regenerate()->isEnabled(); }, 10000));
        window.commands()->regenerate()->trigger();
        shellSampleWaitForTurn(window, *chat, "the regenerated reply");
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(model->conversation(id)->messages.size(), before + 2);
        shellSampleShowsTheNewest(*chat, "after Regenerate");
        shot("regenerate");

        // A budget too small for the next prompt: the refusal shows beside the composer, nothing is
        // stored, and the view it makes shorter keeps the newest reply's end.
        before = model->conversation(id)->messages.size();
        model->setMemoryBudget(1'000'000, id);
        QApplication::processEvents();
        shellSamplePaste(window, *chat, shellSampleWords(40));
        if (::testing::Test::HasFatalFailure()) return;
        shellSampleSendDraft(*chat);
        QTest::qWait(50);
        EXPECT_EQ(model->conversation(id)->messages.size(), before);
        EXPECT_NE(chat->composer()->budgetCard(), nullptr);
        shellSampleShowsTheNewest(*chat, "after a refused send");
        shot("refusal");
        // The refused budget's panel says what a token would read streamed, not a 0 nothing planned.
        model->setConversationPanel(AppModel::ConversationPanel::chatSettings);
        QApplication::processEvents();
        if (auto* dial = shellSampleChild<MemoryDialView>(window)) {
            const BudgetPlan refused = dial->plan();
            ASSERT_FALSE(refused.plansBytesRead());
            ASSERT_TRUE(refused.streamedBytesPerToken());
            const std::vector<PlanFigureRow> rows = dial->figures()->rows();
            ASSERT_FALSE(rows.empty());
            ASSERT_EQ(rows[0].cells.size(), 2u);
            EXPECT_EQ(rows[0].cells[1].value.toStdString(), CVFormat::bytes(*refused.streamedBytesPerToken()));
            EXPECT_NE(rows[0].cells[1].value.toStdString().rfind("0 ", 0), 0u) << rows[0].cells[1].value.toStdString();
            shot("refusal-panel");
        } else {
            ADD_FAILURE() << "the chat settings show the dial";
        }

        // Another chat, then this one again from the sidebar: it opens at its top.
        window.commands()->newChat()->trigger();
        QApplication::processEvents();
        ASSERT_NE(window.layout()->conversation(), nullptr);
        ASSERT_NE(window.layout()->conversation()->conversationID(), id);
        window.layout()->sidebar()->select(id);
        QApplication::processEvents();
        chat = window.layout()->conversation();
        ASSERT_NE(chat, nullptr);
        ASSERT_EQ(chat->conversationID(), id);
        QTest::qWait(400);
        QApplication::processEvents();
        EXPECT_EQ(chat->transcript()->verticalScrollBar()->value(), 0) << "a reopened chat shows its top";
        shot("reopened");
    });
    ASSERT_EQ(status, 0);
}

// Long prompts in one chat at the Floor the dial offers run until the chat reaches the model's
// positions; that send is refused for them (the words that name them, a New chat action), not for
// memory: no gigabytes, no Storage, no refusal beside the composer, and nothing stored.
TEST(ShellSampleEndToEnd, LongTurnsAtFloorEndInTheContextLimitNotMemory) {
    ShellSampleHome home;
    int ran = 0;
    std::string refusal;
    std::vector<ChatNoticeAction> actions;
    const int status = home.run({"-CorvaneSampleModel", home.sample.string()}, [&](CorvaneWindow& window) {
        const ShellSampleQuitAfter quit;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const std::shared_ptr<AppModel>& model = window.services().model;
        ConversationView* chat = windowtest::openChat(window);
        ASSERT_NE(chat, nullptr);
        const Uuid id = chat->conversationID();
        for (int turn = 0; turn < 8 && refusal.empty(); ++turn) {
            shellSamplePaste(window, *chat, shellSampleWords(300));
            if (::testing::Test::HasFatalFailure()) return;
            shellSamplePressPreset(window, 0);
            if (::testing::Test::HasFatalFailure()) return;
            const std::size_t before = model->conversation(id)->messages.size();
            shellSampleSendDraft(*chat);
            QTest::qWait(20);
            if (model->isConversationLengthRefusal(id)) {
                refusal = model->runPreparationError(id).value_or("");
                for (const ChatNotice& notice : chatNotices(*window.services().chat, id))
                    actions.push_back(notice.action);
                EXPECT_EQ(model->conversation(id)->messages.size(), before) << "nothing is stored";
                EXPECT_EQ(chat->composer()->budgetCard(), nullptr) << "no memory refusal beside the composer";
                shellSampleShowsTheNewest(*chat, "after the context limit");
                window.grab().save(QString::fromStdString(
                    (shellSampleScreenshotFolder() / "context-limit-after-long-turns.png").string()));
                break;
            }
            shellSampleWaitForTurn(window, *chat, "long turn " + std::to_string(turn));
            if (::testing::Test::HasFatalFailure()) return;
            EXPECT_FALSE(model->runPreparationError(id)) << model->runPreparationError(id).value_or("");
            ASSERT_EQ(model->conversation(id)->messages.size(), before + 2) << "turn " << turn;
            EXPECT_EQ(chat->composer()->budgetCard(), nullptr) << "no refusal card after an admitted turn";
            ++ran;
        }
    });
    ASSERT_EQ(status, 0);
    EXPECT_GE(ran, 2) << "long turns ran before the limit";
    ASSERT_FALSE(refusal.empty()) << "the chat reached the model's positions";
    EXPECT_NE(refusal.find("Kimi K3 reads at most 4095 in one conversation. Start a new chat to keep going."),
              std::string::npos)
        << refusal;
    for (const char* memoryWord : {" GB", " MB", "budget", "Storage"})
        EXPECT_EQ(refusal.find(memoryWord), std::string::npos) << memoryWord << " in: " << refusal;
    EXPECT_EQ(actions, std::vector<ChatNoticeAction>{ChatNoticeAction::newChat});
}

// The window's refusal widgets that are shown: budget refusal cards, named-error cards and notices.
std::vector<QWidget*> shellSampleShownRefusals(QWidget& window) {
    std::vector<QWidget*> shown;
    for (QWidget* child : window.findChildren<QWidget*>()) {
        const bool refusal = dynamic_cast<RefusalCard*>(child) != nullptr ||
                             dynamic_cast<NamedErrorCard*>(child) != nullptr ||
                             dynamic_cast<NoticeBanner*>(child) != nullptr;
        if (refusal && child->isVisible()) shown.push_back(child);
    }
    return shown;
}

// A budget too small for what is sent is refused in one place: the card beside the composer, with
// its one action, whichever panel is open beside the chat; none shows while nothing was sent. Its
// raise admits the send, and after the admitted turn no refusal shows anywhere.
TEST(ShellSampleEndToEnd, ARefusedSendShowsOneRefusalBesideTheComposerAndAnAdmittedTurnNone) {
    ShellSampleHome home;
    const int status = home.run({"-CorvaneSampleModel", home.sample.string()}, [&](CorvaneWindow& window) {
        const ShellSampleQuitAfter quit;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const std::shared_ptr<AppModel>& model = window.services().model;
        ConversationView* chat = windowtest::openChat(window);
        ASSERT_NE(chat, nullptr);
        const Uuid id = chat->conversationID();
        const auto inEachPanel = [&](const std::string& when, const std::function<void()>& check) {
            for (const AppModel::ConversationPanel panel :
                 {AppModel::ConversationPanel::chatSettings, AppModel::ConversationPanel::instruments}) {
                SCOPED_TRACE(when + (panel == AppModel::ConversationPanel::chatSettings ? ", chat settings open"
                                                                                        : ", instruments open"));
                model->setConversationPanel(panel);
                QApplication::processEvents();
                check();
            }
        };

        model->setMemoryBudget(1'000'000, id);
        QApplication::processEvents();
        inEachPanel("a refused budget with nothing typed",
                    [&] { EXPECT_TRUE(shellSampleShownRefusals(window).empty()) << "nothing was sent"; });

        shellSamplePaste(window, *chat, shellSampleWords(40));
        if (::testing::Test::HasFatalFailure()) return;
        shellSampleSendDraft(*chat);
        QTest::qWait(50);
        ASSERT_TRUE(model->conversation(id)->messages.empty()) << "the refused send stored nothing";
        inEachPanel("after a refused send", [&] {
            RefusalCard* card = chat->composer()->budgetCard();
            ASSERT_NE(card, nullptr);
            EXPECT_EQ(shellSampleShownRefusals(window), std::vector<QWidget*>{card})
                << "one refusal, beside the composer";
            EXPECT_TRUE(chat->composer()->isAncestorOf(card));
            ASSERT_NE(card->raiseButton(), nullptr) << "its one action";
            EXPECT_TRUE(card->raiseButton()->isVisible());
        });
        window.grab().save(
            QString::fromStdString((shellSampleScreenshotFolder() / "refusal-in-one-place.png").string()));

        QTest::mouseClick(chat->composer()->budgetCard()->raiseButton(), Qt::LeftButton);
        QApplication::processEvents();
        EXPECT_TRUE(model->canSendNow(id)) << "the raise admits what is sent";
        shellSampleSendDraft(*chat);
        shellSampleWaitForTurn(window, *chat, "the turn after the raise");
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_EQ(model->conversation(id)->messages.size(), 2u) << "the turn was admitted";
        inEachPanel("after an admitted turn", [&] {
            const std::vector<QWidget*> shown = shellSampleShownRefusals(window);
            EXPECT_TRUE(shown.empty()) << shown.size() << " refusal widgets shown";
        });
        window.grab().save(
            QString::fromStdString((shellSampleScreenshotFolder() / "no-refusal-after-admitted-turn.png").string()));
    });
    ASSERT_EQ(status, 0);
}

// Floor pressed once stays chosen as the chat grows: each long turn after it is priced at the
// Floor its prompt needs then, shown selected on the dial and admitted without Floor pressed again,
// until the chat reaches the model's positions and their words show. A budget set by hand on the
// dial does not move as its chat grows.
TEST(ShellSampleEndToEnd, FloorPressedOnceFollowsTheGrowingChatAndAHandSetBudgetStays) {
    ShellSampleHome home;
    int ran = 0;
    std::vector<std::uint64_t> budgets;
    std::string refusal;
    std::optional<std::uint64_t> handSet;
    std::vector<std::uint64_t> handSetAfter;
    const int status = home.run({"-CorvaneSampleModel", home.sample.string()}, [&](CorvaneWindow& window) {
        const ShellSampleQuitAfter quit;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const std::shared_ptr<AppModel>& model = window.services().model;
        ConversationView* chat = windowtest::openChat(window);
        ASSERT_NE(chat, nullptr);
        const Uuid id = chat->conversationID();
        shellSamplePressPreset(window, 0);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(model->chosenBudgetPreset(id), BudgetPlan::Preset::floor);
        for (int turn = 0; turn < 10 && refusal.empty(); ++turn) {
            shellSamplePaste(window, *chat, shellSampleWords(200));
            if (::testing::Test::HasFatalFailure()) return;
            // A turn opens the instruments in the panel; the chat settings come back with their dial.
            model->setConversationPanel(AppModel::ConversationPanel::chatSettings);
            QApplication::processEvents();
            const Conversation stated = *model->conversation(id);
            const std::optional<BudgetPlan> plan = model->budgetPlan(stated);
            ASSERT_TRUE(plan);
            if (!model->isConversationLengthRefusal(id)) {
                EXPECT_EQ(stated.settings.memoryBudgetBytes, plan->budgetBytesFor(BudgetPlan::Preset::floor))
                    << "turn " << turn << ": the budget is the Floor of the prompt in the composer";
            }
            auto* dial = shellSampleChild<MemoryDialView>(window);
            ASSERT_NE(dial, nullptr);
            EXPECT_TRUE(dial->presets()->buttons()[0]->item().selected) << "turn " << turn << ": Floor is checked";
            const std::size_t before = model->conversation(id)->messages.size();
            budgets.push_back(stated.settings.memoryBudgetBytes);
            shellSampleSendDraft(*chat);
            QTest::qWait(20);
            if (model->isConversationLengthRefusal(id)) {
                refusal = model->runPreparationError(id).value_or("");
                budgets.pop_back();
                EXPECT_EQ(model->conversation(id)->messages.size(), before) << "nothing is stored";
                EXPECT_EQ(chat->composer()->budgetCard(), nullptr) << "no memory refusal beside the composer";
                window.grab().save(QString::fromStdString(
                    (shellSampleScreenshotFolder() / "floor-followed-context-limit.png").string()));
                break;
            }
            shellSampleWaitForTurn(window, *chat, "long turn " + std::to_string(turn));
            if (::testing::Test::HasFatalFailure()) return;
            EXPECT_FALSE(model->runPreparationError(id)) << model->runPreparationError(id).value_or("");
            ASSERT_EQ(model->conversation(id)->messages.size(), before + 2) << "turn " << turn << " was admitted";
            EXPECT_EQ(chat->composer()->budgetCard(), nullptr) << "no refusal card after an admitted turn";
            if (ran == 2)
                window.grab().save(
                    QString::fromStdString((shellSampleScreenshotFolder() / "floor-followed-turn.png").string()));
            ++ran;
        }

        // A budget stepped on the dial by hand is the chat's until it is set again.
        window.commands()->newChat()->trigger();
        QApplication::processEvents();
        chat = window.layout()->conversation();
        ASSERT_NE(chat, nullptr);
        const Uuid other = chat->conversationID();
        ASSERT_NE(other, id);
        // Steps well above Generous, so that the hand-set figure holds the two turns below.
        shellSamplePressPreset(window, 2);
        if (::testing::Test::HasFatalFailure()) return;
        auto* dial = shellSampleChild<MemoryDialView>(window);
        ASSERT_NE(dial, nullptr);
        dial->dial()->setFocus();
        for (int step = 0; step < 8; ++step) QTest::keyClick(dial->dial(), Qt::Key_Right);
        QApplication::processEvents();
        EXPECT_FALSE(model->chosenBudgetPreset(other)) << "a budget set by hand follows no preset";
        handSet = model->conversation(other)->settings.memoryBudgetBytes;
        for (int turn = 0; turn < 2; ++turn) {
            shellSamplePaste(window, *chat, shellSampleWords(40));
            if (::testing::Test::HasFatalFailure()) return;
            handSetAfter.push_back(model->conversation(other)->settings.memoryBudgetBytes);
            const std::optional<BudgetPlan> plan = model->budgetPlan(*model->conversation(other));
            ASSERT_TRUE(plan);
            ASSERT_TRUE(model->canSendNow(other))
                << "turn " << turn << ": " << plan->budgetBytes << " against a Floor of "
                << plan->budgetBytesFor(BudgetPlan::Preset::floor);
            shellSampleSendDraft(*chat);
            shellSampleWaitForTurn(window, *chat, "hand-set turn " + std::to_string(turn));
            if (::testing::Test::HasFatalFailure()) return;
            handSetAfter.push_back(model->conversation(other)->settings.memoryBudgetBytes);
        }
    });
    ASSERT_EQ(status, 0);
    EXPECT_GE(ran, 3) << "long turns admitted at the followed Floor";
    for (std::size_t i = 1; i < budgets.size(); ++i)
        EXPECT_GT(budgets[i], budgets[i - 1]) << "the Floor grows with the chat, turn " << i;
    ASSERT_FALSE(refusal.empty()) << "the chat reached the model's positions";
    EXPECT_NE(refusal.find("reads at most 4095 in one conversation. Start a new chat to keep going."),
              std::string::npos)
        << refusal;
    ASSERT_TRUE(handSet);
    ASSERT_EQ(handSetAfter.size(), 4u);
    for (const std::uint64_t after : handSetAfter) EXPECT_EQ(after, *handSet) << "the hand-set budget stays";
}

}  // namespace
}  // namespace corvane
