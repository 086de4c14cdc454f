// The DeepSeek V4 chat's dialogue and engine: the reply's text streamed whole characters at a
// time, the dialogue's prompt, stop and turns, the artifact root of a model folder, and a reply run
// end to end on the V4 decode runner over the shared tiny artifact verified as it stands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <span>

#include <nlohmann/json.hpp>

#include "chat/DeepSeekReplyText.hpp"
#include "chat/FolderDocuments.hpp"
#include "chat/LocalFolderVerification.hpp"
#include "deepseek-v4/artifacts/testing/RepackedArtifact.hpp"
#include "deepseek-v4/chat/V4ChatDialogue.hpp"
#include "deepseek-v4/chat/V4RunnerChatEngine.hpp"
#include "deepseek-v4/generator/V4CheckpointGenerator.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "runs/contract/RunError.hpp"
#include "verification/testing/VerifiedTree.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Built on the first call and shared by the tests after it, which only read it.
const DeepSeekV4Vocabulary& engineTestVocabulary() {
    static const DeepSeekV4Vocabulary instance(
        v4generator::v4TinyTokenizerJson(v4generator::v4TinyPresetOptions(v4generator::V4TinyPreset::unit, 1)));
    return instance;
}

// Pushes the ids one at a time and adds whatever finish still gives. When asked for, pieces gets
// one entry per id, empty ones included, but not the text from finish.
std::string streamed(const std::vector<std::int64_t>& ids, std::vector<std::string>* pieces = nullptr) {
    DeepSeekReplyText text(engineTestVocabulary());
    std::string all;
    for (const std::int64_t id : ids) {
        const std::string piece = text.push(id);
        if (pieces) pieces->push_back(piece);
        all += piece;
    }
    return all + text.finish();
}

// The replies cover characters of two, three and four bytes, an end-of-sentence in the middle and
// an empty reply. The stream does not cut: the text after the end-of-sentence id is expected too,
// because cutting is the dialogue's work.
TEST(DeepSeekReplyText, TheWholeReplyEqualsTheVocabularysDecode) {
    const DeepSeekV4Vocabulary& vocabulary = engineTestVocabulary();
    const std::int64_t eos = vocabulary.structuralTokenID(tokenString(DeepSeekV4ChatControl::endOfSentence));
    const std::vector<std::vector<std::int64_t>> replies = {
        vocabulary.encode("plain words, and more words"),
        vocabulary.encode("caf\xC3\xA9 \xE2\x82\xAC 100 \xF0\x9F\x99\x82 done"),
        {5, 6, eos, 7},
        {vocabulary.baseTokenCount() + 40, 8},  // an id past the vocabulary
        {},
    };
    for (const auto& ids : replies) {
        EXPECT_EQ(streamed(ids), vocabulary.decode(std::span<const std::int64_t>(ids)));
    }
}

TEST(DeepSeekReplyText, HoldsBackACharacterUntilItsLastByteArrives) {
    const DeepSeekV4Vocabulary& vocabulary = engineTestVocabulary();
    // A character the vocabulary spells with more than one id: its first ids alone decode to U+FFFD,
    // which must not be shown; the character appears whole, once.
    for (const std::string character : {"\xF0\x9F\x99\x82", "\xE2\x82\xAC", "\xE4\xB8\xAD", "\xC3\xA9"}) {
        const std::vector<std::int64_t> split = vocabulary.encode(character);
        // A character with a single id arrives whole at once and cannot show the holding back, so
        // the next candidate is tried.
        if (split.size() < 2) continue;
        // Encoded apart from the character, so that no merge across the two can change the ids in
        // split.
        std::vector<std::int64_t> ids = vocabulary.encode("a ");
        ids.insert(ids.end(), split.begin(), split.end());
        std::vector<std::string> pieces;
        EXPECT_EQ(streamed(ids, &pieces), "a " + character);
        for (const std::string& piece : pieces) EXPECT_EQ(piece.find("\xEF\xBF\xBD"), std::string::npos) << piece;
        // The last id itself must release the character; had it come only from finish, the whole
        // text would still match but this piece would not.
        EXPECT_EQ(pieces.back(), character);
        // One character with several ids is enough. Falling out of the loop means that nothing was
        // tested, which is a failure.
        return;
    }
    FAIL() << "the vocabulary spells every candidate character with one id";
}

// Drives a dialogue and a bare conversation side by side with the same turns and vocabulary, so
// that each prompt of the dialogue can be compared with the conversation's.
TEST(V4ChatDialogue, RendersTheConversationStopsAtEndOfSentenceAndKeepsTurns) {
    const auto options = v4generator::v4TinyPresetOptions(v4generator::V4TinyPreset::unit, 1);
    TemporaryFolder folder;
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the documents are read.
    std::ofstream(folder.file("config.json")) << v4generator::v4TinyConfigDocument(options).dump(2);
    std::ofstream(folder.file("tokenizer.json")) << v4generator::v4TinyTokenizerJson(options);
    FolderDocuments documents(folder.path());
    V4ChatDialogue dialogue(readV4ChatModel(documents, folder.file("tokenizer.json")));
    V4ChatConversation conversation;
    EXPECT_EQ(dialogue.promptIDsWith("hello"), conversation.promptIDsWith("hello", dialogue.model().vocabulary));
    EXPECT_TRUE(dialogue.isReplyStop(options.eosTokenID()));
    EXPECT_FALSE(dialogue.isReplyStop(options.bosTokenID()));
    EXPECT_EQ(dialogue.vocabularySize(), options.vocabularySize());
    const std::vector<std::int64_t> reply = dialogue.model().vocabulary.encode("fine");
    dialogue.appendTurn("hello", reply);
    conversation.appendTurn("hello", reply, dialogue.model().vocabulary);
    // Equal prompts here show that the dialogue stored the turn, as the conversation beside it
    // did.
    EXPECT_EQ(dialogue.promptIDsWith("again"), conversation.promptIDsWith("again", dialogue.model().vocabulary));
    // The comparison is of vectors, so the order of the terms counts as well as their names.
    EXPECT_EQ(dialogue.runReading().ioWaitTerms,
              (std::vector<std::string>{"deterministicRead", "expertIOWait", "outputHeadRead", "engramPageRead"}));
}

// The shared tiny artifact, copied so that every file has one link, and verified as it stands.
struct VerifiedCopy {
    // Must stay the first member: members are initialized in order of declaration, and folder is
    // computed from it.
    TemporaryFolder location;
    std::string folder = location.file("v4");
    LocalFolderVerification verified;

    VerifiedCopy() {
        // The copy has to be complete before the verification, which reads the folder as it stands
        // at that moment.
        testing_support::copyTestArtifact(testing_v4::repackedArtifact(), folder);
        verified = verifyFolderAsItStands(folder, ModelID::deepseekV4Flash, {}, testing_support::FixedVolumeProbes{});
    }

    // A budget of 4 GiB over a minimum of 64 MiB puts the engine on the dial scale. Tests lower
    // the budget to reach the stated scale or a refusal.
    V4RunnerChatEngineOptions options() const {
        V4RunnerChatEngineOptions options;
        options.artifactRoot = folder;
        options.authority = verified.authority;
        options.budgetBytes = 4ull << 30;
        options.minimumBudgetBytes = 64ull << 20;
        options.maximumNewTokens = 8;
        options.queueDepth = 3;
        options.vocabularySize = 1;
        return options;
    }
};

// Runner options with the capture of the environment switched off and no logits dump.
DeepSeekV4DecodeRunnerOptions quietRunner() {
    DeepSeekV4DecodeRunnerOptions options;
    options.engineSettings.capturesEnvironment = false;
    options.engineSettings.logitsDump = nullptr;
    return options;
}

TEST(V4RunnerChatEngine, ARunOfTheVerifiedArtifactFinishesWithTheReferencesIds) {
    // Declared before the engine and so destroyed after it, which keeps the artifact's folder in
    // place for the whole run.
    const VerifiedCopy copy;
    V4RunnerChatEngine engine(copy.options(), quietRunner());
    // An assertion that stops the test, because the next lines dereference the probe.
    ASSERT_TRUE(engine.storageProbe());
    EXPECT_EQ(fs::path(engine.storageProbe()->path).extension(), ".mxfp4tile");
    EXPECT_EQ(engine.storageProbe()->queueDepth, 3);

    // The prompt and the expected ids come from the record kept beside the generated checkpoint,
    // so the run is checked against the generator's ids and not against an earlier run.
    std::ifstream recordFile(testing_v4::repackedCheckpoint() / "generator.json");
    const nlohmann::json probe = nlohmann::json::parse(recordFile).at("probe");
    const auto prompt = probe.at("prompt_ids").get<std::vector<std::int64_t>>();
    const auto reference = probe.at("ids").get<std::vector<std::int64_t>>();
    RunSession session = engine.start(prompt, 2);
    std::vector<RunEvent> events;
    std::vector<std::int64_t> ids;
    while (auto event = session.events.next()) {
        // Must come before the move in the next statement, since token points into the event.
        if (const auto* token = event->as<RunEvent::Token>()) ids.push_back(token->token.tokenID);
        events.push_back(std::move(*event));
    }
    // Guards the two indexed reads below; the run was asked for two new ids.
    ASSERT_GE(reference.size(), 2u);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{reference[0], reference[1]}));
    // The figures read the run's own read path line, which names the uncached route the chat asked for.
    const ChatFigures figures = computeChatFigures(events, std::nullopt, engine.readPath(), deepSeekChatRunReading());
    EXPECT_EQ(figures.outcome, "finished");
    EXPECT_EQ(figures.tokenCount, 2);
    EXPECT_TRUE(figures.readPath.starts_with("uncached")) << figures.readPath;
    // VmHWM is the Linux kernel's high-water mark of resident memory, so this expectation is tied
    // to that platform.
    EXPECT_EQ(figures.peakSource, "VmHWM");
    EXPECT_TRUE(figures.ioWaitShare);
    EXPECT_EQ(engine.label(), "DeepSeek V4 decode runner, dial scale, unit bundle at " + copy.folder +
                                  ", uncached reads, queue depth 3");
    V4RunnerChatEngineOptions cached = copy.options();
    cached.uncachedReads = false;
    // A budget equal to the minimum is the lowest one admitted, and it changes the label from the
    // dial scale to the stated one.
    cached.budgetBytes = cached.minimumBudgetBytes;
    EXPECT_EQ(
        V4RunnerChatEngine(cached, quietRunner()).label(),
        "DeepSeek V4 decode runner, stated scale, unit bundle at " + copy.folder + ", page-cache reads, queue depth 3");
}

// Both refusals come from the constructor: no run is started in this test.
TEST(V4RunnerChatEngine, RefusesWhatTheRunnerRefusesBeforeAnyRun) {
    const VerifiedCopy copy;
    V4RunnerChatEngineOptions options = copy.options();
    // One byte under the 64 MiB minimum, the nearest budget that must be refused.
    options.budgetBytes = (64ull << 20) - 1;
    EXPECT_THROW(V4RunnerChatEngine(options, quietRunner()), RunError);

    // A second copy of the same artifact in its own folder: its authority is valid there, so only
    // the folder it names differs.
    const VerifiedCopy other;
    options = copy.options();
    options.authority = other.verified.authority;
    try {
        V4RunnerChatEngine engine(options, quietRunner());
        FAIL() << "an authority over another folder was accepted";
    } catch (const RunError& error) {
        // The whole message is compared, so that a RunError for some other reason does not pass.
        EXPECT_STREQ(error.what(),
                     "the artifact is not ready: the rooted runtime authority does not name the requested V4 artifact");
    }
}

}  // namespace
}  // namespace corvane
