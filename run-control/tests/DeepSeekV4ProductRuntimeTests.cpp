// The DeepSeek V4 product tokenizer and runtime over the generated tiny V4 artifact, republished
// under the product's identity: the identity gate (one field broken per case), size and digest
// checks of the tokenizer and the configuration, vocabulary and control checks against config.json,
// template encoding, decoding that stops at the controls, the inspection with its dial inputs and
// ceilings (budget 2,000,000,000 and one byte more), and a missing dial input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "deepseek-v4/runner/DeepSeekV4DecodeRunner.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "run-control/runtimes/DeepSeekV4ProductRuntime.hpp"
#include "run-control/runtimes/DeepSeekV4ProductTokenizer.hpp"
#include "run-control/testing/DeepSeekV4ProductArtifact.hpp"
#include "tokenizers/deepseek/DeepSeekChatPrompts.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

using runtimetesting::V4ProductArtifact;

// Runs the tokenizer loader, the artifact inspection and the runtime factory against one artifact
// that is built on first use and then shared by const reference. Gate cases hand reference() an
// edit of the evidence and compare the loader's outcome as text. Tests that rewrite files on disk
// build an artifact of their own, because a change to the shared one would reach the tests that
// run after it. In those tests the rewrite comes before the call to reference().
const V4ProductArtifact& sharedV4ProductArtifact() {
    static const V4ProductArtifact artifact;
    return artifact;
}

// Folds a load into one string, so that a case can state success and refusal the same way.
// ArtifactNotReady gives its bare reason, another RunError case gets a prefix that no expected
// sentence carries, and an exception of a different type escapes and fails the test.
std::string v4LoadOutcome(const ArtifactReference& reference) {
    try {
        DeepSeekV4ProductTokenizer::load(reference);
    } catch (const RunError& error) {
        if (const auto* notReady = std::get_if<RunError::ArtifactNotReady>(&error.errorCase())) return notReady->reason;
        return std::string("other run error: ") + error.what();
    }
    return "loaded";
}

// Compared character for character, so a change to the loader's wording has to be made here too.
const std::string v4GateRefusal = "the verified artifact does not publish a supported DeepSeek V4 chat identity";

// One row of the gate table. The name becomes the test's suffix, so it must be unique and made of
// letters, digits or underscores. The edit may be empty, as in the publication row, which leaves
// the evidence as the fixture made it.
struct V4GateCase {
    std::string name;
    std::function<void(ArtifactVerificationEvidence&)> edit;
    std::string expected;
};

// GoogleTest finds this overload by argument-dependent lookup; without it a failing parameter
// would be printed as raw bytes.
void PrintTo(const V4GateCase& gate, std::ostream* out) { *out << gate.name; }

class V4TokenizerGateTest : public ::testing::TestWithParam<V4GateCase> {};

TEST_P(V4TokenizerGateTest, LoadsOrRefusesWithTheExactSentence) {
    EXPECT_EQ(v4LoadOutcome(sharedV4ProductArtifact().reference(GetParam().edit)), GetParam().expected);
}

// The last four rows tell size from digest: a byte count that is off by one yields the size
// sentence, while a wrong digest beside the right size yields the SHA-256 sentence.
INSTANTIATE_TEST_SUITE_P(
    Cases, V4TokenizerGateTest,
    ::testing::Values(
        V4GateCase{"publication", {}, "loaded"},
        V4GateCase{"publicationInOtherLetterCase",
                   [](auto& e) { e.repository.repoID = "SELVAREK/deepseek-v4-flash-0731-CORVANE"; }, "loaded"},
        V4GateCase{"sourceInOtherLetterCase",
                   [](auto& e) {
                       // The source repository and the tokenizer's source are spelled in two
                       // different letter cases, so the row loads only if both are matched without
                       // regard to case.
                       e.index.repositories[0].repoID = "DeepSeek-AI/deepseek-v4-flash-0731";
                       e.index.tokenizer->sourceRepo = "DEEPSEEK-AI/DeepSeek-V4-Flash-0731";
                   },
                   "loaded"},
        V4GateCase{"wrongModel", [](auto& e) { e.model = ModelID::deepseekV41Flash; }, v4GateRefusal},
        V4GateCase{"otherRepository", [](auto& e) { e.repository.repoID = "selvarek/DeepSeek-V4-Flash-corvane"; },
                   v4GateRefusal},
        V4GateCase{"upperCaseSourceRevision",
                   [](auto& e) {
                       // Digits stay as they are and a to f change, so the revision, unlike the
                       // repository ids, is matched with its letter case. The row needs a revision
                       // that holds at least one letter.
                       for (char& c : *e.index.repositories[0].revision) c = static_cast<char>(std::toupper(c));
                   },
                   v4GateRefusal},
        V4GateCase{"otherSource", [](auto& e) { e.index.repositories[0].repoID = "deepseek-ai/DeepSeek-V4-Flash"; },
                   v4GateRefusal},
        V4GateCase{"twoSources", [](auto& e) { e.index.repositories.push_back(e.index.repositories[0]); },
                   v4GateRefusal},
        V4GateCase{"tokenizerOfAnotherRevision",
                   [](auto& e) { e.index.tokenizer->sourceRevision = std::string(40, 'e'); }, v4GateRefusal},
        V4GateCase{"missingTokenizerIdentity", [](auto& e) { e.index.tokenizer.reset(); }, v4GateRefusal},
        V4GateCase{"missingConfigurationIdentity", [](auto& e) { e.index.configuration.reset(); }, v4GateRefusal},
        V4GateCase{"otherRelationship", [](auto& e) { e.index.relationship = "byte_preserving_repack"; },
                   v4GateRefusal},
        V4GateCase{"tokenizerSizeDiffersFromEvidence", [](auto& e) { e.index.tokenizer->bytes += 1; },
                   "tokenizer.json has a different size from the identity published by index.json"},
        V4GateCase{"tokenizerDigest", [](auto& e) { e.index.tokenizer->sha256 = std::string(64, '0'); },
                   "tokenizer.json does not match the size and SHA-256 published by index.json"},
        V4GateCase{"configurationSizeDiffersFromEvidence", [](auto& e) { e.index.configuration->bytes -= 1; },
                   "config.json has a different size from the identity published by index.json"},
        V4GateCase{"configurationDigest", [](auto& e) { e.index.configuration->sha256 = std::string(64, '0'); },
                   "config.json does not match the size and SHA-256 published by index.json"}),
    [](const auto& info) { return info.param.name; });

// The reference has its root set and nothing else. Both refusals speak of authority and not of a
// missing folder, so that check answers first.
TEST(DeepSeekV4ProductTokenizer, WithoutAuthorityBothLoadersRefuseInTheirOwnWords) {
    ArtifactReference reference;
    reference.root = "/nowhere";
    EXPECT_EQ(v4LoadOutcome(reference),
              "DeepSeek V4 tokenizer loading requires complete rooted verification authority");
    // v4LoadOutcome covers load() alone, so this loader is called directly. FAIL() is reached when
    // nothing is thrown, and the comparison in the handler takes in the kind of error as well as
    // its sentence.
    try {
        DeepSeekV4ProductTokenizer::loadConfiguration(reference);
        FAIL();
    } catch (const RunError& error) {
        EXPECT_EQ(error.errorCase(), RunError::Case(RunError::ArtifactNotReady{
                                         "DeepSeek V4 configuration loading requires rooted verification authority"}));
    }
}

// Both rewritten configurations get past the size and digest checks, since the refusals come from
// comparing the parsed values. Each disagreement has its own artifact, so the first cannot hide
// the second.
TEST(DeepSeekV4ProductTokenizer, ConfigurationsThatDisagreeWithTheVocabularyAreRefused) {
    V4ProductArtifact sizes;
    sizes.rewriteConfiguration([](auto& c) { c["vocab_size"] = c["vocab_size"].template get<std::int64_t>() + 1; });
    EXPECT_EQ(v4LoadOutcome(sizes.reference()),
              "the V4 tokenizer and model configuration declare different vocabulary sizes");

    V4ProductArtifact controls;
    controls.rewriteConfiguration([](auto& c) {
        const auto bos = c["bos_token_id"].template get<std::int64_t>();
        // Picks another small id and keeps it distinct from eos. With bos 0 and eos 1 this line
        // gives 1, which collides with eos, and the next line moves it to 2.
        c["bos_token_id"] = bos == 0 ? 1 : 0;
        if (c["bos_token_id"] == c["eos_token_id"]) c["bos_token_id"] = 2;
    });
    EXPECT_EQ(v4LoadOutcome(controls.reference()), "the V4 chat controls do not match config.json bos/eos token ids");
}

TEST(DeepSeekV4ProductTokenizer, EncodesWithTheTemplateAndDecodesUpToTheFirstControl) {
    const auto tokenizer = DeepSeekV4ProductTokenizer::load(sharedV4ProductArtifact().reference());
    const auto& vocabulary = tokenizer->vocabulary();
    const std::int64_t eos = vocabulary.structuralTokenID(tokenString(DeepSeekV4ChatControl::endOfSentence));
    // Decoding ends before eos, so 9 is dropped along with the control and the text is that of 5
    // and 7 alone.
    EXPECT_EQ(tokenizer->decode({5, 7, eos, 9}), vocabulary.decode(std::vector<std::int64_t>{5, 7}));
    EXPECT_EQ(tokenizer->decode({}), "");
    EXPECT_EQ(tokenizer->terminalTokenIDs().size(), 5u);

    const std::vector<std::int64_t> ids = tokenizer->encode(
        {{Message::Role::user, "hello"}, {Message::Role::assistant, "hi"}, {Message::Role::user, "and"}});
    // The same three turns in the template's own types, so encode() is held to the template's ids
    // and not to a list written out here.
    DeepSeekV4NoThinkingChatPrompt prompt{
        {{DeepSeekV4ChatRole::user, "hello"}, {DeepSeekV4ChatRole::assistant, "hi"}, {DeepSeekV4ChatRole::user, "and"}},
        true};
    EXPECT_EQ(ids, DeepSeekV4ChatTemplate::render(prompt, vocabulary));
    // Guards the index below: with fewer than two ids, size() - 2 would wrap around to a huge
    // unsigned value.
    ASSERT_GE(ids.size(), 2u);
    // The prompt ends with the assistant control followed by the end of thinking, so generation
    // starts directly in the answer.
    EXPECT_EQ(ids[ids.size() - 2], vocabulary.structuralTokenID(tokenString(DeepSeekV4ChatControl::assistant)));
    EXPECT_EQ(ids.back(), vocabulary.structuralTokenID(tokenString(DeepSeekV4ChatControl::thinkingEnd)));

    EXPECT_EQ(tokenizer->verifiedIdentity().model, ModelID::deepseekV4Flash);
    const std::string& digest = tokenizer->verifiedIdentity().sha256;
    // Revisions and the digest are cut to their first 12 characters, and the digest is followed by
    // an ellipsis (U+2026). The source revision and the digest are taken from the fixture and the
    // loaded identity, while the artifact's revision is spelled out.
    EXPECT_EQ(tokenizer->provenance(),
              "DeepSeek V4 no-thinking chat, artifact selvarek/DeepSeek-V4-Flash-0731-corvane@111111111111, "
              "tokenizer deepseek-ai/DeepSeek-V4-Flash-0731@" +
                  sharedV4ProductArtifact().index.repositories[0].revision->substr(0, 12) + ", SHA-256 " +
                  digest.substr(0, 12) + "\u2026");
}

TEST(DeepSeekV4ProductRuntime, TheInspectionCarriesTheDialInputsAndTheCeilingsAtBothScales) {
    const ArtifactReference reference = sharedV4ProductArtifact().reference();
    const PreparedArtifactRuntimeInspection inspection = inspectDeepSeekV4Artifact(reference);
    const DeepSeekV4Config configuration = DeepSeekV4ProductTokenizer::loadConfiguration(reference);
    EXPECT_EQ(inspection.progressLayerCount, configuration.numberOfLayers);
    // This inspection leaves the prompt ceiling and the census unset; its memory figures travel in
    // the ladder inputs instead.
    EXPECT_FALSE(inspection.promptTokenCeiling.has_value());
    EXPECT_FALSE(inspection.census.has_value());
    ASSERT_TRUE(inspection.deepSeekLadder.has_value());
    EXPECT_EQ(*inspection.deepSeekLadder, DeepSeekV4MemoryDialInputs::load(reference));
    // Must hold before the calls below, since calling an empty function would throw instead of
    // reporting a failed check.
    ASSERT_TRUE(inspection.responseTokenCeiling);
    const std::uint64_t pool = inspection.deepSeekLadder->expertPoolBytes;
    // A budget of exactly 2,000,000,000 still takes the product scale; at 2,000,000,001 the dial
    // scale is built from the budget itself. The expert pool comes from the ladder inputs in both
    // calls.
    EXPECT_EQ(inspection.responseTokenCeiling(2'000'000'000, 12),
              DeepSeekV4DecodeRunner::newTokenCeiling(DeepSeekV4RunnerScale::product(), 2'000'000'000, configuration,
                                                      12, pool));
    EXPECT_EQ(inspection.responseTokenCeiling(2'000'000'001, 12),
              DeepSeekV4DecodeRunner::newTokenCeiling(DeepSeekV4RunnerScale::dial(2'000'000'001), 2'000'000'001,
                                                      configuration, 12, pool));
}

TEST(DeepSeekV4ProductRuntime, TheRunnersScaleFollowsTheChatsBudget) {
    EXPECT_EQ(deepSeekV4ScaleForBudget(2'000'000'000), DeepSeekV4RunnerScale::product());
    EXPECT_EQ(deepSeekV4ScaleForBudget(2'000'000'001), DeepSeekV4RunnerScale::dial(2'000'000'001));

    const ModelRuntime runtime = makeDeepSeekV4Runtime();
    EXPECT_EQ(runtime.capabilities, DeepSeekV4DecodeRunner(DeepSeekV4RunnerScale::product()).capabilities());
    EXPECT_TRUE(runtime.artifactCompatibility(sharedV4ProductArtifact().index));
    Conversation conversation;
    // One byte above the product budget, so the prepared runner has to take its scale from the
    // conversation and cannot pass with the product default.
    conversation.settings.memoryBudgetBytes = 2'000'000'001;
    const PreparedModelRuntime prepared =
        runtime.preparation(sharedV4ProductArtifact().reference(), conversation, std::nullopt);
    // The runner is held through its base type. The cast gives null for another runner class, and
    // the assertion then stops the test before scale() is called.
    const auto* runner = dynamic_cast<const DeepSeekV4DecodeRunner*>(prepared.runner.get());
    ASSERT_NE(runner, nullptr);
    EXPECT_EQ(runner->scale(), DeepSeekV4RunnerScale::dial(2'000'000'001));
    EXPECT_TRUE(prepared.deepSeekLadder.has_value());
    EXPECT_EQ(prepared.tokenizer->decode({}), "");
}

TEST(DeepSeekV4ProductRuntime, UnreadableDialInputsLeaveOnlyTheLadderAndTheCeilingOut) {
    V4ProductArtifact artifact;
    // A unit manifest that no longer describes its files: the dial's census fails, the
    // configuration still loads.
    const fs::path unit = artifact.folder / "layers00";
    // Without this check a renamed folder or manifest would go unnoticed, and the test would no
    // longer damage a file that the census reads.
    ASSERT_TRUE(fs::exists(unit / "manifest.json"));
    // Adds the owner's write bit and keeps the other permissions, so the truncating open also
    // works on a manifest published read-only.
    fs::permissions(unit / "manifest.json", fs::perms::owner_write, fs::perm_options::add);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the inspection reads the file. The text is valid JSON without any fields.
    std::ofstream(unit / "manifest.json", std::ios::trunc) << "{}";
    const PreparedArtifactRuntimeInspection inspection = inspectDeepSeekV4Artifact(artifact.reference());
    EXPECT_FALSE(inspection.deepSeekLadder.has_value());
    // The ceiling needs the expert pool size from the ladder inputs, so it goes missing with them.
    // The layer count comes from the configuration and stays.
    EXPECT_FALSE(inspection.responseTokenCeiling);
    EXPECT_TRUE(inspection.progressLayerCount.has_value());
}

}  // namespace
}  // namespace corvane
