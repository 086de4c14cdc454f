// The Kimi K3 product runtime over a generated tiny artifact with the full 163,584 + 256
// vocabulary: the runtime's capabilities and index gate, an inspection whose census, reserve and
// reply ceiling are the runtime profile's and the product budget's, the overflow rule of the
// ceiling, and one prepared turn through the run controller whose ids are the float64 reference's.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "kimi-k3/admission/K3ProductMemoryBudget.hpp"
#include "kimi-k3/generator/testing/CachedTinyK3.hpp"
#include "kimi-k3/runner/K3DecodeRunner.hpp"
#include "platform/concurrency/ManualMainExecutor.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "run-control/controller/RunController.hpp"
#include "run-control/runtimes/K3ProductRuntime.hpp"
#include "run-control/runtimes/K3ProductTokenizer.hpp"
#include "run-control/testing/K3ProductArtifact.hpp"
#include "runs/memory/WorkingSetFloor.hpp"
#include "tokenizers/k3/K3ChatTemplate.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

const std::vector<PromptTurn>& k3RuntimeTurns() {
    static const std::vector<PromptTurn> turns{{Message::Role::user, "the cat sat"}};
    return turns;
}

// The unit preset with the product vocabulary: its trained tokens first, fillers up to 163,584
// ranks, and the probe prompt the chat template makes of the test's turns.
struct K3FullVocabularyModel {
    std::string rankFileText;
    k3generator::PublishedTinyK3 published;
};

const K3FullVocabularyModel& k3FullVocabularyModel() {
    static const K3FullVocabularyModel model = [] {
        auto options = k3generator::tinyK3PresetOptions(k3generator::TinyK3Preset::unit, 1);
        options.baseTokens = runtimetesting::k3RankedTokens(options.baseTokens, K3ProductTokenizer::rankedTokenCount);
        options.config.vocabSize = K3ProductTokenizer::rankedTokenCount + TikTokenVocabulary::specialTokenCount;
        K3FullVocabularyModel built;
        built.rankFileText = runtimetesting::k3RankFileText(options.baseTokens);
        const TikTokenVocabulary vocabulary(built.rankFileText);
        K3NoThinkingChatPrompt prompt;
        for (const PromptTurn& turn : k3RuntimeTurns()) prompt.messages.emplace_back(K3ChatRole::user, turn.text);
        prompt.addAssistantGenerationPrefix = true;
        options.probePrompt = prompt.encode(vocabulary);
        built.published = k3generator::cachedPublishedTinyK3(options, k3generator::PublishedArtifactKinds::plain);
        return built;
    }();
    return model;
}

// A writable copy of the plain artifact with the product tokenizer files, verified as it stands.
struct K3RuntimeArtifact {
    TemporaryFolder location{"corvane-k3-runtime-"};
    fs::path preparation = fs::path(location.path()) / "caches/corvane/runtime-preparation";
    ArtifactIndexIdentity index;
    ArtifactReference reference;

    K3RuntimeArtifact() {
        const auto& model = k3FullVocabularyModel();
        const fs::path artifact = fs::path(location.path()) / "k3";
        testing_support::copyTestArtifact(
            fs::path(model.published.checkpoint.folder) / k3generator::plainArtifactFolder, artifact);
        index = runtimetesting::writeK3TokenizerFiles(artifact.string(), model.rankFileText, false);
        reference = runtimetesting::k3ArtifactReference(location.path(), {"k3"}, index, false);
    }
};

TEST(K3ProductRuntime, TheRuntimeNamesItsModelAndGatesIndexesByContainerKind) {
    const TemporaryFolder preparation{"corvane-k3-runtime-prep-"};
    const ModelRuntime raw = makeK3Runtime(false, preparation.path());
    const ModelRuntime coded = makeK3Runtime(true, preparation.path());
    EXPECT_EQ(raw.capabilities,
              K3DecodeRunner(K3DecodeRunner::Scale::flagship(), K3DecodeRunner::Container::raw).capabilities());
    EXPECT_EQ(coded.capabilities.model, ModelID::kimiK3Coded);

    ArtifactIndexIdentity index;
    index.shape = ArtifactIndexShape::singleSourceTotals;
    index.repositories = {{"moonshotai/Kimi-K3", std::string(40, 'a'), std::nullopt}};
    index.format = "quantized_tile_container";
    index.relationship = "byte_preserving_repack";
    index.declaredFileCount = 3;
    index.declaredBytes = 10;
    index.tokenizer = ArtifactTokenizerIdentity::make("tiktoken.model", 5, std::string(64, 'b'), "moonshotai/Kimi-K3",
                                                      std::string(40, 'c'), "LICENSE");
    EXPECT_TRUE(raw.artifactCompatibility(index));
    EXPECT_FALSE(coded.artifactCompatibility(index));
    index.codedFormatVersion = 2;
    EXPECT_FALSE(raw.artifactCompatibility(index));
    EXPECT_TRUE(coded.artifactCompatibility(index));
}

TEST(K3ProductRuntime, TheInspectionCarriesTheProfilesCensusReserveAndCeiling) {
    K3RuntimeArtifact artifact;
    const PreparedArtifactRuntimeInspection inspection =
        inspectK3Artifact(artifact.reference, false, artifact.preparation);
    const K3ArtifactRuntimeProfile profile =
        K3ArtifactRuntimeProfile::measure(artifact.reference, artifact.preparation);
    ASSERT_TRUE(inspection.census.has_value());
    EXPECT_EQ(*inspection.census, profile.census);
    EXPECT_FALSE(inspection.progressLayerCount.has_value());
    // The configuration's positions, less the one reply token every turn asks for.
    ASSERT_TRUE(profile.generationState.maximumPositionCount.has_value());
    EXPECT_EQ(inspection.promptTokenCeiling, *profile.generationState.maximumPositionCount - 1);

    const auto& policy = K3ProductMemoryBudget::currentPolicy();
    ASSERT_TRUE(inspection.workingSetReserveBytes);
    EXPECT_EQ(inspection.workingSetReserveBytes(300, 64),
              K3ProductMemoryBudget::workingReserve(profile.generationState, 300, 64, policy, false));
    EXPECT_GT(inspection.workingSetReserveBytes(300, 64), inspection.workingSetReserveBytes(3, 1));

    const WorkingSetFloor floor = WorkingSetFloor::k3Flagship(profile.census.layerResidentBytes());
    ASSERT_TRUE(inspection.responseTokenCeiling);
    for (const std::uint64_t budget : {policy.minimumBudgetBytes, std::uint64_t{16} << 30, std::uint64_t{1} << 40}) {
        EXPECT_EQ(inspection.responseTokenCeiling(budget, 300),
                  K3ProductMemoryBudget::affordableNewTokens(budget, 300, profile.generationState,
                                                             floor.widestResidentLayerBytes + floor.expertPoolBytes,
                                                             policy, false))
            << budget;
    }
    EXPECT_EQ(inspection.responseTokenCeiling(1000, 300), 0);
    // The census folders are gone again.
    for (const auto& entry : fs::directory_iterator(artifact.preparation)) {
        EXPECT_EQ(entry.path().filename().string().rfind("k3-census-", 0), std::string::npos) << entry.path();
    }
}

TEST(K3ProductRuntime, AFloorThatOverflowsSixtyFourBitsAffordsNoReply) {
    const K3ArtifactRuntimeProfile profile{
        ArtifactCensus({0}, {std::numeric_limits<std::uint64_t>::max()}, 0, 0, 0, 0, 0, 0, 0), {}};
    EXPECT_EQ(k3ResponseTokenCeiling(profile, false, std::numeric_limits<std::uint64_t>::max(), 1), 0);
    EXPECT_EQ(k3ResponseTokenCeiling(profile, true, std::numeric_limits<std::uint64_t>::max(), 1), 0);
}

TEST(K3ProductRuntime, APreparedTurnRunsThroughTheControllerAndDecodesTheReferencesIds) {
    const auto& model = k3FullVocabularyModel();
    // Seed 1's smallest top-1/top-2 logit gap is ten times the logit tolerance, so the runner's
    // float32 ids are the reference's (its routing margin is below the generator's acceptance floor,
    // which this comparison does not need).
    const auto& probe = model.published.checkpoint.probe;
    ASSERT_GT(probe.minimumTopGap,
              k3generator::tinyK3GapFactor * k3generator::tinyK3LogitTolerance * probe.largestLogitMagnitude);
    K3RuntimeArtifact artifact;
    const ModelRuntime runtime = makeK3Runtime(false, artifact.preparation);
    Conversation conversation;
    const PreparedModelRuntime prepared = runtime.preparation(artifact.reference, conversation, std::nullopt);
    ASSERT_TRUE(prepared.runner);
    EXPECT_EQ(prepared.runner->capabilities(), runtime.capabilities);
    ASSERT_TRUE(prepared.artifactCensus.has_value());

    const std::vector<std::int64_t> prompt = prepared.tokenizer->encode(k3RuntimeTurns());
    const std::vector<std::int64_t>& greedy = model.published.checkpoint.probe.greedyIds;
    ASSERT_EQ(prompt, model.published.checkpoint.options.probePrompt);
    // The reference's greedy id of every pass, the first one after the prompt.
    const std::vector<std::int64_t>& expected = greedy;

    // The product scale refuses so small an artifact; the same artifact runs at a stated scale.
    K3DecodeRunner runner(K3DecodeRunner::Scale::stated(1, 16), K3DecodeRunner::Container::raw);
    TemporaryFolder work{"corvane-k3-runtime-work-"};
    ManualMainExecutor main;
    const auto controller = RunController::create(main);
    RunController::Start start;
    start.request.model = ModelID::kimiK3;
    start.request.artifact = artifact.reference;
    start.request.prompt = Prompt::tokenIDs(prompt);
    start.request.memoryBudgetBytes = std::uint64_t{1} << 40;
    start.request.maximumNewTokens = static_cast<std::int64_t>(expected.size());
    start.request.workingDirectory = work.path();
    start.decodeTokens = [tokenizer = prepared.tokenizer](const std::vector<std::int64_t>& ids) {
        return tokenizer->decode(ids);
    };
    controller->start(runner, std::move(start));
    ASSERT_TRUE(main.pumpUntil([&] { return !controller->snapshot().state.isLive(); }, std::chrono::minutes(5)));
    const RunSnapshot& snapshot = controller->snapshot();
    ASSERT_TRUE(snapshot.state.is<RunSnapshot::State::Finished>()) << snapshot.log.back();
    std::vector<std::int64_t> ids;
    for (const auto& token : snapshot.tokens) ids.push_back(token.tokenID);
    // A framing token may end the run before the reference's last step; every id up to there is the
    // reference's.
    ASSERT_FALSE(ids.empty());
    ASSERT_LE(ids.size(), expected.size());
    EXPECT_EQ(ids,
              std::vector<std::int64_t>(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(ids.size())));
    EXPECT_EQ(snapshot.generatedText, prepared.tokenizer->decode(ids));
}

}  // namespace
}  // namespace corvane
