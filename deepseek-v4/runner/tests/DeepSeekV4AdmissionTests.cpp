// The evidence binding, the memory dial's inputs and the workload's admission over the tiny V4
// artifact bound to a runtime authority, each refusal with its exact text.
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "deepseek-v4/artifacts/DeepSeekV4BoundaryReclaimPolicy.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4GlobalArtifact.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4LayerArtifact.hpp"
#include "deepseek-v4/artifacts/testing/RepackedArtifact.hpp"
#include "deepseek-v4/run/DeepSeekV4RunCancellation.hpp"
#include "deepseek-v4/runner/DeepSeekV4ArtifactWorkload.hpp"
#include "deepseek-v4/runner/DeepSeekV4EvidenceBinding.hpp"
#include "deepseek-v4/runner/DeepSeekV4MemoryDialInputs.hpp"
#include "deepseek-v4/runner/tests/BoundV4Artifact.hpp"
#include "deepseek-v4/runner/tests/V4ConfigFixture.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/errors/CancellationError.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using v4runnertest::BoundArtifactEdits;
using v4runnertest::BoundV4Artifact;
using v4runnertest::makeBoundV4Artifact;

// Reads the file in binary, so the text has the exact bytes that sizes and digests are taken over.
// A file that cannot be opened gives an empty string rather than an error, so a wrong path shows
// up later, in the parse or the comparison that uses the text.
std::string textOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Removing the path first makes the write create a new file: if the old name was a link, the bytes
// it shares with another name stay as they were. The temporary stream is closed at the end of its
// statement, so an identity taken right afterwards sees the whole text.
void rewrite(const fs::path& path, const std::string& text) {
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << text;
}

// The description of whatever `body` throws, or "accepted".
template <typename F>
std::string refusalOf(F&& body) {
    // A body that returns normally gives "accepted", which no expected refusal text equals, so a
    // missing refusal fails the caller's comparison with a readable value. Something thrown that
    // does not derive from std::exception passes through to the test framework.
    try {
        body();
        return "accepted";
    } catch (const std::exception& error) {
        return error.what();
    }
}

// The prefix is shared by the refusals that call the artifact not ready. Expectations written
// without this helper are for errors that carry another prefix or none.
std::string notReady(const std::string& reason) { return "the artifact is not ready: " + reason; }

// Gives each test a folder of its own to build artifacts in and removes it afterwards. Tests reach
// the builder through bound(), which takes the edits that break one rule at a time.
class V4BoundArtifactTest : public ::testing::Test {
protected:
    // The process id keeps test processes running side by side apart, and the suite and test names
    // keep tests of one process apart. The result is the same throughout one test, so TearDown
    // finds the folder that bound() used.
    fs::path location() const {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return fs::temp_directory_path() /
               ("v4-runner-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    }
    // Runs after a failed ASSERT too, so a test that stops early leaves no folder behind. Removing
    // a folder that does not exist is not an error here.
    void TearDown() override { fs::remove_all(location()); }

    // Repeated calls within one test are given the same folder. Finish with the files of an
    // earlier artifact before building the next one, as the tests below do.
    BoundV4Artifact bound(const BoundArtifactEdits& edits = {}) { return makeBoundV4Artifact(location(), edits); }
};

// ---- Evidence binding -------------------------------------------------------------------------

struct BindingCase {
    const char* name;
    // Two optional hooks: the first changes files in the folder and the index document, the second
    // changes the verification evidence. A null hook leaves its side alone, so a case can make the
    // evidence disagree with files that are themselves intact.
    BoundArtifactEdits edits;
    // Holds the full error text, or one of two markers: "accepted" for no refusal, and "layout"
    // for the structured layout mismatch, whose fields are compared instead of its text.
    std::string expected;
};

// Table test of the evidence rules. The first row is the unedited control, which shows that the
// fixture itself binds; each later row departs from it by one edit, so its refusal can be put down
// to that edit.
TEST_F(V4BoundArtifactTest, TheEvidenceBindingRefusesEachBrokenRule) {
    const BindingCase cases[] = {
        {"bound", {}, "accepted"},
        {"another model",
         {nullptr, [](ArtifactVerificationEvidence& e) { e.model = ModelID::kimiK3; }},
         notReady("verification evidence belongs to kimi-k3, not DeepSeek V4 Flash")},
        {"totals shape",
         {nullptr, [](ArtifactVerificationEvidence& e) { e.index.shape = ArtifactIndexShape::singleSourceTotals; }},
         "layout"},
        {"no revision",
         {nullptr, [](ArtifactVerificationEvidence& e) { e.index.repositories.front().revision.reset(); }},
         "layout"},
        {"no configuration",
         {nullptr, [](ArtifactVerificationEvidence& e) { e.index.configuration.reset(); }},
         notReady("index.json does not bind a verified DeepSeek V4 config")},
        {"no tokenizer",
         {nullptr, [](ArtifactVerificationEvidence& e) { e.index.tokenizer.reset(); }},
         notReady("index.json does not bind a verified DeepSeek V4 tokenizer")},
        {"another tokenizer revision",
         {nullptr, [](ArtifactVerificationEvidence& e) { e.index.tokenizer->sourceRevision = std::string(40, 'f'); }},
         notReady("the V4 config, tokenizer, and unit index do not share one source revision")},
        {"another configuration source",
         {nullptr, [](ArtifactVerificationEvidence& e) { e.index.configuration->sourceRepo = "someone/else"; }},
         notReady("the V4 config, tokenizer, and unit index do not share one source revision")},
        {"no license file",
         {[](const fs::path&, nlohmann::ordered_json& index) { index["tokenizer"]["license"] = "NOTICE"; }, nullptr},
         notReady("the fully verified tree omits a V4 runtime metadata file")},
    };
    // The artifact is built anew for each row, so an edit made to the files or the evidence by one
    // row cannot reach the next.
    for (const BindingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const BoundV4Artifact artifact = bound(c.edits);
        try {
            // Reaching the line after this call means nothing was thrown, which is right for the
            // control row alone. For another row the comparison there fails and prints the refusal
            // that was expected. An exception that is not a RunError is not caught and fails the
            // test.
            checkUnitBundleEvidenceBinding(*artifact.authority, deepSeekV4EvidenceRules());
            EXPECT_EQ("accepted", c.expected);
        } catch (const RunError& error) {
            // The mismatch is recognised by its variant case. Two rows with quite different edits,
            // the totals shape and the absent revision, end here, and both must name the expected
            // layout and the authority's root.
            if (const auto* mismatch = std::get_if<RunError::ArtifactLayoutMismatch>(&error.errorCase())) {
                EXPECT_EQ(c.expected, "layout");
                EXPECT_EQ(mismatch->expected, ArtifactLayout::v4FlashUnitBundle);
                EXPECT_EQ(mismatch->atPath, artifact.authority->rootURL());
            } else {
                EXPECT_EQ(error.what(), c.expected);
            }
        }
    }
}

// Every call makes a separate cancellation with its own reclaim policy, so cancelling or releasing
// one run has no effect on the control of another run in the same test.
std::shared_ptr<DeepSeekV4RunCancellation> newCancellation() {
    return std::make_shared<DeepSeekV4RunCancellation>(std::make_shared<DeepSeekV4BoundaryReclaimPolicy>());
}

// Three prompt tokens and two new ones keep the request small. The reference it takes from the
// artifact carries the runtime authority, which one admission test clears again in its own copy of
// the request.
RunRequest requestFor(const BoundV4Artifact& artifact) {
    RunRequest request;
    request.model = ModelID::deepseekV4Flash;
    request.artifact = artifact.reference();
    request.prompt = Prompt::tokenIDs({1, 2, 3});
    request.maximumNewTokens = 2;
    return request;
}

// Resolves an empty knob request at the product scale with a budget of 0, the baseline that the
// other tests vary one or two knobs from.
DeepSeekV4EffectiveKnobs defaultKnobs() {
    return DeepSeekV4EffectiveKnobs::resolve({}, DeepSeekV4RunnerScale::product(), 0);
}

// ---- Memory dial inputs -----------------------------------------------------------------------

// The tiny model's 512 positions are fewer than the floor shape's 575; the dial's copy states 4,096.
BoundArtifactEdits longerContext() {
    // The edit changes the bytes of config.json, so its entry in the index has to be made again
    // after the rewrite. With the old entry the load would be refused for a size and digest
    // mismatch before the longer context mattered.
    return {[](const fs::path& folder, nlohmann::ordered_json& index) {
                nlohmann::ordered_json config = nlohmann::ordered_json::parse(textOf(folder / "config.json"));
                config["max_position_embeddings"] = 4096;
                rewrite(folder / "config.json", config.dump(2));
                index["configuration"] = v4runnertest::identityEntry(folder / "config.json", "config.json");
            },
            nullptr};
}

// Recomputes the dial's census by hand from the same manifests, then checks the derived pool and
// floor against a workload that is really built and a plan that is really priced. The dial and the
// run therefore cannot drift apart unnoticed.
TEST_F(V4BoundArtifactTest, TheDialProfileComesFromTheManifestsAlone) {
    const BoundV4Artifact artifact = bound(longerContext());
    const auto profile = DeepSeekV4MemoryDialInputs::load(artifact.reference());
    const DeepSeekV4Config config = DeepSeekV4Config::fromFile((artifact.folder / "config.json").string());
    // An ASSERT, because the loop below indexes both census vectors by layer number and a short
    // vector would be read past its end.
    ASSERT_EQ(profile.census.layerReadBytes().size(), static_cast<std::size_t>(config.numberOfLayers));

    // The two totals are gathered differently. The widest stride is a maximum over the layers,
    // since one slot size must hold any layer's tile, while the expert bytes are a sum, since a
    // token passes through all layers.
    std::uint64_t widest = 0;
    std::uint64_t expertsRead = 0;
    for (std::int64_t layer = 0; layer < config.numberOfLayers; ++layer) {
        const std::string unit = DeepSeekV4ArtifactIndex::mainLayerUnitID(layer);
        const auto census =
            DeepSeekV4LayerArtifact::manifestCensus(textOf(artifact.folder / unit / "manifest.json"), unit);
        EXPECT_EQ(profile.census.layerReadBytes()[static_cast<std::size_t>(layer)],
                  census.deterministicReadBytesPerPass);
        EXPECT_EQ(profile.census.layerResidentBytes()[static_cast<std::size_t>(layer)], census.pinnedResidentBytes);
        widest = std::max(widest, census.widestExpertTileStrideBytes);
        // With 2 experts per token and 100 bytes per expert, a layer adds 200 bytes, and three
        // such layers make 600 bytes per token.
        expertsRead += census.expertReadBytesPerExpert * static_cast<std::uint64_t>(config.expertsPerToken);
    }
    const auto global =
        DeepSeekV4GlobalArtifact::manifestCensus(textOf(artifact.folder / "global00" / "manifest.json"), "global00");
    // The head's resident size and its read per token are the same figure, as the whole table is
    // used for a token. The embedding differs: the full table when resident, but a single row when
    // read.
    EXPECT_EQ(profile.census.globals().headResidentBytes, global.headTableBytes);
    EXPECT_EQ(profile.census.globals().headReadBytesPerToken, global.headTableBytes);
    EXPECT_EQ(profile.census.globals().embeddingResidentBytes, global.embeddingTableBytes);
    EXPECT_EQ(profile.census.globals().embeddingReadBytesPerToken, global.embeddingRowBytes);
    // Routed experts have no residency rung: a token reads its experts' tiles in every layer.
    ASSERT_GT(expertsRead, 0u);
    EXPECT_EQ(profile.census.expertBytesPerToken(), expertsRead);
    EXPECT_TRUE(profile.census.routedExpertParts().empty());

    // The pool is the read arena a run of the default knobs holds (the pool its plan prices), made
    // of the widest tile's slots and more.
    ASSERT_GT(widest, 0u);
    // Admits a real workload with the default knobs to learn its arena size. The factory and the
    // workload are temporaries that end with this statement; the size is a plain number and
    // outlives them.
    const std::uint64_t arena = DeepSeekV4ArtifactWorkloadFactory()
                                    .makeWorkload(requestFor(artifact), defaultKnobs(), newCancellation())
                                    ->readArena()
                                    .arenaBytes();
    // A lower bound only: twenty slots of the widest tile must fit, and the dense, head and
    // read-ahead parts come on top. The exact size is compared on the next line.
    EXPECT_GE(arena, 20 * widest);
    EXPECT_EQ(profile.expertPoolBytes, arena);
    // The fixed 1,800,000,000 bytes apply even to this tiny model. They are the plan's transient
    // execution bytes, which workingSetFloor passes on as the first figure of the floor.
    EXPECT_EQ(profile.floor.widestResidentLayerBytes, 1'800'000'000u);
    EXPECT_EQ(profile.floor.expertPoolBytes, arena);
    EXPECT_EQ(profile.floor.transientBytesPerPinnedLayer, std::nullopt);
    // Prices the floor shape of 512 prompt and 64 response tokens, and 512 + 64 - 1 gives the 575
    // positions it needs. The budget is the largest value the type holds, and the arena measured
    // above goes in as the pool.
    const auto plan = DeepSeekV4ProductMemoryPlan::price(std::numeric_limits<std::uint64_t>::max(), config, 512, 64,
                                                         arena, 536'870'912, 0);
    EXPECT_EQ(plan.lengthTransientBytes, 0u);
    // The reserve is the two state figures plus 536,870,912 and 268,435,456, which together add
    // 805,306,368 bytes to the state. The state terms come first, so the whole sum is done in 64
    // bits.
    EXPECT_EQ(profile.floor.workingReserveBytes,
              plan.retainedStateBytes + plan.replacementLayerStateBytes + 536'870'912u + 268'435'456u);
    // Turning the separately priced plan into a floor must give the loaded one, field for field.
    // This ties load() to workingSetFloor(), so a change to one of them has to be carried into the
    // other.
    EXPECT_EQ(DeepSeekV4MemoryDialInputs::workingSetFloor(plan), profile.floor);

    // With the model's own 512 positions the floor shape itself is refused.
    EXPECT_EQ(refusalOf([&] { DeepSeekV4MemoryDialInputs::load(bound().reference()); }),
              "invalid DeepSeek V4 configuration: prompt and response position limit is not representable by the "
              "verified config");
}

// Covers three refusals of the dial: no authority at all, an authority whose evidence names no
// configuration, and a configuration that is correctly recorded but too long to read.
TEST_F(V4BoundArtifactTest, TheDialRefusesBeforeReadingWhatItCannotTrust) {
    const BoundV4Artifact artifact = bound();
    EXPECT_EQ(refusalOf([&] {
                  DeepSeekV4MemoryDialInputs::load({artifact.folder, nullptr, nullptr, {}});
              }),
              notReady("the V4 memory dial requires complete rooted verification authority"));

    // Evidence without a configuration identity, though the folder holds a "config.json".
    const BoundV4Artifact unbound =
        bound({nullptr, [](ArtifactVerificationEvidence& e) { e.index.configuration.reset(); }});
    EXPECT_EQ(refusalOf([&] { DeepSeekV4MemoryDialInputs::load(unbound.reference()); }),
              notReady("index.json does not bind a verified DeepSeek V4 config"));

    // A configuration of 1,048,577 bytes, recorded as such: the authority's read limit refuses it.
    const BoundV4Artifact large = bound({[](const fs::path& folder, nlohmann::ordered_json& index) {
                                             std::string text = textOf(folder / "config.json");
                                             // Pads to exactly 1,048,577 bytes, one more than the
                                             // 1,048,576 allowed. JSON ignores trailing spaces, so
                                             // the document stays well formed and its length is
                                             // the sole thing wrong with it. The original must be
                                             // shorter than the target, or the unsigned
                                             // subtraction would wrap.
                                             text.append(1'048'577 - text.size(), ' ');
                                             rewrite(folder / "config.json", text);
                                             index["configuration"] =
                                                 v4runnertest::identityEntry(folder / "config.json", "config.json");
                                         },
                                         nullptr});
    const std::string refusal = refusalOf([&] { DeepSeekV4MemoryDialInputs::load(large.reference()); });
    // Looks for a part of the message rather than the whole, and prints the full refusal if that
    // part is absent. The admission test below compares the complete text for the same kind of
    // file.
    EXPECT_NE(refusal.find("regular file no larger than 1048576 bytes"), std::string::npos) << refusal;
}

// Needs no artifact: it fills a plan by hand and checks which fields reach the floor, then raises
// one field until the reserve can no longer be represented.
TEST(DeepSeekV4MemoryDialInputs, APlansFloorHasNoFloorWhenItsReserveSaturates) {
    DeepSeekV4ProductMemoryPlan plan;
    plan.transientExecutionBytes = 1'800'000'000;
    plan.expertPoolBytes = 0;
    plan.mlxCacheBytes = 536'870'912;
    // This field and the next are given odd values that must not appear in the floor. If either
    // were added in by mistake, the reserve below would be off by 99 or 77.
    plan.pinnedDeterministicBytes = 99;
    plan.unmeasuredPrefillAttentionBoundBytes = 77;
    const auto floor = DeepSeekV4MemoryDialInputs::workingSetFloor(plan);
    ASSERT_TRUE(floor);
    // The reserve is the cache's 536,870,912 plus 268,435,456, so 805,306,368. The retained and
    // replacement state were not set and add nothing.
    EXPECT_EQ(*floor, WorkingSetFloor(1'800'000'000, 0, 536'870'912 + 268'435'456));
    // Chosen so that adding the two constants back gives exactly 2^64, one more than the type can
    // hold. The result must be no floor at all, because a wrapped sum would come out as a tiny
    // reserve.
    plan.retainedStateBytes = std::numeric_limits<std::uint64_t>::max() - 268'435'456 - 536'870'912 + 1;
    EXPECT_FALSE(DeepSeekV4MemoryDialInputs::workingSetFloor(plan));
}

// ---- Workload admission -----------------------------------------------------------------------

// Edits tokenizer.json's added tokens and records its identity again.
BoundArtifactEdits tokenizerEdit(void (*edit)(nlohmann::json& addedTokens)) {
    // The function pointer is captured by value, since the hook runs after tokenizerEdit has
    // returned. A plain pointer also means that the callers' lambdas cannot capture anything.
    return {[edit](const fs::path& folder, nlohmann::ordered_json& index) {
                nlohmann::json tokenizer = nlohmann::json::parse(textOf(folder / "tokenizer.json"));
                edit(tokenizer["added_tokens"]);
                rewrite(folder / "tokenizer.json", tokenizer.dump());
                // Saved before the entry is replaced, because the new identity entry takes the
                // place of the whole object and the license name has to be put back into it. The
                // case then fails for its tokenizer edit and not for its license.
                const std::string license = index["tokenizer"]["license"];
                index["tokenizer"] = v4runnertest::identityEntry(folder / "tokenizer.json", "tokenizer.json");
                index["tokenizer"]["license"] = license;
            },
            nullptr};
}

// Like the binding cases, but with no markers: each expected value is the full text of the
// refusal.
struct AdmissionCase {
    const char* name;
    BoundArtifactEdits edits;
    std::string expected;
};

// Goes through the factory rather than the binding check alone, so it covers what can be found
// only by opening files: digests, read limits, the tokenizer's contents and the source identity of
// the units. Every row must be refused.
TEST_F(V4BoundArtifactTest, AdmissionRefusesEachMismatchWithItsText) {
    const AdmissionCase cases[] = {
        {"config one byte longer",
         {[](const fs::path& folder, nlohmann::ordered_json&) {
              // The added space leaves the JSON valid but makes the size differ from the index,
              // which is deliberately not updated here.
              rewrite(folder / "config.json", textOf(folder / "config.json") + " ");
          },
          nullptr},
         notReady("config.json does not match the size and SHA-256 recorded by index.json")},
        {"config of the same size, another digest",
         {[](const fs::path& folder, nlohmann::ordered_json&) {
              std::string text = textOf(folder / "config.json");
              // Swapping the first space for a tab keeps the byte count, so the size check passes
              // and the digest has to catch the change.
              text[text.find(' ')] = '\t';
              rewrite(folder / "config.json", text);
          },
          nullptr},
         notReady("config.json does not match the size and SHA-256 recorded by index.json")},
        {"config above 1 MiB, as recorded",
         {[](const fs::path& folder, nlohmann::ordered_json& index) {
              std::string text = textOf(folder / "config.json");
              text.append(1'048'577 - text.size(), ' ');
              rewrite(folder / "config.json", text);
              // Recording the new size and digest removes the mismatch that the two cases above
              // rely on, which leaves the read limit as the reason for the refusal.
              index["configuration"] = v4runnertest::identityEntry(folder / "config.json", "config.json");
          },
          nullptr},
         "'config.json' is not a regular file no larger than 1048576 bytes"},
        {"tokenizer of another digest",
         {[](const fs::path& folder, nlohmann::ordered_json&) {
              std::string text = textOf(folder / "tokenizer.json");
              // Picks whichever of the two characters the file does not already end in, so the
              // digest is sure to change while the size stays. If the file ends in its closing
              // brace, that brace is lost, and the expected text then also shows that the identity
              // is compared before the JSON is parsed.
              text.back() = text.back() == '\n' ? ' ' : '\n';
              rewrite(folder / "tokenizer.json", text);
          },
          nullptr},
         notReady("tokenizer.json does not match the size and SHA-256 recorded by index.json")},
        {"no </think>", tokenizerEdit([](nlohmann::json& added) { added.erase(added.size() - 1); }),
         "the verified tokenizer does not declare structural token '</think>'"},
        {"a larger vocabulary", tokenizerEdit([](nlohmann::json& added) {
             // Copies the last added token and gives it the next id and a new name, so the
             // tokenizer declares more ids than the config does. With a last id of 99, the extra
             // token gets 100.
             nlohmann::json extra = added.back();
             extra["id"] = extra["id"].get<std::int64_t>() + 1;
             extra["content"] = "<extra>";
             added.push_back(extra);
         }),
         notReady("the V4 tokenizer and model config declare different vocabulary sizes")},
        {"bos and eos swapped", tokenizerEdit([](nlohmann::json& added) {
             // Exchanges the names and leaves the ids in place. Both control tokens can still be
             // found by name, but each now has the other's id, which disagrees with the config.
             // The copy is needed because the next line overwrites the first name.
             const nlohmann::json first = added[0]["content"];
             added[0]["content"] = added[1]["content"];
             added[1]["content"] = first;
         }),
         notReady("the V4 tokenizer controls do not match config bos/eos token ids")},
        {"evidence of another source revision",
         {nullptr,
          [](ArtifactVerificationEvidence& e) {
              // The same revision goes into all three places, so the evidence agrees with itself
              // and passes the shared-revision rule of the binding test. The conflict appears only
              // against the units as opened. Changing just one of them would give the other
              // refusal.
              const std::string other(40, 'f');
              e.index.repositories.front().revision = other;
              e.index.configuration->sourceRevision = other;
              e.index.tokenizer->sourceRevision = other;
          }},
         notReady("the opened V4 units, config, and tokenizer do not share one source identity")},
    };
    for (const AdmissionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const BoundV4Artifact artifact = bound(c.edits);
        DeepSeekV4ArtifactWorkloadFactory factory;
        const std::string refusal =
            refusalOf([&] { factory.makeWorkload(requestFor(artifact), defaultKnobs(), newCancellation()); });
        EXPECT_EQ(refusal, c.expected);
    }
}

// Two conditions outside the artifact's contents: the request must carry an authority, and the run
// must not have been cancelled already.
TEST_F(V4BoundArtifactTest, AdmissionNeedsAnAuthorityAndAStillRunningRun) {
    const BoundV4Artifact artifact = bound();
    // Constructed with false, the factory says that it does not require an authority, yet
    // makeWorkload must still refuse a request without one. The flag is a statement to callers and
    // does not switch the check off.
    DeepSeekV4ArtifactWorkloadFactory factory(false);
    EXPECT_FALSE(factory.requiresRuntimeAuthority());
    RunRequest request = requestFor(artifact);
    // Clears the pointer in the request's copy. The artifact keeps its authority and serves the
    // cancelled run below.
    request.artifact.runtimeAuthority = nullptr;
    EXPECT_EQ(refusalOf([&] { factory.makeWorkload(request, defaultKnobs(), newCancellation()); }),
              notReady("DeepSeek V4 requires a rooted runtime authority"));

    const auto cancelled = newCancellation();
    // Cancelled before admission starts, so the request is otherwise valid and the cancellation is
    // the sole reason left to refuse it. The error is judged by its case and not by its text.
    cancelled->cancel();
    try {
        factory.makeWorkload(requestFor(artifact), defaultKnobs(), cancelled);
        ADD_FAILURE() << "a cancelled run was admitted";
    } catch (const RunError& error) {
        EXPECT_TRUE(std::holds_alternative<RunError::Cancelled>(error.errorCase()));
    }
}

// Works out the read arena twice for each set of knobs, once from the documents and once from an
// admitted workload, and requires equal plans. Sizing from documents is then enough to predict
// what a run will hold.
TEST_F(V4BoundArtifactTest, TheManifestsStateTheReadArenaTheAdmittedWorkloadHolds) {
    const BoundV4Artifact artifact = bound();
    // The documents are supplied through a callback, which here reads from the artifact's folder
    // and ignores the size limit passed as its second argument. The figures are loaded once and
    // reused for all cases, as they do not depend on the knobs.
    const auto figures = DeepSeekV4MemoryDialInputs::documentFigures(
        "config.json", [&artifact](const std::string& path, std::uint64_t) { return textOf(artifact.folder / path); });
    struct Case {
        const char* name;
        DeepSeekV4RunnerScale scale;
        std::uint64_t budgetBytes;
        RunKnobs knobs;
    };
    // These three variants move different parts of the arena: tiles read ahead for later layers,
    // the number of expert slots, and the head window at both a very small and a very large row
    // count.
    RunKnobs runScoped;
    runScoped.expertRunScopedBackends = true;
    runScoped.expertCrossLayerPrefetch = 2;
    runScoped.expertPoolSlots = 24;
    RunKnobs narrowHead;
    narrowHead.logitChunkRows = 3;
    narrowHead.expertPoolSlots = 30;
    RunKnobs wideHead;
    wideHead.logitChunkRows = 1'000'000;
    // The sizes are shifted megabytes: 64u << 20 is 67,108,864 and 96u << 20 is 100,663,296, both
    // of which fit in 32 bits. The last case asks for far more rows than the tiny vocabulary has.
    const std::vector<Case> cases{
        {"product defaults", DeepSeekV4RunnerScale::product(), 0, {}},
        {"stated at 96 MiB", DeepSeekV4RunnerScale::stated(64u << 20, 64), 96u << 20, {}},
        {"run-scoped tiles read ahead", DeepSeekV4RunnerScale::product(), 0, runScoped},
        {"three head rows, thirty slots", DeepSeekV4RunnerScale::product(), 0, narrowHead},
        {"a chunk past the vocabulary", DeepSeekV4RunnerScale::product(), 0, wideHead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto knobs = DeepSeekV4EffectiveKnobs::resolve(c.knobs, c.scale, c.budgetBytes);
        const auto made =
            DeepSeekV4ArtifactWorkloadFactory().makeWorkload(requestFor(artifact), knobs, newCancellation());
        const DeepSeekV4ReadArenaPlan fromDocuments = figures.readArenaFor(knobs);
        EXPECT_EQ(fromDocuments, made->readArena()) << fromDocuments.text() << " vs " << made->readArena().text();
    }
}

// Follows one workload through its whole life: admission, a refused decode, the prefill, one
// decode step and the release. The order matters, because several checks hold in just one of those
// stages.
TEST_F(V4BoundArtifactTest, AnAdmittedWorkloadStatesTheArtifactPricesItsPoolAndRunsAPass) {
    const BoundV4Artifact artifact = bound();
    RunKnobs requested;
    // Run-scoped backends are asked for so that there is a residency to look at later; with the
    // default knobs execution begins without one.
    requested.expertRunScopedBackends = true;
    const auto knobs = DeepSeekV4EffectiveKnobs::resolve(requested, DeepSeekV4RunnerScale::product(), 0);
    const auto cancellation = newCancellation();
    const auto made = DeepSeekV4ArtifactWorkloadFactory().makeWorkload(requestFor(artifact), knobs, cancellation);
    // The factory returns the general workload type. A cast to a reference throws if the object is
    // of another type, so the checks below cannot run on a wrong one.
    auto& workload = dynamic_cast<DeepSeekV4ArtifactWorkload&>(*made);
    const DeepSeekV4Config config = DeepSeekV4Config::fromFile((artifact.folder / "config.json").string());

    EXPECT_EQ(workload.layerCount(), config.numberOfLayers);
    EXPECT_EQ(workload.vocabularySize(), config.vocabularySize);
    EXPECT_EQ(workload.eosTokenID(), config.eosTokenID);
    EXPECT_EQ(workload.maximumPositionCount(), config.maximumPositionCount);
    EXPECT_EQ(workload.sourceRevision(), v4runnertest::boundRevision);
    EXPECT_EQ(workload.expertGatherTilesPerDispatch(), config.expertsPerToken);
    std::uint64_t widest = 0;
    std::vector<std::uint64_t> readBytes;
    std::vector<std::uint64_t> residentBytes;
    // Collects the figures straight from the manifests, to be compared with the arena and with the
    // census that the opened artifact reports.
    for (std::int64_t layer = 0; layer < config.numberOfLayers; ++layer) {
        const std::string unit = DeepSeekV4ArtifactIndex::mainLayerUnitID(layer);
        const auto layerCensus =
            DeepSeekV4LayerArtifact::manifestCensus(textOf(artifact.folder / unit / "manifest.json"), unit);
        widest = std::max(widest, layerCensus.widestExpertTileStrideBytes);
        readBytes.push_back(layerCensus.deterministicReadBytesPerPass);
        residentBytes.push_back(layerCensus.pinnedResidentBytes);
    }
    // The read arena: the 20 expert slots of the widest tile, the widest layer's reads, a head window
    // and the next layer's reads ahead, all in whole granules.
    const std::uint64_t granule = DeepSeekV4ReadArenaPlan::granuleBytes;
    // Rounds up to a whole number of granules. If the granule were 16, 33 bytes would give (33 +
    // 15) / 16 * 16 = 48, while 32 would stay 32 and 0 would stay 0.
    const auto granules = [granule](std::uint64_t bytes) { return (bytes + granule - 1) / granule * granule; };
    // The tile is rounded before it is multiplied, so each of the 20 slots fills whole granules.
    // Under the same example a 33-byte tile takes 20 * 48 = 960 bytes, where rounding the total of
    // 660 would give just 672.
    EXPECT_EQ(workload.readArena().expertBytes, 20 * granules(widest));
    // This run asks for no cross-layer prefetch of experts, so no slots are set aside for tiles of
    // a later layer.
    EXPECT_EQ(workload.readArena().readAheadExpertBytes, 0u);
    EXPECT_GT(workload.readArena().denseBytes, 0u);
    EXPECT_EQ(workload.readArena().readAheadDenseBytes + workload.readArena().readAheadHeadBytes,
              workload.readArena().readAheadBytes());
    // The workload shares the cancellation's control object rather than having its own, which is
    // why a release can be seen through the cancellation at the end of the test.
    EXPECT_EQ(workload.control(), cancellation->executionControl());
    EXPECT_FALSE(workload.beganExecution());

    // The census of the opened artifact is the census its manifests state.
    const auto census = workload.memoryCensus();
    ASSERT_TRUE(census);
    EXPECT_EQ(census->layerReadBytes(), readBytes);
    EXPECT_EQ(census->layerResidentBytes(), residentBytes);
    const auto global =
        DeepSeekV4GlobalArtifact::manifestCensus(textOf(artifact.folder / "global00" / "manifest.json"), "global00");
    EXPECT_EQ(census->globals().headReadBytesPerToken, global.headTableBytes);
    EXPECT_EQ(census->globals().embeddingReadBytesPerToken, global.embeddingRowBytes);

    // Before the prefill there is nothing to decode from.
    EXPECT_EQ(refusalOf([&] { workload.decodeStep(1, {}, *cancellation); }),
              notReady("V4 decode has no admitted artifact and prefill state"));
    // The refused decode has still begun execution, and with it created the residency checked
    // next. A caller must not take a refused step to mean that the workload is untouched.
    EXPECT_TRUE(workload.beganExecution());
    ASSERT_TRUE(workload.expertResidency());
    EXPECT_EQ(cancellation->executionControl()->residency(), workload.expertResidency());

    // Keeps the latest report instead of counting calls, so the checks below confirm that the
    // final report names the last layer, however many reports came before it.
    std::int64_t layersHeard = 0;
    const auto progress = [&](std::int64_t completed, std::int64_t total) {
        EXPECT_EQ(total, config.numberOfLayers);
        layersHeard = completed;
    };
    // The prefill sets up the state that the earlier decode lacked and also yields the first
    // token, which the decode step then takes as its input.
    const auto first = workload.prefill({1, 2, 3}, 4, progress, DeepSeekV4RunCancellation::stopCheck(cancellation));
    EXPECT_EQ(first.completedLayers, config.numberOfLayers);
    EXPECT_EQ(layersHeard, config.numberOfLayers);
    EXPECT_EQ(first.logits.size(), static_cast<std::size_t>(config.vocabularySize));
    const auto second = workload.decodeStep(first.tokenID, progress, *cancellation);
    EXPECT_EQ(second.completedLayers, config.numberOfLayers);
    EXPECT_GE(second.tokenID, 0);
    EXPECT_LT(second.tokenID, config.vocabularySize);
    // Read through the model's own pipeline (no run attached one): its counters hold no read.
    EXPECT_EQ(workload.readSnapshot(), std::nullopt);
    EXPECT_GT(workload.artifact()->reads()->pipeline()->counters().kind(ReadKind::expert).bytesLanded, 0u);

    // Called twice on purpose: the second release finds everything already dropped and must do no
    // harm. The checks that follow describe the state after both calls.
    workload.release();
    workload.release();
    EXPECT_FALSE(workload.hasArtifact());
    EXPECT_FALSE(workload.authority());
    EXPECT_FALSE(workload.expertResidency());
    EXPECT_FALSE(workload.memoryCensus());
    EXPECT_EQ(cancellation->executionControl()->residency(), nullptr);
    // The release leaves its reason on the shared control, which the cancellation still holds.
    // This explains why a step after the release throws a cancellation instead of the refusal seen
    // before the prefill.
    EXPECT_EQ(cancellation->executionControl()->cancellationReason(), "V4 workload teardown");
    // Release stops the run's execution control, so a later step ends in the cancellation.
    EXPECT_THROW(workload.decodeStep(1, {}, *cancellation), CancellationError);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// The run holds the verification of every file it opens through the authority: the units trust
// it, and every tile load counts a skipped digest instead of hashing the tile again; the count is
// in the pass's phase line.
TEST_F(V4BoundArtifactTest, TheHeldAuthoritySparesEveryTileDigestAndCountsTheSkips) {
    const BoundV4Artifact artifact = bound();
    const auto knobs = DeepSeekV4EffectiveKnobs::resolve(RunKnobs{}, DeepSeekV4RunnerScale::product(), 0);
    const auto cancellation = newCancellation();
    const auto made = DeepSeekV4ArtifactWorkloadFactory().makeWorkload(requestFor(artifact), knobs, cancellation);
    auto& workload = dynamic_cast<DeepSeekV4ArtifactWorkload&>(*made);
    // Looks at the policy of every opened layer before any tile is read, so a layer that fell back
    // to hashing its tiles is named by its unit.
    for (const DeepSeekV4ModelArtifact::Layer& layer : workload.artifact()->layers()) {
        EXPECT_FALSE(layer.artifact->verifiesTileDigests()) << layer.artifact->unitID();
        const auto* held =
            std::get_if<TileDigestPolicy::TrustHeldAuthority>(&layer.artifact->tileDigestPolicy().policyCase());
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->authority.sourceRevision, v4runnertest::boundRevision);
        // The counts must equal those of the authority's own evidence, so the policy describes the
        // verification that really took place for this artifact.
        EXPECT_EQ(held->authority.verifiedFileCount,
                  static_cast<std::int64_t>(artifact.authority->evidence().files.size()));
        EXPECT_EQ(held->authority.verifiedBytes, artifact.authority->evidence().selectedBytes);
        // The holder is the very same shared object, so the policy keeps the authority alive for
        // as long as tiles are loaded on its word.
        EXPECT_EQ(held->authority.holder, artifact.authority);
    }
    const auto first = workload.prefill({1, 2, 3}, 4, {}, DeepSeekV4RunCancellation::stopCheck(cancellation));
    (void)workload.decodeStep(first.tokenID, {}, *cancellation);
    const DeepSeekV4PhaseMetrics metrics = workload.phaseAccounting()->metrics();
    // Zero digests alone would also be true of a run that loaded no tiles. The positive skip count
    // on the next line shows that tiles were loaded and their hashing passed over.
    EXPECT_EQ(metrics.tileDigestCount, 0);
    EXPECT_GT(metrics.tileDigestSkippedUnderAuthorityCount, 0);
    // The space before the 0 keeps a count such as 10 from matching. With 12 skipped loads the
    // line must contain " 0 digests, 12 loads trusted".
    EXPECT_NE(metrics.phaseLine().find(" 0 digests, " + std::to_string(metrics.tileDigestSkippedUnderAuthorityCount) +
                                       " loads trusted"),
              std::string::npos)
        << metrics.phaseLine();
    workload.release();
}

// Two runs over one artifact that differ in their expert knobs, each in a block of its own so that
// the first workload is gone before the second is made.
TEST_F(V4BoundArtifactTest, ResidencyAndReadAheadFollowTheKnobs) {
    const BoundV4Artifact artifact = bound();
    const DeepSeekV4Config config = DeepSeekV4Config::fromFile((artifact.folder / "config.json").string());
    {
        // Per-layer backends: execution begins without a residency, and nothing is read ahead.
        const auto cancellation = newCancellation();
        const auto made =
            DeepSeekV4ArtifactWorkloadFactory().makeWorkload(requestFor(artifact), defaultKnobs(), cancellation);
        auto& workload = dynamic_cast<DeepSeekV4ArtifactWorkload&>(*made);
        // Begins execution explicitly, so the absence of a residency is known to come from the
        // knobs and not from a workload that has yet to start.
        workload.beginExecution();
        EXPECT_TRUE(workload.beganExecution());
        EXPECT_FALSE(workload.expertResidency());
        const auto first = workload.prefill({4, 5}, 3, {}, DeepSeekV4RunCancellation::stopCheck(cancellation));
        EXPECT_TRUE(workload.hashRoutedLayers().empty());
        EXPECT_EQ(workload.decodeStep(first.tokenID, {}, *cancellation).completedLayers, config.numberOfLayers);
    }
    {
        // A run-scoped residency with cross-layer read-ahead keeps the token-hash layers' maps.
        RunKnobs requested;
        requested.expertRunScopedBackends = true;
        requested.expertCrossLayerPrefetch = 1;
        const auto knobs = DeepSeekV4EffectiveKnobs::resolve(requested, DeepSeekV4RunnerScale::product(), 0);
        const auto cancellation = newCancellation();
        const auto made = DeepSeekV4ArtifactWorkloadFactory().makeWorkload(requestFor(artifact), knobs, cancellation);
        auto& workload = dynamic_cast<DeepSeekV4ArtifactWorkload&>(*made);
        workload.beginExecution();
        ASSERT_TRUE(workload.expertResidency());
        const auto first = workload.prefill({4, 5}, 3, {}, DeepSeekV4RunCancellation::stopCheck(cancellation));
        // There is one map for each token-hash layer, where the run above, without read-ahead,
        // kept none.
        EXPECT_EQ(static_cast<std::int64_t>(workload.hashRoutedLayers().size()), config.numberOfHashLayers);
        EXPECT_EQ(workload.decodeStep(first.tokenID, {}, *cancellation).completedLayers, config.numberOfLayers);
        workload.release();
        // The maps belong to the run and are dropped with it by the release.
        EXPECT_TRUE(workload.hashRoutedLayers().empty());
    }
}

// With uncached reads every dense byte and every expert byte the run's pipeline lands goes by an
// uncached route, for the per-layer backends and a run-scoped residency alike; without, none does.
TEST_F(V4BoundArtifactTest, UncachedReadsReachTheArtifactAndTheExpertBackends) {
    // One artifact serves all four combinations. Each has its own cancellation, workload and
    // pipeline, so the counters start from zero and belong to a single run.
    const BoundV4Artifact artifact = bound();
    for (const bool runScoped : {false, true}) {
        for (const bool uncached : {false, true}) {
            SCOPED_TRACE(std::string(runScoped ? "run-scoped" : "per-layer") + (uncached ? ", uncached" : ", cached"));
            RunKnobs requested;
            requested.expertRunScopedBackends = runScoped;
            const auto knobs = DeepSeekV4EffectiveKnobs::resolve(requested, DeepSeekV4RunnerScale::product(), 0);
            const auto cancellation = newCancellation();
            // The uncached choice is passed twice, here to the workload and below to the
            // pipeline's configuration, and both must be given the same value for the run to be
            // consistent.
            const auto made = DeepSeekV4ArtifactWorkloadFactory().makeWorkload(requestFor(artifact), knobs,
                                                                               cancellation, WorkloadReads{uncached});
            auto& workload = dynamic_cast<DeepSeekV4ArtifactWorkload&>(*made);
            // As the engine does: the run's pipeline from the workload's arena, before any read.
            const auto pipeline =
                std::make_shared<ReadPipeline>(workload.readArena().pipelineConfiguration(2, uncached));
            // Attached before execution begins, because the run-scoped backends are created at
            // that point and must pick up this pipeline. The pointer comparison below confirms
            // that they did.
            workload.attachReadPipeline(pipeline);
            workload.beginExecution();
            if (runScoped) {
                ASSERT_TRUE(workload.expertResidency());
                EXPECT_EQ(workload.expertResidency()->backend(0)->pipeline(), pipeline);
            }
            const auto first = workload.prefill({4, 5}, 3, {}, DeepSeekV4RunCancellation::stopCheck(cancellation));
            (void)workload.decodeStep(first.tokenID, {}, *cancellation);
            // Taken as a copy before the release. The pipeline's counters can be read afterwards
            // because the test itself still holds the pipeline.
            const DeepSeekV4ReadAccountingSnapshot bytes = *workload.readSnapshot();
            workload.release();
            const ReadPipelineCounters counters = pipeline->counters();
            // Bytes count as uncached by either of two routes: read directly, or read through the
            // cache and then dropped from it. The sum makes the test independent of which route
            // the file system allows.
            const auto routed = [&](ReadKind kind) {
                return counters.kind(kind).directBytes + counters.kind(kind).cacheDroppedBytes;
            };
            // Both totals must be positive first, since the comparisons below would also hold for
            // a run that read nothing.
            EXPECT_GT(bytes.deterministicBytesRead, 0u);
            EXPECT_GT(bytes.expertBytesRead, 0u);
            // The workload's own accounting and the pipeline's counters are kept separately, so
            // equal figures mean that no read bypassed the attached pipeline or was counted twice.
            EXPECT_EQ(bytes.deterministicBytesRead, counters.kind(ReadKind::dense).bytesLanded);
            EXPECT_EQ(bytes.expertBytesRead, counters.kind(ReadKind::expert).bytesLanded);
            // A direct read is widened to the file's alignment: its route carries at least the bytes.
            if (uncached) {
                EXPECT_GE(routed(ReadKind::dense), bytes.deterministicBytesRead);
                EXPECT_GE(routed(ReadKind::expert), bytes.expertBytesRead);
            } else {
                EXPECT_EQ(routed(ReadKind::dense), 0u);
                EXPECT_EQ(routed(ReadKind::expert), 0u);
            }
            // Stops this combination's pipeline before the next one is built, after its counters
            // have been read.
            pipeline->shutdown();
        }
    }
}

}  // namespace
}  // namespace corvane
