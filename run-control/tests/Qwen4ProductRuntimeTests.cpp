// The Qwen4 product tokenizer and runtime over the generated chat-preset container under a local
// publication (its rank file identity passed in): loading and its refusals, the tokenizer cache,
// template encoding with the "</think>" split, decoding up to the stop ids, the inspection's ladder
// and ceilings, the chat context and a whole preparation.
#include <gtest/gtest.h>

#include "qwen4/run/Qwen4DecodeRunner.hpp"
#include "qwen4/run/tests/Qwen4RunEngineFixture.hpp"
#include "run-control/runtimes/Qwen4ProductRuntime.hpp"

namespace corvane {
namespace {

using qwen4runtesting::Tree;

// Built on first use and shared by the tests that only read it. A test that changes the
// container's folder must build its own tree, as the cache test does, or the tests after it would
// meet a changed root.
const Tree& sharedQwen4RuntimeTree() {
    static const Tree tree(qwen4runtesting::chatPresetTree());
    return tree;
}

// Takes the source, publication and rank file identity from the generated tree, since the product
// settings would refuse it. Each call returns a settings value with its own tokenizer cache, so
// two tests that call this do not see each other's cached tokenizers.
Qwen4RuntimeSettings qwen4RuntimeTestSettings(const Tree& tree) {
    const Qwen4RunSettings run = tree.settings(std::nullopt);
    return {run.source, run.publication, run.rankFile};
}

// Sets both the root and the authority that verified it. With the root alone, loading and
// inspection both refuse the reference.
ArtifactReference qwen4RuntimeReference(const Tree& tree) {
    ArtifactReference reference;
    reference.root = tree.authority->rootURL();
    reference.runtimeAuthority = tree.authority;
    return reference;
}

// Turns the outcome into text that can be compared exactly. Only an ArtifactNotReady error gives
// its bare reason. Other errors get a prefix, so a failure of the wrong kind cannot pass for the
// expected refusal, and a body that throws nothing gives "accepted".
std::string qwen4RuntimeRefusal(const std::function<void()>& body) {
    try {
        body();
    } catch (const RunError& error) {
        if (const auto* notReady = std::get_if<RunError::ArtifactNotReady>(&error.errorCase())) return notReady->reason;
        return std::string("other run error: ") + error.what();
    } catch (const std::exception& error) {
        return std::string("other error: ") + error.what();
    }
    return "accepted";
}

Message qwen4RuntimeMessage(Message::Role role, std::string text) {
    Message message;
    message.role = role;
    message.text = std::move(text);
    return message;
}

TEST(Qwen4ProductTokenizer, LoadsWithTheEffortAndTheArtifactsIdentity) {
    const Tree& tree = sharedQwen4RuntimeTree();
    const auto tokenizer = Qwen4ProductTokenizer::load(qwen4RuntimeReference(tree), Qwen4ReasoningEffort::high,
                                                       qwen4RuntimeTestSettings(tree));
    const VerifiedTokenizerIdentity& identity = tokenizer->verifiedIdentity();
    EXPECT_EQ(identity.model, ModelID::qwen4_35bA3b);
    EXPECT_EQ(identity.artifactRepository, qwen4runtesting::publicationRepository);
    EXPECT_EQ(identity.artifactRevision, qwen4runtesting::publicationRevision);
    // The source repository and digest are expected from the index the authority verified, not
    // from the settings, which carry no tokenizer digest of their own.
    const ArtifactTokenizerIdentity& published = *tree.authority->evidence().index.tokenizer;
    EXPECT_EQ(identity.sourceRepository, published.sourceRepo);
    EXPECT_EQ(identity.sha256, published.sha256);
    // Searching with rfind from position 0 is a test for a prefix. The revision appears cut to its
    // first 12 characters, and the text after "tokenizer " is left open.
    EXPECT_EQ(tokenizer->provenance().rfind("Qwen4 chat, reasoning effort high, artifact " +
                                                qwen4runtesting::publicationRepository + "@0123456789ab, tokenizer ",
                                            0),
              0u)
        << tokenizer->provenance();
    EXPECT_TRUE(tokenizer->appliesChatTemplate());
    EXPECT_EQ(tokenizer->reasoningEffort(), Qwen4ReasoningEffort::high);
}

TEST(Qwen4ProductTokenizer, RefusesWithoutAuthorityAndWithoutTheBuildsRankFile) {
    const Tree& tree = sharedQwen4RuntimeTree();
    // The folder need not exist: the expected reason is about the missing authority.
    ArtifactReference bare;
    bare.root = "/nowhere";
    EXPECT_EQ(qwen4RuntimeRefusal([&] {
                  Qwen4ProductTokenizer::load(bare, Qwen4ReasoningEffort::off, qwen4RuntimeTestSettings(tree));
              }),
              "Qwen4 tokenizer loading requires complete rooted verification authority");
    // This build names no rank file, so the product settings refuse the tree and cache nothing.
    Qwen4RuntimeSettings unconfigured = qwen4RuntimeTestSettings(tree);
    unconfigured.rankFile = Qwen4TokenizerFileIdentity{};
    EXPECT_NE(qwen4RuntimeRefusal([&] {
                  Qwen4ProductTokenizer::load(qwen4RuntimeReference(tree), Qwen4ReasoningEffort::off, unconfigured);
              }),
              "accepted");
    // A refused load must leave no entry under the artifact's key, or a later load with these
    // settings could be served a tokenizer that was never admitted.
    EXPECT_EQ(unconfigured.tokenizers->find(Qwen4ProductArtifact::artifactKey(*tree.authority)), nullptr);
}

TEST(Qwen4ProductTokenizer, EncodesAssistantTurnsSplitAtThinkingEndAndDecodesUpToTheStopIDs) {
    const Tree& tree = sharedQwen4RuntimeTree();
    const auto tokenizer = Qwen4ProductTokenizer::load(qwen4RuntimeReference(tree), Qwen4ReasoningEffort::low,
                                                       qwen4RuntimeTestSettings(tree));
    // The two assistant turns cover both cases. "plan</think>answer" splits into the reasoning
    // "plan" and the answer "answer", while a turn without the marker is all answer and has no
    // reasoning.
    const std::vector<PromptTurn> turns{{Message::Role::user, "hello"},
                                        {Message::Role::assistant, "plan</think>answer"},
                                        {Message::Role::assistant, "answer"},
                                        {Message::Role::user, "again"}};
    Qwen4ChatEncoding expected;
    expected.messages = {Qwen4ChatMessage::user("hello"), Qwen4ChatMessage::assistant("answer", "plan"),
                         Qwen4ChatMessage::assistant("answer"), Qwen4ChatMessage::user("again")};
    expected.reasoningEffort = Qwen4ReasoningEffort::low;
    // The tokenizer's encode adds the generation prompt itself, so the encoding built by hand must
    // ask for it to give the same ids.
    expected.addGenerationPrompt = true;
    EXPECT_EQ(tokenizer->encode(turns), expected.encode(tokenizer->tokenizer()));

    const std::vector<std::int64_t> hello = tokenizer->tokenizer().encode("hello", false);
    std::vector<std::int64_t> withStop = hello;
    withStop.push_back(Qwen4Tokenizer::imEndID);
    // A real token after the stop id shows that decoding ends at the stop. If the stop id were
    // merely skipped, the text would run on past "hello".
    withStop.push_back(hello.front());
    EXPECT_EQ(tokenizer->decode(withStop), "hello");
    // With a stop id in first place nothing comes before it, so the text is empty, just as it is
    // for no ids at all.
    EXPECT_EQ(tokenizer->decode({Qwen4Tokenizer::endOfTextID, hello.front()}), "");
    EXPECT_EQ(tokenizer->decode({}), "");
}

TEST(Qwen4TokenizerCache, ASecondLoadReusesTheTokenizerAndAReplacedContainerFailsIt) {
    // This test deletes and replaces the container's folder, so it cannot use the shared tree.
    const Tree tree(qwen4runtesting::chatPresetTree());
    const Qwen4RuntimeSettings settings = qwen4RuntimeTestSettings(tree);
    const auto first = loadSharedQwen4Tokenizer(*tree.authority, settings);
    const auto second = loadSharedQwen4Tokenizer(*tree.authority, settings);
    EXPECT_EQ(first.get(), second.get());
    // Another settings value keeps its own tokenizers.
    const Qwen4RuntimeSettings other{settings.source, settings.publication, settings.rankFile};
    EXPECT_NE(loadSharedQwen4Tokenizer(*tree.authority, other).get(), first.get());

    // The same folder replaced by another copy: the root is no longer the verified one.
    std::filesystem::remove_all(tree.location / "qwen4");
    testing_support::copyTestArtifact(tree.source, tree.location / "qwen4");
    // These settings already hold a tokenizer for this artifact, so the failure shows that a
    // cached entry does not spare the check of the root. A copy of the same files is still a
    // different root.
    EXPECT_ANY_THROW(loadSharedQwen4Tokenizer(*tree.authority, settings));
}

TEST(Qwen4ReasoningEffortText, UnknownOrMissingTextIsOff) {
    EXPECT_EQ(parseQwen4ReasoningEffort(std::string("xhigh")), Qwen4ReasoningEffort::xhigh);
    EXPECT_EQ(parseQwen4ReasoningEffort(std::string("low")), Qwen4ReasoningEffort::low);
    // The match is exact in case, so "HIGH" is unknown text. Like "medium", it falls back to off
    // without an error.
    EXPECT_EQ(parseQwen4ReasoningEffort(std::string("HIGH")), Qwen4ReasoningEffort::off);
    EXPECT_EQ(parseQwen4ReasoningEffort(std::string("medium")), Qwen4ReasoningEffort::off);
    EXPECT_EQ(parseQwen4ReasoningEffort(std::nullopt), Qwen4ReasoningEffort::off);
}

TEST(Qwen4ProductRuntime, TheInspectionBuildsTheLadderAndItsCeilings) {
    const Tree& tree = sharedQwen4RuntimeTree();
    const Qwen4RuntimeSettings settings = qwen4RuntimeTestSettings(tree);
    const PreparedArtifactRuntimeInspection inspection = inspectQwen4Artifact(qwen4RuntimeReference(tree), settings);
    // The container is admitted a second time, apart from the inspection, so that the expected
    // ladder and ceilings are computed from it and not read back from the result under test.
    const auto container = Qwen4ProductArtifact::admitContainer(
        tree.authority, settings.source, settings.publication.repoID, settings.publication.revision, settings.rankFile);
    ASSERT_TRUE(inspection.qwen4Ladder.has_value());
    EXPECT_EQ(*inspection.qwen4Ladder,
              Qwen4DialLadder::of(*container, Qwen4MemoryPolicy::current(), qwen4ProcessResidencyCeiling()));
    EXPECT_EQ(inspection.progressLayerCount, container->config().numberOfLayers);
    // One less than the model's positions, so the longest prompt allowed still leaves one position
    // free.
    EXPECT_EQ(inspection.promptTokenCeiling, container->config().maximumPositionCount - 1);
    EXPECT_FALSE(inspection.census.has_value());
    EXPECT_FALSE(inspection.deepSeekLadder.has_value());
    EXPECT_FALSE(static_cast<bool>(inspection.workingSetReserveBytes));
    ASSERT_TRUE(static_cast<bool>(inspection.responseTokenCeiling));

    const Qwen4DialLadder& ladder = *inspection.qwen4Ladder;
    const std::uint64_t budget = 64'000'000'000;
    const auto limit = ladder.largestFittingPositions(Qwen4MemoryRung::floor, budget);
    ASSERT_TRUE(limit.has_value());
    // The last new token needs no position of its own: a prompt of P tokens and n new ones take P
    // + n - 1 positions. With a limit of 100 and a prompt of 10, that allows 100 - 10 + 1 = 91 new
    // tokens.
    EXPECT_EQ(inspection.responseTokenCeiling(budget, 10), *limit - 10 + 1);
    // An empty prompt is the exception to that sum: the answer is the limit itself, not the limit
    // plus one.
    EXPECT_EQ(inspection.responseTokenCeiling(budget, 0), *limit);
    // Here the sum would give -4, and the ceiling is held at 0 instead.
    EXPECT_EQ(inspection.responseTokenCeiling(budget, *limit + 5), 0);
    // One byte fits no positions even on the floor rung, which also gives 0 and not an error.
    EXPECT_EQ(inspection.responseTokenCeiling(1, 10), 0);

    ArtifactReference bare;
    bare.root = "/nowhere";
    EXPECT_EQ(qwen4RuntimeRefusal([&] { inspectQwen4Artifact(bare, settings); }),
              "Qwen4 requires complete verification and a rooted runtime authority");
}

TEST(Qwen4ProductRuntime, TheChatContextFollowsTheLastUserTurn) {
    const Tree& tree = sharedQwen4RuntimeTree();
    const auto tokenizer = Qwen4ProductTokenizer::load(qwen4RuntimeReference(tree), Qwen4ReasoningEffort::high,
                                                       qwen4RuntimeTestSettings(tree));
    const RunnerContext context{tokenizer, std::nullopt};
    Conversation conversation;
    // A context exists only when the last message is a user's. Neither the empty conversation nor
    // the one ending with an assistant's message has one.
    EXPECT_FALSE(makeQwen4ChatContext(conversation, context).has_value());
    conversation.messages = {qwen4RuntimeMessage(Message::Role::user, "hello"),
                             qwen4RuntimeMessage(Message::Role::assistant, "hi")};
    EXPECT_FALSE(makeQwen4ChatContext(conversation, context).has_value());

    conversation.messages.push_back(qwen4RuntimeMessage(Message::Role::user, "again"));
    // This text parses to off, while the tokenizer was loaded with high. The two efforts differ on
    // purpose, so the checks below can tell which of them each part of the context uses.
    conversation.settings.reasoningEffort = "not an effort";
    const auto chat = makeQwen4ChatContext(conversation, context);
    ASSERT_TRUE(chat.has_value());
    // The key is a chain: it starts from the conversation's parsed effort, then takes in each
    // message's role and text in order. The key before the user covers "hello" and "hi", and the
    // key through the user adds "again" to it.
    std::string key = Qwen4ChatHistory::rootKey("off");
    key = Qwen4ChatHistory::key(key, "user", "hello");
    key = Qwen4ChatHistory::key(key, "assistant", "hi");
    EXPECT_EQ(chat->historyKeyBeforeUser, key);
    EXPECT_EQ(chat->historyKeyThroughUser, Qwen4ChatHistory::key(key, "user", "again"));
    // The continuation follows the tokenizer's own effort, not the stored text.
    EXPECT_EQ(chat->continuationTokenIDs,
              Qwen4ChatEncoding::continuationTokenIDs("again", Qwen4ReasoningEffort::high, tokenizer->tokenizer()));
    EXPECT_EQ(chat->conversationID, conversation.id.text());
    const std::vector<std::int64_t> ids = tokenizer->tokenizer().encode("fine", false);
    EXPECT_EQ(chat->decodeAnswer(ids), "fine");
}

TEST(Qwen4ProductRuntime, APreparationCarriesTheInspectionAndAQwen4Runner) {
    const Tree& tree = sharedQwen4RuntimeTree();
    const Qwen4RuntimeSettings settings = qwen4RuntimeTestSettings(tree);
    const ModelRuntime runtime = makeQwen4Runtime(settings);
    EXPECT_EQ(runtime.capabilities.model, ModelID::qwen4_35bA3b);
    EXPECT_TRUE(runtime.artifactCompatibility(tree.authority->evidence().index));
    // The product runtime admits only the published source with the build's rank file.
    EXPECT_FALSE(
        makeQwen4Runtime(Qwen4RuntimeSettings::product()).artifactCompatibility(tree.authority->evidence().index));

    Conversation conversation;
    conversation.messages = {qwen4RuntimeMessage(Message::Role::user, "hello")};
    // The effort travels from the conversation's settings into the prepared tokenizer, where it is
    // read back below.
    conversation.settings.reasoningEffort = "xhigh";
    const PreparedModelRuntime prepared = runtime.preparation(qwen4RuntimeReference(tree), conversation, std::nullopt);
    const PreparedArtifactRuntimeInspection inspection = inspectQwen4Artifact(qwen4RuntimeReference(tree), settings);
    EXPECT_EQ(prepared.qwen4Ladder, inspection.qwen4Ladder);
    EXPECT_EQ(prepared.progressLayerCount, inspection.progressLayerCount);
    EXPECT_EQ(prepared.promptTokenCeiling, inspection.promptTokenCeiling);
    // The two ceilings are functions, so they are compared by their results for one budget and
    // prompt length.
    EXPECT_EQ(prepared.responseTokenCeiling(64'000'000'000, 3), inspection.responseTokenCeiling(64'000'000'000, 3));
    // The preparation hands out its runner and tokenizer through general types, and the casts
    // prove which concrete ones it chose.
    ASSERT_NE(dynamic_cast<Qwen4DecodeRunner*>(prepared.runner.get()), nullptr);
    const auto* tokenizer = dynamic_cast<const Qwen4ProductTokenizer*>(prepared.tokenizer.get());
    ASSERT_NE(tokenizer, nullptr);
    EXPECT_EQ(tokenizer->reasoningEffort(), Qwen4ReasoningEffort::xhigh);

    // A second preparation reuses the cached tokenizer.
    const PreparedModelRuntime again = runtime.preparation(qwen4RuntimeReference(tree), conversation, std::nullopt);
    // Compares the tokenizers inside, not the product tokenizers around them: the outer object
    // carries the conversation's effort, while the inner one is shared through the settings'
    // cache.
    EXPECT_EQ(dynamic_cast<const Qwen4ProductTokenizer*>(again.tokenizer.get())->sharedTokenizer().get(),
              tokenizer->sharedTokenizer().get());
}

}  // namespace
}  // namespace corvane
