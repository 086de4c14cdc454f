#include <gtest/gtest.h>
#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/ChatModelPath.hpp"
#include "chat/FolderDocuments.hpp"
#include "chat/LocalFolderVerification.hpp"
#include "hub/digests/FileDigestComputer.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "qwen4/run/tests/Qwen4RunEngineFixture.hpp"
#include "qwen4/terminal-chat/Qwen4ChatDialogue.hpp"
#include "qwen4/terminal-chat/Qwen4ContainerDocuments.hpp"
#include "qwen4/terminal-chat/Qwen4RunnerChatEngine.hpp"
#include "runs/contract/RunError.hpp"
#include "tokenizers/qwen4/Qwen4StreamingDecoder.hpp"
#include "tokenizers/testing/ByteLevelBpeGenerator.hpp"
#include "tokenizers/testing/Qwen4RankFileGenerator.hpp"
#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<const Qwen4Tokenizer> seededTokenizer() {
    static const auto tokenizer = std::make_shared<const Qwen4Tokenizer>(
        tokenizertesting::joinedLines(tokenizertesting::rankFileLines(tokenizertesting::seededQwen4Ranks(11).tokens)));
    return tokenizer;
}

std::string digestOf(const std::string& text) { return sha256Hex(std::string_view(text)); }

TEST(Qwen4ChatDialogue, KeysChainOverTheStoredTurnsAndTheContinuationExtendsTheEncodedHistory) {
    Qwen4ChatDialogue dialogue(seededTokenizer(), "c1");
    const std::string root = digestOf(std::string("corvane-qwen4-chat-v1\0off", 25));
    EXPECT_EQ(dialogue.historyKey(), root);

    const auto first = dialogue.promptIDsWith("hello there");
    const Qwen4ChatContext c1 = dialogue.context();
    EXPECT_EQ(c1.conversationID, "c1");
    EXPECT_EQ(c1.historyKeyBeforeUser, root);
    EXPECT_EQ(c1.historyKeyThroughUser, digestOf(root + std::string(1, '\0') + "user" + '\0' + "hello there"));
    EXPECT_TRUE(c1.continuationTokenIDs.empty());

    // The reply's ids as the run reports them: the answer, then a stop id and whatever followed.
    const std::vector<std::int64_t> answerIDs = seededTokenizer()->encode("a reply", false);
    std::vector<std::int64_t> generated = answerIDs;
    generated.push_back(*Qwen4Tokenizer::stopTokenIDs().begin());
    generated.push_back(answerIDs.front());
    EXPECT_EQ(c1.decodeAnswer(generated), "a reply");
    EXPECT_TRUE(dialogue.isReplyStop(*Qwen4Tokenizer::stopTokenIDs().begin()));
    EXPECT_FALSE(dialogue.isReplyStop(answerIDs.front()));

    dialogue.appendTurn("hello there", answerIDs);
    const std::string afterAnswer =
        digestOf(c1.historyKeyThroughUser + std::string(1, '\0') + "assistant" + '\0' + "a reply");
    EXPECT_EQ(dialogue.historyKey(), afterAnswer);

    const auto second = dialogue.promptIDsWith("and again");
    const Qwen4ChatContext c2 = dialogue.context();
    EXPECT_EQ(c2.historyKeyBeforeUser, afterAnswer);
    ASSERT_FALSE(c2.continuationTokenIDs.empty());
    // The whole conversation's prompt is the stored history up to its answer's closing marker
    // (where a held state stops: the marker is the reply's stop id), then the continuation ids:
    // what a held state continues with is what a fresh prefill would read.
    const Qwen4ChatEncoding history{dialogue.messages(), Qwen4ChatDialogue::effort, false};
    std::vector<std::int64_t> continued = history.encode(*seededTokenizer());
    const std::vector<std::int64_t> lineFeed = seededTokenizer()->encode("\n", false);
    ASSERT_EQ(lineFeed.size(), 1u);
    ASSERT_EQ(continued.back(), lineFeed.front());
    continued.pop_back();
    continued.insert(continued.end(), c2.continuationTokenIDs.begin(), c2.continuationTokenIDs.end());
    EXPECT_EQ(second, continued);
    EXPECT_LT(first.size(), second.size());
}

TEST(Qwen4ChatDialogue, ReplyTextHoldsBackPartialCharacters) {
    const Qwen4ChatDialogue dialogue(seededTokenizer(), "c");
    const std::string text = "caf\xC3\xA9 ok";
    const auto ids = seededTokenizer()->encode(text, false);
    const auto stream = dialogue.replyText();
    std::string shown;
    for (const auto id : ids) {
        const std::string piece = stream->push(id);
        shown += piece;
        EXPECT_EQ(utf8CompletePrefixLength(shown), shown.size());
    }
    shown += stream->finish();
    EXPECT_EQ(shown, text);
}

class Qwen4RunnerChatEngineTest : public ::testing::Test {
protected:
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(location_, ignored);
    }
    // A fresh copy of the generated chat container.
    fs::path copiedContainer() {
        location_ = fs::temp_directory_path() / ("qwen4-terminal-chat-" + std::to_string(::getpid()));
        fs::remove_all(location_);
        testing_support::copyTestArtifact(qwen4runtesting::generatedTree(), location_ / "qwen4");
        return location_ / "qwen4";
    }
    // The copy verified as it stands under the local publication.
    LocalFolderVerification verifiedAsItStands() {
        return verifyContainerFolderAsItStands((location_ / "qwen4").string(), ModelID::qwen4_35bA3b,
                                               Qwen4RunnerChatEngine::localPublicationName);
    }
    // A fresh copy, verified.
    LocalFolderVerification verifiedCopy() {
        (void)copiedContainer();
        return verifiedAsItStands();
    }
    fs::path location_;
};

TEST_F(Qwen4RunnerChatEngineTest, AdmitsTheContainerByItsOwnDigestsAndRunsATurn) {
    const LocalFolderVerification verified = verifiedCopy();
    const auto& evidence = verified.authority->evidence();
    const std::string manifest = qwen4runtesting::fileText(location_ / "qwen4" / "manifest.json");
    EXPECT_EQ(evidence.repository.repoID, "corvane-local/qwen4-container");
    EXPECT_EQ(evidence.repository.revision, digestOf(manifest).substr(0, 40));

    Qwen4ChatDialogue dialogue(seededTokenizer(), "smoke");
    Qwen4RunnerChatEngineOptions options;
    options.containerRoot = verified.authority->rootURL();
    options.authority = verified.authority;
    options.budgetBytes = 3'000'000'000;
    Qwen4RunnerChatEngine engine(options, dialogue);
    EXPECT_EQ(engine.vocabularySize(), qwen4testing::tinyVocabulary);
    const auto settings = engine.settings(std::nullopt);
    EXPECT_EQ(settings.publication, evidence.repository);
    EXPECT_EQ(settings.source, (Qwen4ContainerSource{"corvane/tiny-qwen4", qwen4testing::seededRevision(5)}));
    // The chat reads around the page cache and takes the read path from the run's own line.
    EXPECT_TRUE(settings.uncachedReads);
    EXPECT_EQ(engine.readPath(), "");
    ASSERT_TRUE(engine.storageProbe());
    EXPECT_GT(engine.storageProbe()->readSizeBytes, 0);
    EXPECT_EQ(engine.storageProbe()->queueDepth, 4);

    RunSession session = engine.start({3, 4, 5}, 2);
    std::int64_t tokens = 0;
    bool finished = false;
    std::string readPath;
    while (auto event = session.events.next()) {
        if (event->as<RunEvent::Token>()) ++tokens;
        if (event->as<RunEvent::Finished>()) finished = true;
        if (const auto* log = event->as<RunEvent::Log>()) {
            if (log->line.rfind("read path: ", 0) == 0) readPath = log->line;
        }
    }
    EXPECT_TRUE(finished);
    EXPECT_EQ(readPath.rfind("read path: uncached: dense ", 0), 0u) << readPath;
    EXPECT_GE(tokens, 1);
    EXPECT_LE(tokens, 2);
}

// The chat's tokenizer is the rank file read with the container's documents before the
// verification, which then shows that file to be the verified one.
TEST_F(Qwen4RunnerChatEngineTest, TheTokenizerIsTheVerifiedRankFile) {
    FolderDocuments folder(copiedContainer().string());
    const Qwen4ContainerDocuments documents = Qwen4ContainerDocuments::read(folder);
    const LocalFolderVerification verified = verifiedAsItStands();
    EXPECT_NO_THROW(folder.requireVerified(*verified.authority));
    const Qwen4Tokenizer fromDisk(qwen4runtesting::fileText(location_ / "qwen4" / "tiktoken.model"));
    for (const std::string text : {"hello there", "caf\xC3\xA9 ok, 42 times"}) {
        EXPECT_EQ(documents.tokenizer->encode(text, false), fromDisk.encode(text, false)) << text;
    }
    // Another seed's rank file encodes differently, so the comparison above can fail.
    EXPECT_NE(documents.tokenizer->encode("hello there", false), seededTokenizer()->encode("hello there", false));
}

// A rank file changed between the documents' read and the verification is refused by name before a
// turn runs (the same bytes written again are the same file); a licence changed after the
// verification is refused by the authority as the chat checks it.
TEST_F(Qwen4RunnerChatEngineTest, ATokenizerChangedAfterItsReadIsRefused) {
    const auto rewriteInPlace = [](const fs::path& file) {
        std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
        char first = 0;
        stream.read(&first, 1);
        stream.seekp(0);
        stream.put(static_cast<char>(first ^ 0x01));
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        bool refused;
    };
    const std::vector<Case> cases{
        {"replaced by the same bytes",
         [](const fs::path& file) { writeFileAtomically(file.string(), qwen4runtesting::fileText(file)); }, false},
        {"first byte changed in place", rewriteInPlace, true},
        {"removed", [](const fs::path& file) { fs::remove(file); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FolderDocuments folder(copiedContainer().string());
        (void)Qwen4ContainerDocuments::read(folder);
        c.change(location_ / "qwen4" / "tiktoken.model");
        // The folder verifies as it now stands; what refuses it is that the documents read differ.
        std::optional<LocalFolderVerification> verified;
        ASSERT_NO_THROW(verified.emplace(verifiedAsItStands()));
        try {
            folder.requireVerified(*verified->authority);
            EXPECT_FALSE(c.refused) << "the changed rank file was admitted";
        } catch (const std::exception& error) {
            EXPECT_TRUE(c.refused) << error.what();
            EXPECT_NE(std::string(error.what()).find("tiktoken.model"), std::string::npos) << error.what();
        }
    }
    FolderDocuments folder(copiedContainer().string());
    const Qwen4ContainerDocuments documents = Qwen4ContainerDocuments::read(folder);
    const LocalFolderVerification verified = verifiedAsItStands();
    ASSERT_NO_THROW(verified.authority->openFile(documents.index.tokenizer->license)->validateCurrentIdentity());
    rewriteInPlace(location_ / "qwen4" / documents.index.tokenizer->license);
    try {
        verified.authority->openFile(documents.index.tokenizer->license)->validateCurrentIdentity();
        ADD_FAILURE() << "the changed licence was admitted";
    } catch (const ArtifactFilesystemEvidenceError& error) {
        EXPECT_NE(std::string(error.what()).find("LICENSE"), std::string::npos) << error.what();
    }
}

// The need a budget refusal states (BudgetBelowMinimum's minimum, or the "needs at least N B" of a
// turn past what the budget holds); 0 for any other error.
std::uint64_t statedNeed(const RunError& error) {
    if (const auto* below = std::get_if<RunError::BudgetBelowMinimum>(&error.errorCase())) return below->minimum;
    const auto* refusal = std::get_if<RunError::PromptNotSupported>(&error.errorCase());
    if (refusal == nullptr) return 0;
    const std::string marker = "needs at least ";
    const std::size_t at = refusal->reason.find(marker);
    return at == std::string::npos ? 0 : std::stoull(refusal->reason.substr(at + marker.size()));
}

// A turn's end: "finished", or the refusal's text; the refusal itself in `error`.
std::string runToEnd(ChatEngine& engine, const std::vector<std::int64_t>& ids, std::int64_t newTokens,
                     std::optional<RunError>* error = nullptr) {
    try {
        RunSession session = engine.start(ids, newTokens);
        std::string end = "ended without a summary";
        while (auto event = session.events.next()) {
            if (event->as<RunEvent::Finished>()) end = "finished";
        }
        return end;
    } catch (const RunError& refused) {
        if (error) *error = refused;
        return refused.what();
    }
}

TEST_F(Qwen4RunnerChatEngineTest, TheStatedNeedIsTheLeastBudgetAndAdmitsTheSameTurnOnEveryRerun) {
    // As the terminal chat runs it: a turn priced from the documents at a budget far too small, the
    // need that refusal states used as the budget (priced from the documents, then by the runner
    // over the verification, twice in this process), and one byte less.
    // A rerun of the terminal chat is a new process; here the reruns share one, whose earlier runs'
    // threads would each take a malloc arena of their own, so that what the process holds moves by
    // megabytes with thread timing. One arena keeps it where a fresh process would be.
    mallopt(M_ARENA_MAX, 1);
    const LocalFolderVerification verified = verifiedCopy();
    FolderDocuments folder((location_ / "qwen4").string());
    const Qwen4ContainerDocuments documents = Qwen4ContainerDocuments::read(folder);
    Qwen4ChatDialogue dialogue(seededTokenizer(), "least");
    const std::vector<std::int64_t> ids{3, 4, 5, 6, 7, 8, 9, 10};
    constexpr std::int64_t newTokens = 3;
    // The chat's one figure for what this process holds, for every price and run below.
    const auto holdings = std::make_shared<PricedProcessHoldings>();
    const auto options = [&](std::uint64_t budget) {
        Qwen4RunnerChatEngineOptions o;
        o.containerRoot = verified.authority->rootURL();
        o.authority = verified.authority;
        o.budgetBytes = budget;
        o.holdings = holdings;
        return o;
    };
    const auto priceRefusal = [&](std::uint64_t budget) -> std::optional<RunError> {
        try {
            (void)Qwen4RunnerChatEngine::refuseByPrice(options(budget), documents.census, documents.config,
                                                       static_cast<std::int64_t>(ids.size()), newTokens);
        } catch (const RunError& error) {
            return error;
        }
        return std::nullopt;
    };

    const auto tooSmall = priceRefusal(1u << 20);
    ASSERT_TRUE(tooSmall);
    const std::uint64_t need = statedNeed(*tooSmall);
    ASSERT_GT(need, 1u << 20) << tooSmall->what();
    EXPECT_FALSE(priceRefusal(need)) << need;
    const auto justBelow = priceRefusal(need - 1);
    ASSERT_TRUE(justBelow);
    EXPECT_EQ(statedNeed(*justBelow), need) << justBelow->what();

    const Qwen4RunnerChatEngineOptions atNeed = options(need);
    Qwen4RunnerChatEngine engine(atNeed, dialogue);
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // Each run priced afresh, not as the continuation of a held conversation.
        atNeed.heldConversations->releaseAll();
        EXPECT_EQ(runToEnd(engine, ids, newTokens), "finished");
    }
    atNeed.heldConversations->releaseAll();
    Qwen4RunnerChatEngine below(options(need - 1), dialogue);
    std::optional<RunError> refusal;
    EXPECT_NE(runToEnd(below, ids, newTokens, &refusal), "finished");
    ASSERT_TRUE(refusal);
    EXPECT_EQ(statedNeed(*refusal), need) << refusal->what();
}

TEST_F(Qwen4RunnerChatEngineTest, RefusalsBeforeAnyRun) {
    const LocalFolderVerification verified = verifiedCopy();
    Qwen4ChatDialogue dialogue(seededTokenizer(), "r");
    Qwen4RunnerChatEngineOptions options;
    options.containerRoot = verified.authority->rootURL();
    options.authority = verified.authority;
    options.budgetBytes = 1;
    EXPECT_ANY_THROW(Qwen4RunnerChatEngine(options, dialogue));

    fs::remove(location_ / "qwen4" / "manifest.json");
    try {
        (void)verifyContainerFolderAsItStands((location_ / "qwen4").string(), ModelID::qwen4_35bA3b,
                                              Qwen4RunnerChatEngine::localPublicationName);
        ADD_FAILURE() << "a container folder without its manifest was verified";
    } catch (const ChatModelFileError& error) {
        EXPECT_NE(std::string(error.what()).find("holds no manifest.json"), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace corvane
