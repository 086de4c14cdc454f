// The DeepSeek V4.1 chat: the conversation rendered with the replies' ids in place of their text, each
// turn's session options, the model files' agreement, and two turns run end to end over a generated
// runnable artifact verified as it stands: the second continues the session file the first wrote and
// answers as a fresh run of the same prompt does.
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/ChatModelPath.hpp"
#include "chat/FolderDocuments.hpp"
#include "chat/LocalFolderVerification.hpp"
#include "deepseek-v41/chat/V41ChatDialogue.hpp"
#include "deepseek-v41/chat/V41GeneratedRelease.hpp"
#include "deepseek-v41/chat/V41RunnerChatEngine.hpp"
#include "deepseek-v41/generator/V41TinyArtifact.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "verification/testing/VerifiedTree.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using v41generator::V41TinyOptions;
using v41generator::V41TinyPreset;

V41TinyOptions runnableOptions() {
    V41TinyOptions options{V41TinyPreset::unit, 13};
    options.runnable = true;
    return options;
}

// The runnable unit-preset artifact, written once per build tree and shared read-only.
const fs::path& runnableArtifact() {
    static const fs::path folder = testing_support::cachedTestArtifact(
        {"v41-runnable", "v41-tiny-generate unit seed 13 pairs runnable; layout 3"}, [](const fs::path& into) {
            (void)v41generator::writeV41TinyArtifact(v41generator::planV41TinyArtifact(runnableOptions()), into);
        });
    return folder;
}

const V41ChatModel& chatModel() {
    static const V41ChatModel model = [] {
        FolderDocuments documents(runnableArtifact().string());
        return readV41ChatModel(documents, std::nullopt);
    }();
    return model;
}

const DeepSeekV4Vocabulary& vocabulary() { return chatModel().vocabulary; }

std::vector<std::int64_t> templateIDs(const std::vector<DeepSeekV4ChatMessage>& messages) {
    DeepSeekV41NoThinkingChatPrompt prompt;
    prompt.messages = messages;
    prompt.addAssistantGenerationPrefix = true;
    return DeepSeekV41ChatTemplate::render(prompt, vocabulary());
}

std::int64_t control(DeepSeekV41ChatControl which) { return vocabulary().structuralTokenID(tokenString(which)); }

std::vector<std::int64_t> joined(std::initializer_list<std::vector<std::int64_t>> parts) {
    std::vector<std::int64_t> ids;
    for (const auto& part : parts) ids.insert(ids.end(), part.begin(), part.end());
    return ids;
}

// A reply whose ids are its text's encoding renders as the template renders the text; any other ids
// are kept as generated, so the previous prompt and the reply's ids open the next prompt.
TEST(V41ChatConversation, ARepliesIdsStandInForItsText) {
    using Role = DeepSeekV4ChatRole;
    V41ChatConversation conversation;
    const std::vector<std::int64_t> first = conversation.promptIDsWith("Hello there", vocabulary());
    EXPECT_EQ(first, templateIDs({{Role::user, "Hello there"}}));

    conversation.appendTurn("Hello there", vocabulary().encode("Hi, how are you?"));
    EXPECT_EQ(
        conversation.promptIDsWith("Go on.", vocabulary()),
        templateIDs({{Role::user, "Hello there"}, {Role::assistant, "Hi, how are you?"}, {Role::user, "Go on."}}));

    // Ids no text encodes to: a control inside the reply and a byte that is not a character alone.
    V41ChatConversation generated;
    const std::vector<std::int64_t> reply{control(DeepSeekV41ChatControl::user), 0xE2, 120};
    generated.appendTurn("Hello there", reply);
    const std::vector<std::int64_t> next = generated.promptIDsWith("Go on.", vocabulary());
    EXPECT_EQ(next,
              joined({first,
                      reply,
                      {control(DeepSeekV41ChatControl::endOfSentence)},
                      {control(DeepSeekV41ChatControl::user)},
                      vocabulary().encode("Go on."),
                      {control(DeepSeekV41ChatControl::assistant), control(DeepSeekV41ChatControl::thinkingEnd)}}));
    EXPECT_EQ(generated.messages().size(), 2u);
    EXPECT_EQ(generated.messages()[1].replyIDs, reply);
}

// Every turn restores from and writes to the one file at release, its first block is the first
// prompt, and each later user turn is one block from the end-of-sentence the previous run left
// unfed to the end of the new prompt.
TEST(V41ChatConversation, EachTurnsSessionOptions) {
    const fs::path file = "/conversation/session";
    V41ChatConversation conversation;
    const std::vector<std::int64_t> p1 = conversation.promptIDsWith("Hello there", vocabulary());
    const DeepSeekV41SessionOptions one = conversation.sessionOptions(p1, file, vocabulary());
    EXPECT_EQ(one.restoreFrom, file);
    EXPECT_EQ(one.writeTo, file);
    EXPECT_EQ(one.firstTurnTokenCount, static_cast<std::int64_t>(p1.size()));
    EXPECT_EQ(one.checkpoint, DeepSeekV41SessionOptions::Checkpoint::atRelease);
    EXPECT_EQ(one.laterTurns, DeepSeekV41LaterTurnShape::block);
    EXPECT_TRUE(one.laterTurnBlocks.empty());

    const auto n1 = static_cast<std::int64_t>(p1.size());
    conversation.appendTurn("Hello there", {40, 41, 42});
    const std::vector<std::int64_t> p2 = conversation.promptIDsWith("Go on.", vocabulary());
    const DeepSeekV41SessionOptions two = conversation.sessionOptions(p2, file, vocabulary());
    EXPECT_EQ(two.firstTurnTokenCount, n1);
    const std::int64_t replyEnd = n1 + 3;  // the end-of-sentence after the reply's three ids
    const auto n2 = static_cast<std::int64_t>(p2.size());
    EXPECT_EQ(two.laterTurnBlocks, (std::vector<DeepSeekV41PositionRange>{{replyEnd, n2}}));

    conversation.appendTurn("Go on.", {43});
    const std::vector<std::int64_t> p3 = conversation.promptIDsWith("And then?", vocabulary());
    const DeepSeekV41SessionOptions three = conversation.sessionOptions(p3, file, vocabulary());
    EXPECT_EQ(three.firstTurnTokenCount, n1);
    EXPECT_EQ(three.laterTurnBlocks,
              (std::vector<DeepSeekV41PositionRange>{{replyEnd, n2}, {n2 + 1, static_cast<std::int64_t>(p3.size())}}));
}

// The tokenizer and the configuration must agree before anything runs.
TEST(V41ChatModel, RefusesATokenizerThatDisagreesWithTheConfiguration) {
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> edit;
        std::string expected;  // "<tokenizer>" stands for the edited file's path
    };
    const std::vector<Case> cases{
        {"one id fewer",
         [](nlohmann::json& t) {
             auto& vocab = t["model"]["vocab"];
             for (auto entry = vocab.begin(); entry != vocab.end(); ++entry) {
                 if (entry.value() == 255) {
                     vocab.erase(entry);
                     break;
                 }
             }
         },
         "the V4.1 tokenizer and model config declare different vocabulary sizes"},
        {"bos and eos swapped",
         [](nlohmann::json& t) {
             for (auto& token : t["added_tokens"]) {
                 if (token["id"] == 1)
                     token["id"] = 2;
                 else if (token["id"] == 2)
                     token["id"] = 1;
             }
             const auto bos =
                 t["model"]["vocab"][std::string(tokenString(DeepSeekV41ChatControl::beginningOfSentence))];
             t["model"]["vocab"][std::string(tokenString(DeepSeekV41ChatControl::beginningOfSentence))] =
                 t["model"]["vocab"][std::string(tokenString(DeepSeekV41ChatControl::endOfSentence))];
             t["model"]["vocab"][std::string(tokenString(DeepSeekV41ChatControl::endOfSentence))] = bos;
         },
         "the V4.1 tokenizer controls do not match config bos/eos token ids"},
    };
    for (const Case& c : cases) {
        const TemporaryFolder folder("v41-chat-model-");
        nlohmann::json tokenizer =
            nlohmann::json::parse(readWholeFile((runnableArtifact() / "tokenizer.json").string(), testFileCap));
        c.edit(tokenizer);
        const std::string path = folder.file("tokenizer.json");
        std::ofstream(path) << tokenizer.dump();
        try {
            FolderDocuments documents(runnableArtifact().string());
            (void)readV41ChatModel(documents, path);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const ChatModelFileError& error) {
            EXPECT_EQ(error.what(), c.expected) << c.name;
        }
    }
    EXPECT_EQ(chatModel().endOfSentenceID, chatModel().configuration.eosTokenID);
}

// The generated artifact copied so that every file has one link, and verified as it stands.
struct VerifiedCopy {
    TemporaryFolder location{"v41-chat-"};
    std::string folder = location.file("v41");
    LocalFolderVerification verified;

    VerifiedCopy() {
        testing_support::copyTestArtifact(runnableArtifact(), folder);
        verified = verifyFolderAsItStands(folder, ModelID::deepseekV41Flash, {}, testing_support::FixedVolumeProbes{});
    }

    V41RunnerChatEngineOptions options() const {
        V41RunnerChatEngineOptions options;
        options.artifactRoot = folder;
        options.authority = verified.authority;
        options.budgetBytes = 4ull << 30;
        options.minimumBudgetBytes = 64ull << 20;
        options.maximumNewTokens = 4;
        options.queueDepth = 3;
        options.sessionParent = location.path();
        const std::optional<V41GeneratedRelease> generated = generatedV41Release(*verified.authority);
        if (generated) {
            options.knownReleases = {generated->release};
            options.engramConstants = generated->engramConstants;
        }
        return options;
    }
};

DeepSeekV41DecodeRunnerOptions quietRunner() {
    DeepSeekV41DecodeRunnerOptions options;
    options.engineSettings.capturesEnvironment = false;
    return options;
}

struct Reply {
    std::vector<std::int64_t> ids;
    std::vector<RunEvent> events;
    bool finished = false;
};

Reply runReply(V41RunnerChatEngine& engine, const std::vector<std::int64_t>& prompt, std::int64_t tokens) {
    Reply reply;
    RunSession session = engine.start(prompt, tokens);
    while (auto event = session.events.next()) {
        if (const auto* token = event->as<RunEvent::Token>()) reply.ids.push_back(token->token.tokenID);
        if (event->as<RunEvent::Finished>()) reply.finished = true;
        reply.events.push_back(std::move(*event));
    }
    return reply;
}

TEST(V41GeneratedRelease, AGeneratedFolderNamesItsOwnReleaseAndConstants) {
    const VerifiedCopy copy;
    const std::optional<V41GeneratedRelease> generated = generatedV41Release(*copy.verified.authority);
    ASSERT_TRUE(generated.has_value());
    const v41generator::V41TinyPlan plan = v41generator::planV41TinyArtifact(runnableOptions());
    EXPECT_EQ(generated->release.sourceRepository, plan.sourceRepository);
    EXPECT_EQ(generated->release.sourceRevision, plan.sourceRevision);
    EXPECT_EQ(generated->engramConstants, plan.engram.constants);
    EXPECT_NE(generated->line().find("v41-tiny-generate unit seed 13"), std::string::npos) << generated->line();

    // Without the generator's record the folder is an ordinary artifact: the built-in releases hold.
    const TemporaryFolder location("v41-chat-plain-");
    testing_support::copyTestArtifact(runnableArtifact(), location.file("v41"));
    fs::remove(location.file("v41/generator.json"));
    const LocalFolderVerification plain = verifyFolderAsItStands(location.file("v41"), ModelID::deepseekV41Flash, {},
                                                                 testing_support::FixedVolumeProbes{});
    EXPECT_FALSE(generatedV41Release(*plain.authority).has_value());
}

// Turn 1 prefills the first prompt and writes the session file; turn 2 (turn 1, its reply's ids and
// a new user turn) continues from it, reusing every position turn 1 fed, and chooses the ids a fresh
// run of the same prompt chooses. The private session folder is the owner's alone and goes with the
// engine.
TEST(V41RunnerChatEngine, ASecondTurnContinuesTheSessionAndAnswersAsAFreshRun) {
    const VerifiedCopy copy;
    V41ChatDialogue dialogue(chatModel());
    fs::path sessionFolder;
    std::vector<std::int64_t> second;
    Reply continued;
    {
        V41RunnerChatEngine engine(copy.options(), dialogue, quietRunner());
        sessionFolder = engine.sessionFile().parent_path();
        EXPECT_EQ(engine.label(), "DeepSeek V4.1 decode runner, stated scale, unit bundle at " + copy.folder +
                                      ", uncached reads, queue depth 3, session file " + engine.sessionFile().string());
        struct stat status {};
        ASSERT_EQ(::stat(sessionFolder.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u);

        const std::vector<std::int64_t> first = dialogue.promptIDsWith("Hello there");
        const Reply one = runReply(engine, first, 4);
        ASSERT_TRUE(one.finished);
        ASSERT_FALSE(one.ids.empty());
        EXPECT_EQ(v41SessionLines(one.events, engine.sessionFile()),
                  (std::vector<std::string>{"session: first turn", "session file: " + engine.sessionFile().string()}));
        ASSERT_TRUE(fs::is_regular_file(engine.sessionFile()));

        const std::vector<std::int64_t> reply = one.ids.back() == chatModel().endOfSentenceID
                                                    ? std::vector<std::int64_t>(one.ids.begin(), one.ids.end() - 1)
                                                    : one.ids;
        dialogue.appendTurn("Hello there", reply);
        second = dialogue.promptIDsWith("Go on.");
        // The consumed ids (the first prompt and every generated id but the last) open the prompt.
        ASSERT_GT(second.size(), first.size() + one.ids.size());
        EXPECT_TRUE(std::equal(one.ids.begin(), one.ids.end() - 1, second.begin() + static_cast<long>(first.size())));

        continued = runReply(engine, second, 3);
        ASSERT_TRUE(continued.finished);
        const auto reused = static_cast<std::int64_t>(first.size() + one.ids.size()) - 1;
        EXPECT_EQ(v41SessionLines(continued.events, engine.sessionFile()).front(),
                  "session: continued, " + std::to_string(reused) + " positions reused");
        ASSERT_TRUE(engine.lastSessionOptions().has_value());
        EXPECT_EQ(engine.lastSessionOptions()->firstTurnTokenCount, static_cast<std::int64_t>(first.size()));
    }
    EXPECT_FALSE(fs::exists(sessionFolder));

    V41ChatDialogue freshDialogue(chatModel());
    V41RunnerChatEngine fresh(copy.options(), freshDialogue, quietRunner());
    const Reply alone = runReply(fresh, second, 3);
    ASSERT_TRUE(alone.finished);
    EXPECT_EQ(alone.ids, continued.ids);
}

// What a turn's figures say of its session-state save: the session line and the failed saves.
struct SaveFigures {
    std::string fileLine;
    std::vector<std::string> failedSaves;
};

SaveFigures saveFigures(const Reply& reply, const V41RunnerChatEngine& engine, const V41ChatDialogue& dialogue) {
    return {v41SessionLines(reply.events, engine.sessionFile()).at(1),
            computeChatFigures(reply.events, std::nullopt, {}, dialogue.runReading()).failedSaves};
}

// Files the process writes may grow to `bytes` while this lives (a write past it fails with EFBIG
// instead of raising SIGXFSZ).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &before_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = before_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &before_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit before_{};
    void (*previous_)(int) = SIG_DFL;
};

// A save that fails says so with the file and the system's words, in the session line and among the
// figures' failed saves, and an earlier turn's file still there does not make it read as saved: turn
// 2 grows the file past a size limit (EFBIG, turn 1's file kept), turn 3 finds a folder where its
// file goes (EISDIR at the rename).
TEST(V41RunnerChatEngine, ASaveThatFailsNamesTheFileAndWhy) {
    const VerifiedCopy copy;
    V41ChatDialogue dialogue(chatModel());
    V41RunnerChatEngine engine(copy.options(), dialogue, quietRunner());
    const std::string file = engine.sessionFile().string();
    const auto turn = [&](const std::string& text) {
        const Reply reply = runReply(engine, dialogue.promptIDsWith(text), 3);
        EXPECT_TRUE(reply.finished);
        const std::vector<std::int64_t> ids = !reply.ids.empty() && reply.ids.back() == chatModel().endOfSentenceID
                                                  ? std::vector<std::int64_t>(reply.ids.begin(), reply.ids.end() - 1)
                                                  : reply.ids;
        dialogue.appendTurn(text, ids);
        return saveFigures(reply, engine, dialogue);
    };
    const auto failure = [&](const char* call, int error) {
        return call + std::string(" failed for '") + file + "': " + systemErrorText(error) + " (errno " +
               std::to_string(error) + ")";
    };

    const SaveFigures first = turn("Hello there");
    EXPECT_EQ(first.fileLine, "session file: " + file);
    EXPECT_TRUE(first.failedSaves.empty());
    const auto firstBytes = fs::file_size(file);

    SaveFigures second;
    {
        const FileSizeLimit limit(firstBytes);
        second = turn("Go on.");
    }
    EXPECT_EQ(second.fileLine, "session file: " + file + " (not written: " + failure("write", EFBIG) + ")");
    EXPECT_EQ(second.failedSaves, std::vector<std::string>{"the session state: " + failure("write", EFBIG)});
    EXPECT_EQ(fs::file_size(file), firstBytes);

    fs::remove(file);
    fs::create_directories(fs::path(file) / "occupied");
    const SaveFigures third = turn("And then?");
    EXPECT_EQ(third.fileLine, "session file: " + file + " (not written: " + failure("rename", EISDIR) + ")");
    EXPECT_EQ(third.failedSaves, std::vector<std::string>{"the session state: " + failure("rename", EISDIR)});
}

// A session folder that a chat killed outright left behind (its lock free) is removed when the next
// engine starts; the folder of an engine that still lives is kept.
TEST(V41RunnerChatEngine, TheNextEngineRemovesAKilledChatsSessionFolder) {
    const VerifiedCopy copy;
    V41ChatDialogue dialogue(chatModel());
    const V41RunnerChatEngine living(copy.options(), dialogue, quietRunner());
    const fs::path stale = fs::path(copy.location.path()) / "v41-session-0B8E3B5C-0000-4000-8000-00000000DEAD";
    fs::create_directories(stale);
    std::ofstream(stale / ".lock") << "";
    std::ofstream(stale / V41RunnerChatEngine::sessionFileName) << "left by a killed chat";

    const V41RunnerChatEngine next(copy.options(), dialogue, quietRunner());

    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::is_directory(living.sessionFile().parent_path()));
    EXPECT_TRUE(fs::is_directory(next.sessionFile().parent_path()));
    EXPECT_TRUE(
        living.sessionFile().parent_path().filename().string().starts_with(V41RunnerChatEngine::sessionFolderPrefix));
}

}  // namespace
}  // namespace corvane
