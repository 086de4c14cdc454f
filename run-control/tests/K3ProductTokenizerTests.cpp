// The Kimi K3 product tokenizer: its identity gate (one field broken per case, raw and coded),
// size and digest checks against index.json, the 163,584 + 256 vocabulary rule, provenance,
// chat-template encoding, decoding that stops at the terminal controls, and the index gate.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "hub/digests/FileDigestComputer.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "run-control/runtimes/K3ProductTokenizer.hpp"
#include "run-control/testing/K3ProductArtifact.hpp"
#include "tokenizers/k3/K3ChatTemplate.hpp"
#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// One folder with the product rank file, shared by every case (each edits only the evidence).
struct K3TokenizerFolder {
    // Every load in this suite that needs real files reads the k3 subfolder made below here,
    // except the short rank file case, which writes a folder of its own.
    TemporaryFolder location{"corvane-k3-tokenizer-"};
    ArtifactIndexIdentity rawIndex;
    ArtifactIndexIdentity codedIndex;

    // The order matters. The k3 folder must exist before the helpers write into it, and rawIndex
    // must hold the returned index before codedIndex copies it.
    K3TokenizerFolder() {
        fs::create_directories(fs::path(location.path()) / "k3");
        rawIndex = runtimetesting::writeK3TokenizerFiles(location.path() + "/k3",
                                                         runtimetesting::k3ProductRankFileText(), false);
        runtimetesting::writeK3StandInPayload(location.path() + "/k3");
        // Both indexes describe the same files on disk and differ only in codedFormatVersion, so a
        // raw and a coded load can share one folder.
        codedIndex = rawIndex;
        codedIndex.codedFormatVersion = 2;
    }

    // Builds a fresh reference for each call. The edit works on an ArtifactVerificationEvidence,
    // and this method is const, so what one case breaks does not reach the shared indexes or the
    // next case. The default edit is an empty function, meaning the evidence is used as built.
    ArtifactReference reference(bool coded, const std::function<void(ArtifactVerificationEvidence&)>& edit = {}) const {
        return runtimetesting::k3ArtifactReference(location.path(), {"k3"}, coded ? codedIndex : rawIndex, coded, edit);
    }
};

// The function-local static is built on the first call and then reused, so the large rank file is
// written once per process however many cases run. Callers get a const reference and have to copy
// an index before changing it.
const K3TokenizerFolder& k3TokenizerFolder() {
    static const K3TokenizerFolder folder;
    return folder;
}

// Folds a load into one string so that a table can compare exact sentences: "loaded" on success,
// the bare reason for ArtifactNotReady, and a prefixed text for another RunError, which therefore
// cannot pass for an expected refusal. Exceptions that are not a RunError are not caught here.
std::string k3TokenizerLoadOutcome(const ArtifactReference& reference, bool coded) {
    try {
        K3ProductTokenizer::load(reference, coded);
    } catch (const RunError& error) {
        // get_if gives null when the error holds another case, which then falls through to the
        // prefixed text. The reason is copied into the return value before the caught error goes
        // away.
        if (const auto* notReady = std::get_if<RunError::ArtifactNotReady>(&error.errorCase())) return notReady->reason;
        return std::string("other run error: ") + error.what();
    }
    return "loaded";
}

// One row of the gate table. The name is also used as the GoogleTest parameter name, so it must be
// unique in the table and consist of letters, digits or underscores. An empty edit expects the
// outcome for unbroken evidence.
struct K3GateCase {
    std::string name;
    bool coded = false;
    std::function<void(ArtifactVerificationEvidence&)> edit;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages.
// Without it the struct would be shown as raw bytes.
void PrintTo(const K3GateCase& gate, std::ostream* out) { *out << gate.name; }

// The identity cases share this one sentence, so the outcome alone does not tell which field was
// refused. That is why each row changes a single field and the unedited rows must load.
const std::string k3GateRefusal = "the verified artifact does not publish a Kimi K3 tokenizer identity";

class K3TokenizerGateTest : public ::testing::TestWithParam<K3GateCase> {};

// The same flag picks the index in the reference and the mode of the load. A disagreement between
// the two can therefore come only from the row's edit.
TEST_P(K3TokenizerGateTest, LoadsOrRefusesWithTheExactSentence) {
    const K3GateCase& gate = GetParam();
    EXPECT_EQ(k3TokenizerLoadOutcome(k3TokenizerFolder().reference(gate.coded, gate.edit), gate.coded), gate.expected);
}

// The rows that load show what the gate tolerates: another letter case in the tokenizer source or
// the coded repository, and another owner for the coded one. The raw repository must match letter
// for letter. In the size row the index declares one byte more than the file has, so the sentence
// must show both numbers. The digest row uses 64 hex digits, so it has the right form and fails
// only on comparison.
INSTANTIATE_TEST_SUITE_P(
    Cases, K3TokenizerGateTest,
    ::testing::Values(
        K3GateCase{"rawArtifact", false, {}, "loaded"}, K3GateCase{"codedArtifact", true, {}, "loaded"},
        K3GateCase{"codedRepositoryInOtherLetterCase", true,
                   [](auto& e) { e.repository.repoID = "SELVAREK/kimi-k3-CODED-corvane"; }, "loaded"},
        K3GateCase{"unpublishedCodedRepository", true,
                   [](auto& e) { e.repository.repoID = "unpublished/Kimi-K3-coded-corvane"; }, "loaded"},
        K3GateCase{"sourceRepositoryInOtherLetterCase", false,
                   [](auto& e) { e.index.tokenizer->sourceRepo = "MoonshotAI/KIMI-K3"; }, "loaded"},
        K3GateCase{"rawRepositoryInOtherLetterCase", false,
                   [](auto& e) { e.repository.repoID = "selvarek/kimi-k3-corvane"; }, k3GateRefusal},
        K3GateCase{"rawArtifactUnderTheCodedRepository", false,
                   [](auto& e) { e.repository.repoID = "selvarek/Kimi-K3-coded-corvane"; }, k3GateRefusal},
        K3GateCase{"wrongModel", false, [](auto& e) { e.model = ModelID::kimiK3Coded; }, k3GateRefusal},
        K3GateCase{"codedModelForRawLoad", true, [](auto& e) { e.model = ModelID::kimiK3; }, k3GateRefusal},
        K3GateCase{"rawWithCodedFormatVersion", false, [](auto& e) { e.index.codedFormatVersion = 2; }, k3GateRefusal},
        K3GateCase{"codedWithoutFormatVersion", true, [](auto& e) { e.index.codedFormatVersion.reset(); },
                   k3GateRefusal},
        K3GateCase{"codedFormatVersionThree", true, [](auto& e) { e.index.codedFormatVersion = 3; }, k3GateRefusal},
        K3GateCase{"otherFormat", false, [](auto& e) { e.index.format = "safetensors"; }, k3GateRefusal},
        K3GateCase{"relationshipWithBlanks", false, [](auto& e) { e.index.relationship = "byte-preserving repack"; },
                   k3GateRefusal},
        K3GateCase{"missingTokenizerIdentity", false, [](auto& e) { e.index.tokenizer.reset(); }, k3GateRefusal},
        K3GateCase{"otherTokenizerSource", false, [](auto& e) { e.index.tokenizer->sourceRepo = "moonshotai/Kimi-K2"; },
                   k3GateRefusal},
        K3GateCase{
            "indexSizeDiffersFromEvidence", false, [](auto& e) { e.index.tokenizer->bytes += 1; },
            "the tokenizer index declares " + std::to_string(runtimetesting::k3ProductRankFileText().size() + 1) +
                " bytes, but the verified file has " + std::to_string(runtimetesting::k3ProductRankFileText().size())},
        K3GateCase{"digest", false, [](auto& e) { e.index.tokenizer->sha256 = std::string(64, 'a'); },
                   "the tokenizer SHA-256 does not match the identity published by index.json"}),
    [](const auto& info) { return info.param.name; });

// Only the root is set, and it names a folder that is not expected to exist. Getting the sentence
// about authority, not one about a file or an identity, shows that this check comes first.
TEST(K3ProductTokenizer, WithoutAuthorityItRefusesBeforeReadingTheEvidence) {
    ArtifactReference reference;
    reference.root = "/nowhere";
    EXPECT_EQ(k3TokenizerLoadOutcome(reference, false),
              "K3 tokenizer loading requires complete rooted verification authority");
}

// The index is the one returned for this short file, so its size and digest agree with what is on
// disk. The load gets past those checks and is refused by the vocabulary rule: 163,583 ranks
// against the required 163,584.
TEST(K3ProductTokenizer, ARankFileOfOneRankTooFewIsRefused) {
    TemporaryFolder location{"corvane-k3-tokenizer-short-"};
    fs::create_directories(fs::path(location.path()) / "k3");
    std::vector<std::string> bytes;
    // Makes one single-byte string for each value from 0 to 255. The count-and-character
    // constructor keeps byte 0 as a string of length one, and the int counter can reach 256 to end
    // the loop.
    for (int b = 0; b < 256; ++b) bytes.emplace_back(1, static_cast<char>(b));
    const ArtifactIndexIdentity index = runtimetesting::writeK3TokenizerFiles(
        location.path() + "/k3", runtimetesting::k3RankFileText(bytes, 163'583), false);
    runtimetesting::writeK3StandInPayload(location.path() + "/k3");
    EXPECT_EQ(k3TokenizerLoadOutcome(runtimetesting::k3ArtifactReference(location.path(), {"k3"}, index, false), false),
              "the verified tokenizer does not have Kimi K3's 163,584 + 256 vocabulary");
}

// Checks the exception type directly, because this failure is expected to arrive as the filesystem
// evidence error and not as a RunError sentence that the outcome helper could return.
TEST(K3ProductTokenizer, ALicenseFileOutsideTheVerifiedTreeFailsTheLoadWithTheAuthoritysError) {
    const ArtifactReference reference =
        k3TokenizerFolder().reference(false, [](auto& e) { e.index.tokenizer->license = "NOTICE"; });
    EXPECT_THROW(K3ProductTokenizer::load(reference, false), ArtifactFilesystemEvidenceError);
}

// Counts through Linux's /proc, so it needs that platform. The iterator itself holds a descriptor
// while it lists the folder. That adds the same one to each count and cancels out when two counts
// are compared.
std::size_t k3TokenizerOpenDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST(K3ProductTokenizer, ARefusedLoadLeavesNoFileOpen) {
    const ArtifactReference digest =
        k3TokenizerFolder().reference(false, [](auto& e) { e.index.tokenizer->sha256 = std::string(64, 'a'); });
    const ArtifactReference size = k3TokenizerFolder().reference(false, [](auto& e) { e.index.tokenizer->bytes = 1; });
    // Taken after both references are built, so descriptors they may hold are in the baseline.
    // Moving it up could make the final comparison fail for a reason other than the loads.
    const std::size_t before = k3TokenizerOpenDescriptors();
    EXPECT_NE(k3TokenizerLoadOutcome(digest, false), "loaded");
    EXPECT_NE(k3TokenizerLoadOutcome(size, false), "loaded");
    EXPECT_EQ(k3TokenizerOpenDescriptors(), before);
}

// The identity keeps the full revisions and digest, while the provenance line shortens each to its
// first 12 characters and ends the digest with an ellipsis.
TEST(K3ProductTokenizer, IdentityAndProvenanceNameTheArtifactAndTheSource) {
    const auto tokenizer = K3ProductTokenizer::load(k3TokenizerFolder().reference(true), true);
    const std::string digest = sha256Hex(runtimetesting::k3ProductRankFileText());
    const VerifiedTokenizerIdentity expected{
        ModelID::kimiK3Coded, "selvarek/Kimi-K3-coded-corvane", runtimetesting::k3ArtifactRevision,
        "moonshotai/Kimi-K3", runtimetesting::k3SourceRevision, digest};
    EXPECT_EQ(tokenizer->verifiedIdentity(), expected);
    EXPECT_EQ(tokenizer->provenance(),
              "Kimi K3 no-thinking chat, artifact selvarek/Kimi-K3-coded-corvane@0123456789ab, tokenizer "
              "moonshotai/Kimi-K3@fedcba987654, SHA-256 " +
                  digest.substr(0, 12) + "\u2026");
    EXPECT_TRUE(tokenizer->appliesChatTemplate());
    // 163,584 ranks plus 256 further ids make 163,840.
    EXPECT_EQ(tokenizer->vocabulary().vocabularySize(), 163'840);
}

// The terminal ids are not a contiguous range: 163,587 lies between them and is not terminal.
// Replacing the set by a range check would cut text too early.
TEST(K3ProductTokenizer, DecodingStopsBeforeTheFirstTerminalControl) {
    const auto tokenizer = K3ProductTokenizer::load(k3TokenizerFolder().reference(false), false);
    EXPECT_EQ(tokenizer->terminalTokenIDs(), (std::set<std::int64_t>{163'585, 163'586, 163'588}));
    // The 'x' after the terminal shows that decoding ends there, not that the control is merely
    // skipped, which would give "hix". Character literals serve as ids because the low ids in this
    // rank file stand for single bytes.
    for (const std::int64_t terminal : tokenizer->terminalTokenIDs()) {
        EXPECT_EQ(tokenizer->decode({'h', 'i', terminal, 'x'}), "hi") << terminal;
    }
    // Compared with the vocabulary's own decoding, so the test requires that nothing is cut
    // without fixing how 163,587 is spelled.
    EXPECT_EQ(tokenizer->decode({'h', 'i', 163'587, 'x'}),
              tokenizer->vocabulary().decode(std::vector<std::int64_t>{'h', 'i', 163'587, 'x'}));
    EXPECT_EQ(tokenizer->decode({}), "");
}

// The expected ids come from the chat template called directly with the same vocabulary, so a
// change in roles, turn order or the generation prefix on the tokenizer's side shows up as
// different ids.
TEST(K3ProductTokenizer, TurnsAreRenderedWithTheNoThinkingTemplateAndTheAssistantPrefix) {
    const auto tokenizer = K3ProductTokenizer::load(k3TokenizerFolder().reference(false), false);
    const std::vector<PromptTurn> turns{
        {Message::Role::user, "Hello"}, {Message::Role::assistant, "Hi there"}, {Message::Role::user, "Again?"}};
    K3NoThinkingChatPrompt prompt;
    prompt.messages = {K3ChatMessage(K3ChatRole::user, "Hello"), K3ChatMessage(K3ChatRole::assistant, "Hi there"),
                       K3ChatMessage(K3ChatRole::user, "Again?")};
    prompt.addAssistantGenerationPrefix = true;
    EXPECT_EQ(tokenizer->encode(turns), prompt.encode(tokenizer->vocabulary()));
    // A turn that spells a control token is refused by the template, not passed on as text.
    EXPECT_ANY_THROW(tokenizer->encode({{Message::Role::user, "<|end_of_msg|>"}}));
}

// Here compatible defaults to false, so a row that leaves it out expects a refusal.
struct K3IndexCase {
    std::string name;
    bool coded = false;
    std::function<void(ArtifactIndexIdentity&)> edit;
    bool compatible = false;
};

void PrintTo(const K3IndexCase& gate, std::ostream* out) { *out << gate.name; }

class K3IndexGateTest : public ::testing::TestWithParam<K3IndexCase> {};

TEST_P(K3IndexGateTest, AcceptsOnlyTheK3Container) {
    const K3IndexCase& gate = GetParam();
    // A copy by value, since the edit below must not touch the index shared by the other cases.
    ArtifactIndexIdentity index = gate.coded ? k3TokenizerFolder().codedIndex : k3TokenizerFolder().rawIndex;
    // The unedited rows carry an empty function, and calling one would throw
    // std::bad_function_call.
    if (gate.edit) gate.edit(index);
    EXPECT_EQ(isCompatibleK3Index(index, gate.coded), gate.compatible);
}

// Letter case is ignored for the source repository but counts for the tokenizer file name and the
// format. A declared file count of zero and a missing one are both refused, so testing only for
// presence would not be enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, K3IndexGateTest,
    ::testing::Values(
        K3IndexCase{"raw", false, {}, true}, K3IndexCase{"coded", true, {}, true},
        K3IndexCase{"rawWithVersion", false, [](auto& i) { i.codedFormatVersion = 2; }, false},
        K3IndexCase{"codedWithoutVersion", true, [](auto& i) { i.codedFormatVersion.reset(); }, false},
        K3IndexCase{"unitsShape", false, [](auto& i) { i.shape = ArtifactIndexShape::singleSourceUnits; }, false},
        K3IndexCase{"noDeclaredFiles", false, [](auto& i) { i.declaredFileCount = 0; }, false},
        K3IndexCase{"declaredCountMissing", false, [](auto& i) { i.declaredFileCount.reset(); }, false},
        K3IndexCase{"zeroDeclaredBytes", false, [](auto& i) { i.declaredBytes = 0; }, false},
        K3IndexCase{"otherSourceRepository", false, [](auto& i) { i.repositories[0].repoID = "moonshotai/K3"; }, false},
        K3IndexCase{"sourceInOtherLetterCase", false, [](auto& i) { i.repositories[0].repoID = "MOONSHOTAI/kimi-k3"; },
                    true},
        K3IndexCase{"otherTokenizerFile", false, [](auto& i) { i.tokenizer->file = "Tiktoken.model"; }, false},
        K3IndexCase{"noTokenizer", false, [](auto& i) { i.tokenizer.reset(); }, false},
        K3IndexCase{"formatCase", false, [](auto& i) { i.format = "Quantized_tile_container"; }, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane
