// The DeepSeek V4.1 product tokenizer and runtime over the generated tiny V4.1 artifact,
// republished as a known release: the release gate (one field broken per case), size and digest
// checks, template encoding and decoding, the inspection's limits, the runner's scale by budget
// (the policy minimum, one byte more, the 1,048,576 cap) and the session options.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "deepseek-v41/runner/DeepSeekV41ArtifactWorkload.hpp"
#include "deepseek-v41/runner/DeepSeekV41DecodeRunner.hpp"
#include "deepseek-v41/runner/DeepSeekV41MemoryDialInputs.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "run-control/runtimes/DeepSeekV41ProductRuntime.hpp"
#include "run-control/runtimes/DeepSeekV41ProductTokenizer.hpp"
#include "run-control/testing/DeepSeekV41ProductArtifact.hpp"
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Built on first use and shared until the process ends, which spares each test a copy of the
// artifact. Sharing works because the tests only read it: a case's edit changes the evidence of
// its own reference, not the files or `index`.
const runtimetesting::V41ProductArtifact& sharedV41ProductArtifact() {
    static const runtimetesting::V41ProductArtifact artifact;
    return artifact;
}

// Turns a load into one comparable string: "loaded", the reason of an ArtifactNotReady, or a
// prefixed text for other run errors, so that a wrong kind of error cannot pass for an expected
// refusal. Exceptions of other types leave the function and fail the test.
std::string v41LoadOutcome(const ArtifactReference& reference) {
    try {
        DeepSeekV41ProductTokenizer::load(reference);
    } catch (const RunError& error) {
        if (const auto* notReady = std::get_if<RunError::ArtifactNotReady>(&error.errorCase())) return notReady->reason;
        return std::string("other run error: ") + error.what();
    }
    return "loaded";
}

// Several cases expect this same sentence, so it does not tell which field was refused; the case
// name does.
const std::string v41GateRefusal = "the verified artifact does not publish a supported DeepSeek V4.1 chat identity";

// `name` becomes part of the GoogleTest test name, so it must be unique and hold only letters,
// digits and underscores. An empty `edit` leaves the evidence as the artifact describes it.
struct V41GateCase {
    std::string name;
    std::function<void(ArtifactVerificationEvidence&)> edit;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages
// instead of the bytes of the struct.
void PrintTo(const V41GateCase& gate, std::ostream* out) { *out << gate.name; }

class V41TokenizerGateTest : public ::testing::TestWithParam<V41GateCase> {};

// The files on disk are the same for all cases; only the evidence differs, so each outcome follows
// from the edited field.
TEST_P(V41TokenizerGateTest, LoadsOrRefusesWithTheExactSentence) {
    EXPECT_EQ(v41LoadOutcome(sharedV41ProductArtifact().reference(GetParam().edit)), GetParam().expected);
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF, which a plain char can hold.
std::string v41Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Each refused case breaks one thing, starting from evidence that loads. The last three get past
// the identity gate and are refused over a file's size or digest, so their sentences name the
// file. For the tokenizer, a size that differs from the evidence has its own sentence, separate
// from the digest's.
INSTANTIATE_TEST_SUITE_P(
    Cases, V41TokenizerGateTest,
    ::testing::Values(
        V41GateCase{"release", {}, "loaded"},
        V41GateCase{"publicationInOtherLetterCase",
                    [](auto& e) { e.repository.repoID = v41Upper(e.repository.repoID); }, "loaded"},
        V41GateCase{"wrongModel", [](auto& e) { e.model = ModelID::deepseekV4Flash; }, v41GateRefusal},
        V41GateCase{"otherPublicationRepository", [](auto& e) { e.repository.repoID = "selvarek/Other-corvane"; },
                    v41GateRefusal},
        V41GateCase{"upperCaseSourceRevision",
                    [](auto& e) {
                        // The revision is changed in all three places together, so the entries
                        // still agree with one another and only the letter case can cause the
                        // refusal. The publication repository, by contrast, is accepted in another
                        // letter case.
                        const std::string upper = v41Upper(*e.index.repositories[0].revision);
                        e.index.repositories[0].revision = upper;
                        e.index.tokenizer->sourceRevision = upper;
                        e.index.configuration->sourceRevision = upper;
                    },
                    v41GateRefusal},
        V41GateCase{"unknownRelease", [](auto& e) { e.index.repositories[0].revision = std::string(40, 'd'); },
                    v41GateRefusal},
        V41GateCase{"missingTokenizerIdentity", [](auto& e) { e.index.tokenizer.reset(); }, v41GateRefusal},
        V41GateCase{"missingConfigurationIdentity", [](auto& e) { e.index.configuration.reset(); }, v41GateRefusal},
        V41GateCase{"zeroDeclaredBytes", [](auto& e) { e.index.declaredBytes = 0; }, v41GateRefusal},
        V41GateCase{"tokenizerSizeDiffersFromEvidence", [](auto& e) { e.index.tokenizer->bytes += 1; },
                    "tokenizer.json has a different size from the identity published by index.json"},
        V41GateCase{"tokenizerDigest", [](auto& e) { e.index.tokenizer->sha256 = std::string(64, '0'); },
                    "tokenizer.json does not match the size and SHA-256 published by index.json"},
        V41GateCase{"configurationDigest", [](auto& e) { e.index.configuration->sha256 = std::string(64, '0'); },
                    "config.json does not match the size and SHA-256 published by index.json"}),
    [](const auto& info) { return info.param.name; });

// The reference has a root but no authority. Both loaders are expected to report the missing
// authority rather than a problem with the folder, each with its own sentence.
TEST(DeepSeekV41ProductTokenizer, WithoutAuthorityBothLoadersRefuseInTheirOwnWords) {
    ArtifactReference reference;
    reference.root = "/nowhere";
    EXPECT_EQ(v41LoadOutcome(reference),
              "DeepSeek V4.1 tokenizer loading requires complete rooted verification authority");
    try {
        DeepSeekV41ProductTokenizer::loadConfiguration(reference);
        FAIL();
    } catch (const RunError& error) {
        // Comparing the whole case checks the kind of error and its exact reason at once.
        EXPECT_EQ(error.errorCase(),
                  RunError::Case(RunError::ArtifactNotReady{
                      "DeepSeek V4.1 configuration loading requires rooted verification authority"}));
    }
}

TEST(DeepSeekV41ProductTokenizer, EncodesWithTheTemplateAndDecodesUpToTheFirstControl) {
    const auto tokenizer = DeepSeekV41ProductTokenizer::load(sharedV41ProductArtifact().reference());
    const auto& vocabulary = tokenizer->vocabulary();
    const std::int64_t eos = vocabulary.structuralTokenID(tokenString(DeepSeekV41ChatControl::endOfSentence));
    // Two ordinary ids (the low ids of this vocabulary include chat controls).
    std::vector<std::int64_t> plain;
    // Ends after at most eight ids: the tokenizer has six terminal ids, as checked below, so at
    // most six are skipped before two are found.
    for (std::int64_t id = 0; plain.size() < 2; ++id) {
        if (!tokenizer->terminalTokenIDs().contains(id)) plain.push_back(id);
    }
    // The end-of-sentence id and the 9 after it must both vanish, leaving the text of the two
    // plain ids. The next line puts the control first, so nothing remains.
    EXPECT_EQ(tokenizer->decode({plain[0], plain[1], eos, 9}), vocabulary.decode(plain));
    EXPECT_EQ(tokenizer->decode({eos, plain[0]}), "");
    EXPECT_EQ(tokenizer->decode({}), "");
    EXPECT_EQ(tokenizer->terminalTokenIDs().size(), 6u);
    const std::vector<std::int64_t> ids = tokenizer->encode({{Message::Role::user, "hello"}});
    DeepSeekV41NoThinkingChatPrompt prompt{{{DeepSeekV4ChatRole::user, "hello"}}, true};
    // The expected ids come from rendering the template directly, so this checks that encode maps
    // the role and text to the same prompt.
    EXPECT_EQ(ids, DeepSeekV41ChatTemplate::render(prompt, vocabulary));
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids.back(), vocabulary.structuralTokenID(tokenString(DeepSeekV41ChatControl::thinkingEnd)));
    const auto& artifact = sharedV41ProductArtifact();
    // Revisions and the digest are cut to 12 characters, so the artifact's 40-digit revision
    // appears as twelve 2s. Only the digest is followed by an ellipsis.
    EXPECT_EQ(tokenizer->provenance(), "DeepSeek V4.1 no-thinking chat, artifact " +
                                           artifact.release.publicationRepository + "@222222222222, tokenizer " +
                                           artifact.release.sourceRepository + "@" +
                                           artifact.release.sourceRevision.substr(0, 12) + ", SHA-256 " +
                                           tokenizer->verifiedIdentity().sha256.substr(0, 12) + "\u2026");
}

TEST(DeepSeekV41ProductRuntime, TheInspectionCarriesTheConfigurationsLimitsAndTheDialInputs) {
    const ArtifactReference reference = sharedV41ProductArtifact().reference();
    const PreparedArtifactRuntimeInspection inspection = inspectDeepSeekV41Artifact(reference);
    const DeepSeekV41Config configuration = DeepSeekV41ProductTokenizer::loadConfiguration(reference);
    EXPECT_EQ(inspection.progressLayerCount, configuration.numberOfLayers);
    // One position is held back from the prompt, so that even the longest one leaves room for a
    // reply token.
    EXPECT_EQ(inspection.promptTokenCeiling, configuration.maximumPositionCount - 1);
    EXPECT_FALSE(inspection.census.has_value());
    const auto& policy = DeepSeekV41ProductMemoryBudget::currentPolicy();
    // Stays empty if the direct load below throws. The inspection is then expected to carry no
    // ladder either, instead of passing the failure on, so the test holds whether or not the tiny
    // artifact supports a ladder.
    std::optional<DeepSeekV4MemoryDialInputs::ArtifactProfile> direct;
    try {
        direct = DeepSeekV41MemoryDialInputs::load(reference, policy, DeepSeekV41ArtifactWorkload::passTransient());
    } catch (const std::exception&) {}
    EXPECT_EQ(inspection.deepSeekLadder, direct);
    // A response ceiling is present exactly when the ladder could be loaded.
    EXPECT_EQ(static_cast<bool>(inspection.responseTokenCeiling), direct.has_value());
}

TEST(DeepSeekV41ProductRuntime, TheScaleFollowsTheBudgetAboveThePolicysMinimum) {
    const auto& policy = DeepSeekV41ProductMemoryBudget::currentPolicy();
    const std::uint64_t minimum = policy.minimumBudgetBytes;
    // The minimum itself selects the product scale; a single byte more switches to a stated one.
    EXPECT_EQ(deepSeekV41ScaleForBudget(minimum, policy), DeepSeekV41RunnerScale::product());
    EXPECT_EQ(deepSeekV41ScaleForBudget(minimum + 1, policy),
              DeepSeekV41RunnerScale::stated(minimum + 1, policy.floorPromptTokens + policy.floorNewTokens - 1));
    // Each full 4,638 bytes above the minimum add one to the second argument: a surplus of 46,380
    // adds 10, while the surplus of 1 above adds none.
    EXPECT_EQ(deepSeekV41ScaleForBudget(minimum + 4'638 * 10, policy),
              DeepSeekV41RunnerScale::stated(minimum + 4'638 * 10,
                                             policy.floorPromptTokens + policy.floorNewTokens - 1 + 10));
    // The largest budget would give a far higher count by that division, so this shows the cap and
    // that the arithmetic does not wrap.
    EXPECT_EQ(deepSeekV41ScaleForBudget(std::numeric_limits<std::uint64_t>::max(), policy),
              DeepSeekV41RunnerScale::stated(std::numeric_limits<std::uint64_t>::max(), 1'048'576));
}

TEST(DeepSeekV41ProductRuntime, SessionOptionsFollowTheConversationAndItsSessionFile) {
    const auto tokenizer = DeepSeekV41ProductTokenizer::load(sharedV41ProductArtifact().reference());
    Conversation conversation;
    // With no messages there is no first turn to measure, so no options are made.
    EXPECT_FALSE(makeDeepSeekV41SessionOptions(conversation, *tokenizer, std::nullopt).has_value());

    Message first;
    first.role = Message::Role::user;
    first.text = "hello";
    Message reply;
    reply.role = Message::Role::assistant;
    reply.text = "hi";
    Message second = first;
    second.text = "again";
    conversation.messages = {first, reply, second};

    TemporaryFolder folder{"corvane-v41-sessions-"};
    // The "Sessions" folder does not exist yet; the call below has to create it, which the
    // directory check confirms.
    const fs::path file = fs::path(folder.path()) / "Sessions" / "A.v41session";
    const auto options = makeDeepSeekV41SessionOptions(conversation, *tokenizer, file);
    ASSERT_TRUE(options.has_value());
    // Only the first user message is encoded for this count; the reply and the second question are
    // left out.
    EXPECT_EQ(options->firstTurnTokenCount,
              static_cast<std::int64_t>(tokenizer->encode({{Message::Role::user, "hello"}}).size()));
    EXPECT_EQ(options->restoreFrom, file);
    EXPECT_EQ(options->writeTo, file);
    EXPECT_TRUE(fs::is_directory(file.parent_path()));
    EXPECT_EQ(options->checkpoint, DeepSeekV41SessionOptions::Checkpoint::atRelease);
    EXPECT_EQ(options->laterTurns, DeepSeekV41LaterTurnShape::block);
    // The flags follow the roles user, assistant, user. The callback returns the token count of
    // the first `count` messages encoded together, so 2 measures "hello" with "hi".
    EXPECT_EQ(options->laterTurnBlocks,
              DeepSeekV41SessionOptions::makeLaterTurnBlocks({true, false, true}, [&](std::int64_t count) {
                  std::vector<PromptTurn> turns;
                  for (std::int64_t i = 0; i < count; ++i) {
                      turns.push_back({conversation.messages[static_cast<std::size_t>(i)].role,
                                       conversation.messages[static_cast<std::size_t>(i)].text});
                  }
                  return static_cast<std::int64_t>(tokenizer->encode(turns).size());
              }));

    // A session folder that cannot be made turns the session file off, not the turn.
    const fs::path blocked = fs::path(folder.path()) / "blocker";
    // The temporary stream closes at the end of this statement, so a regular file stands at the
    // path before the next call tries to make a folder beneath it.
    std::ofstream(blocked) << "a file where the folder would be";
    const auto without = makeDeepSeekV41SessionOptions(conversation, *tokenizer, blocked / "Sessions" / "B.v41session");
    ASSERT_TRUE(without.has_value());
    EXPECT_FALSE(without->restoreFrom.has_value());
    EXPECT_FALSE(without->writeTo.has_value());
}

TEST(DeepSeekV41ProductRuntime, APreparedRuntimeHasTheStatedScaleAndTheSessionOptions) {
    const ModelRuntime runtime = makeDeepSeekV41Runtime();
    EXPECT_EQ(runtime.capabilities.model, ModelID::deepseekV41Flash);
    EXPECT_TRUE(runtime.artifactCompatibility(sharedV41ProductArtifact().index));
    Conversation conversation;
    // One byte above the minimum is the smallest budget that gives a stated scale, which the
    // runner is checked for below.
    conversation.settings.memoryBudgetBytes = DeepSeekV41ProductMemoryBudget::currentPolicy().minimumBudgetBytes + 1;
    const PreparedModelRuntime prepared =
        runtime.preparation(sharedV41ProductArtifact().reference(), conversation, std::nullopt);
    // The cast gives null for any other runner type, and the assertion then ends the test before
    // the pointer is used.
    const auto* runner = dynamic_cast<const DeepSeekV41DecodeRunner*>(prepared.runner.get());
    ASSERT_NE(runner, nullptr);
    EXPECT_TRUE(runner->scale().isStated());
    EXPECT_TRUE(prepared.promptTokenCeiling.has_value());
}

}  // namespace
}  // namespace corvane
