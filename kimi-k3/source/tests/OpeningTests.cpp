/*
 * Exercises opening a whole translated artifact, from measuring its layers to releasing its
 * resources. Tests write a small artifact to a folder, alter a file or an opening option, and
 * check the census, the tensor name plans, the refusal sentence or the opened source's state. Plan
 * tests go further: the memory dial plans from the artifact's own byte counts, checkMemoryPlan()
 * turns the plan into a configuration, open() accepts it, and validateMemoryPlan() then compares
 * plan and artifact. Descriptor and thread counts taken around an opening show whether it cleaned
 * up after itself.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <ostream>

#include "kimi-k3/artifacts/FlagshipLayerLoad.hpp"
#include "kimi-k3/source/tests/SourceFixture.hpp"
#include "runs/memory/MemoryDialPlanner.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "storage/testing/ReadThreads.hpp"

namespace corvane {
namespace {

using Configuration = ArtifactWeightSource::Configuration;
using testing::ArtifactFolder;

TEST(ArtifactCensus, MeasuresEveryLayerWithoutReadingATensor) {
    ArtifactFolder folder;
    const auto census =
        ArtifactWeightSource::validateTranslatedArtifact(folder.artifact.layersDirectory(), folder.artifact.config());
    EXPECT_EQ(census.layerStoredBytes, folder.artifact.storedBytes());
    EXPECT_EQ(census.layerResidentBytes, folder.artifact.residentBytes());
    EXPECT_EQ(census.moeLayerCount, 3);
    EXPECT_EQ(census.expertsPerLayer, 2);
    EXPECT_EQ(census.routedExpertsPerToken, 2);
    const auto streams = PublishedArtifactLayout::loadLayerManifests(folder.artifact.layersDirectory(), std::nullopt,
                                                                     nullptr, TileDigestPolicy::verifyEveryLoad());
    // One expert's stride is the sum over its projections of tile stride times tiles per expert.
    // Layer 1 can stand for the three routed layers because the census requires them to share one
    // geometry.
    std::uint64_t stride = 0;
    for (const auto& [projection, container] : streams[1].containers) {
        stride += static_cast<std::uint64_t>(container.layout.tileStride * container.tilesPerExpert);
    }
    EXPECT_EQ(census.expertStrideBytes, stride);
}

TEST(ArtifactCensus, AnArtifactWithoutRoutedLayersHasNoExpertGeometry) {
    TinyK3Config config = testing::sourceTestConfig();
    // Moving the first routed layer to the layer count makes the whole model dense. The options
    // must agree, so they are left at their default, which writes no expert containers.
    config.firstKDenseReplace = config.numHiddenLayers;
    ArtifactFolder folder(config, {});
    const auto census = ArtifactWeightSource::validateTranslatedArtifact(folder.artifact.layersDirectory(), config);
    EXPECT_EQ(census.expertStrideBytes, 0u);
    EXPECT_EQ(census.expertsPerLayer, 0);
    EXPECT_EQ(census.moeLayerCount, 0);
}

TEST(ArtifactCensus, RoutedLayersMustShareOneGeometry) {
    testing::TranslatedArtifactOptions options = ArtifactFolder::routedOptions();
    // Layer 2 alone gets experts of 1024 rows. A census has a single expert stride, so it cannot
    // describe layers that differ and must refuse.
    options.expertRowsByLayer[2] = 1024;
    ArtifactFolder folder(testing::sourceTestConfig(), options);
    testing::expectRefusal(
        [&] {
            (void)ArtifactWeightSource::validateTranslatedArtifact(folder.artifact.layersDirectory(),
                                                                   folder.artifact.config());
        },
        "the routed layers do not share one expert geometry");
}

TEST(NamePlans, AttentionThenFeedForwardByLayerKind) {
    const TinyK3Config config = testing::sourceTestConfig();
    const auto kda = ArtifactWeightSource::attentionTensorNames(config, 0);
    // The size is asserted before indexing. The tests pin positions as well as names, because the
    // plan is an ordered list with the input norm last.
    ASSERT_EQ(kda.size(), 17u);
    EXPECT_EQ(kda.front(), "language_model.model.layers.0.self_attn.q_proj.weight");
    EXPECT_EQ(kda[10], "language_model.model.layers.0.self_attn.A_log");
    EXPECT_EQ(kda.back(), "language_model.model.layers.0.input_layernorm.weight");
    const auto mla = ArtifactWeightSource::attentionTensorNames(config, 3);
    ASSERT_EQ(mla.size(), 11u);
    EXPECT_EQ(mla[3], "language_model.model.layers.3.self_attn.kv_a_proj_with_mqa.weight");
    // The last argument says whether the layer has expert containers. Layer 0 is dense in this
    // config, so false agrees with it.
    EXPECT_EQ(ArtifactWeightSource::feedForwardTensorNames(config, 0, false).size(), 6u);
    const auto moe = ArtifactWeightSource::feedForwardTensorNames(config, 2, true);
    ASSERT_EQ(moe.size(), 11u);
    EXPECT_EQ(moe[1], "language_model.model.layers.2.block_sparse_moe.gate.e_score_correction_bias");
    // Containers that contradict the config leave only the three layer-level names.
    EXPECT_EQ(ArtifactWeightSource::feedForwardTensorNames(config, 0, true),
              (std::vector<std::string>{"language_model.model.layers.0.mlp_res_norm.weight",
                                        "language_model.model.layers.0.mlp_res_proj.weight",
                                        "language_model.model.layers.0.post_attention_layernorm.weight"}));
    // The opposite contradiction, a routed layer without containers, also falls back to three
    // names.
    EXPECT_EQ(ArtifactWeightSource::feedForwardTensorNames(config, 2, false).size(), 3u);
}

// The edit may change files in the folder, the opening, or both. An empty refusal does not mean
// acceptance here: the sentence depends on the written artifact and comes from expectedSentence().
struct OpeningCase {
    std::string name;
    std::function<void(ArtifactFolder&, ArtifactWeightSource::Opening&)> edit;
    std::string refusal;
};

void PrintTo(const OpeningCase& c, std::ostream* out) { *out << c.name; }

std::uint64_t stored(ArtifactFolder& folder, std::int64_t layer) {
    return folder.artifact.storedBytes()[static_cast<std::size_t>(layer)];
}

std::vector<OpeningCase> openingCases() {
    return {
        {"DepthTwo", [](auto&, auto& o) { o.configuration.deterministicReadAhead = 2; },
         "deterministicReadAhead 2 is neither 0 (serial, the default) nor 1 (one layer staged while one is resident). "
         "The depth is refused rather than clamped: a deeper window is a budget term nothing has measured, and "
         "silently reducing it would hide that."},
        {"MoreManifestsThanConfigLayers", [](auto&, auto& o) { o.config.numHiddenLayers = 3; },
         "the translated artifact has 4 layers, the config declares 3"},
        {"ManifestsDeclareLayersZeroOneThreeThree",
         [](ArtifactFolder& f, auto&) {
             // The input stream is a temporary that closes at the end of this statement, before
             // the same file is opened for writing below.
             auto manifest = nlohmann::json::parse(std::ifstream(f.artifact.manifestFile(2)));
             // The number of manifests still matches the config, so the count check passes and the
             // mismatch must be found by comparing a manifest's position with its declared layer.
             manifest["layer"] = 3;
             std::ofstream(f.artifact.manifestFile(2)) << manifest.dump();
         },
         "layer 2 of the translated artifact declares itself layer 3"},
        {"PinnedLayerAtTheLayerCount",
         [](auto&, auto& o) {
             // Layers run from 0 to 3, so 4 is the first index outside. The large budget keeps the
             // pin budget from being the reason for the refusal.
             o.configuration.pinnedLayers = {1, 4};
             o.configuration.pinnedBudgetBytes = 1u << 30;
         },
         "layer 4 is pinned but the artifact has 4 layers"},
        {"PinBudgetShortByOneByte",
         [](ArtifactFolder& f, auto& o) {
             o.configuration.pinnedLayers = {0, 2};
             // The limit is exact: the two layers' stored bytes would fit, and one byte less is
             // refused without dropping a layer.
             o.configuration.pinnedBudgetBytes = stored(f, 0) + stored(f, 2) - 1;
         },
         ""},  // sentence built in the test
        {"PlanTableDisagreesWithTheArtifact",
         [](ArtifactFolder& f, auto& o) {
             o.configuration.pinnedLayers = {2};
             o.configuration.pinnedBudgetBytes = stored(f, 2);
             // The budget equals the layer's stored bytes, so the table entry of 7 B is the one
             // value that disagrees with the artifact.
             o.configuration.expectedPinnedLayerBytes = std::map<std::int64_t, std::uint64_t>{{2, 7}};
         },
         ""},
        {"PlanClaimsOneByteMoreThanThePinnedSet",
         [](ArtifactFolder& f, auto& o) {
             o.configuration.pinnedLayers = {2};
             // Once a plan is attached, the pin budget is a claim about the set and must equal its
             // stored bytes, so a surplus is refused as well as a shortage.
             o.configuration.pinnedBudgetBytes = stored(f, 2) + 1;
             o.configuration.expectedPlan = PinPlan{};
         },
         ""},
        {"CensusDigestMismatch",
         [](auto&, auto& o) {
             PinPlan plan;
             // No layer is pinned in this case, so the disagreement lies in the digest of the
             // layer table and not in any pinned bytes.
             plan.layerTableSHA256 = std::string(64, '0');
             o.configuration.expectedPlan = plan;
         },
         ""},
        {"HeadTableOfTheWrongSize",
         [](ArtifactFolder& f, auto&) {
             // The table needs 64 * 32 * 2 = 4096 bytes; this cuts off one bfloat16 value. The
             // size is checked when opening, so the loss is found before a row is requested.
             std::filesystem::resize_file(f.artifact.globalsDirectory() + "/lm_head.bin", 4094);
         },
         "lm_head.bin is 4094 bytes; a dense [64, 32] bfloat16 table is 4096. The row-addressed reading of this file "
         "does not hold."},
        {"CodedGlobalsNamedForAPlainArtifact",
         [](auto&, auto& o) { o.globalFiles = ArtifactWeightSource::GlobalFiles::standard(o.globalsDirectory, true); },
         ""},
    };
}

// Builds the sentences that contain byte counts, a digest or the folder's path, none of which can
// be written into the static table. The case names are the keys here, so renaming a case in the
// table means renaming it here too; an unmatched name yields an empty sentence.
std::string expectedSentence(const std::string& name, ArtifactFolder& f) {
    const std::string s0 = std::to_string(stored(f, 0) + stored(f, 2));
    if (name == "PinBudgetShortByOneByte") {
        return "the 2 pinned layers of this artifact are " + s0 + " B stored, against a declared pin budget of " +
               std::to_string(stored(f, 0) + stored(f, 2) - 1) +
               " B — short by 1 B. Refused rather than clamped: the set is the memory dial's decision and this is the "
               "check that the dial's census describes this artifact.";
    }
    if (name == "PlanTableDisagreesWithTheArtifact") {
        return "the memory plan says layer 2 occupies 7 B, but this artifact contains " + std::to_string(stored(f, 2)) +
               " B for that layer. Refused: the plan's census does not describe this artifact.";
    }
    if (name == "PlanClaimsOneByteMoreThanThePinnedSet") {
        return "the memory plan claims " + std::to_string(stored(f, 2) + 1) +
               " B of pinned layers, but this artifact's exact pinned set occupies " + std::to_string(stored(f, 2)) +
               " B";
    }
    if (name == "CensusDigestMismatch") {
        return "the memory plan's layer census " + std::string(64, '0') +
               " does not match the opened artifact's layer census " +
               MemoryDialPlanner::layerCensusDigest(f.artifact.storedBytes(), f.artifact.residentBytes()) +
               "; the plan's census does not describe this artifact";
    }
    if (name == "CodedGlobalsNamedForAPlainArtifact") {
        return f.artifact.globalsDirectory() +
               "/embed_tokens.bin.coded is a coded-region file, but the layer manifests describe an uncoded container";
    }
    return "";
}

class OpeningRefusal : public ::testing::TestWithParam<OpeningCase> {};

TEST_P(OpeningRefusal, RefusesLeavingNoDescriptorOrThreadBehind) {
    ArtifactFolder folder;
    ArtifactWeightSource::Opening opening = folder.opening();
    // Depth 1 with a budget is set before the edit, so most cases refuse an opening that asked for
    // read-ahead; a case can still overwrite the depth, as DepthTwo does.
    opening.configuration.deterministicReadAhead = 1;
    opening.configuration.budgetBytes = 1u << 30;
    GetParam().edit(folder, opening);
    const std::string sentence =
        GetParam().refusal.empty() ? expectedSentence(GetParam().name, folder) : GetParam().refusal;
    // The baselines come after the edit and directly before open(), so anything the edit opened or
    // closed cannot hide or imitate a leak.
    const int descriptors = testing::openDescriptorCount();
    const int threads = testing::readPipelineThreadCount();
    testing::expectRefusal([&] { (void)ArtifactWeightSource::open(opening); }, sentence);
    EXPECT_EQ(testing::openDescriptorCount(), descriptors);
    EXPECT_EQ(testing::readPipelineThreadCount(), threads);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpeningRefusal, ::testing::ValuesIn(openingCases()),
                         [](const auto& info) { return info.param.name; });

TEST(ArtifactOpening, AMissingFinalFileFailsWithTheOpenError) {
    ArtifactFolder folder;
    std::filesystem::remove(folder.artifact.globalsDirectory() + "/final.bin");
    const int descriptors = testing::openDescriptorCount();
    try {
        (void)folder.open();
        FAIL();
    } catch (const StorageCoreError& error) {
        // A missing file surfaces as the system's own open error and not as a refusal sentence.
        // The other global files may already be open by then, which is why descriptors are
        // compared afterwards.
        EXPECT_TRUE(std::holds_alternative<StorageCoreError::Posix>(error.errorCase()));
    }
    EXPECT_EQ(testing::openDescriptorCount(), descriptors);
}

TEST(ArtifactOpening, OpensWithTheFinalVectorsAndTheOpeningBytes) {
    ArtifactFolder folder;
    // Declared before the source, so the counter is still alive when the source is destroyed while
    // holding the observer that refers to it.
    std::uint64_t observed = 0;
    ArtifactWeightSource::Opening opening = folder.opening();
    opening.successfulReadObserver = [&](std::uint64_t bytes) { observed += bytes; };
    const auto source = ArtifactWeightSource::open(opening);
    // Opening reads three vectors of 32 bfloat16 values, 3 * 32 * 2 = 192 bytes, and the source's
    // own count must agree with the observer's.
    EXPECT_EQ(source->deterministicBytesRead(), 6u * 32u);
    EXPECT_EQ(observed, 6u * 32u);
    // This is the state before any layer has been requested, when no layer file is open either.
    EXPECT_EQ(source->lastLayerOutcome(), DeterministicReadAheadOutcome::serial);
    EXPECT_EQ(source->openLayerFileCount(), 0u);
    const std::vector<double> norm = testing::hostValues(source->finalNormWeight());
    const std::vector<double> score = testing::hostValues(source->outputAttnResScore());
    for (std::size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(norm[i], folder.artifact.finalVector(0)[i]);
        // The score is the elementwise product of the second and third vectors. The product of two
        // bfloat16 values needs at most 16 significant bits, which a float holds exactly, so
        // equality can be demanded.
        EXPECT_EQ(score[i], folder.artifact.finalVector(1)[i] * folder.artifact.finalVector(2)[i]);
    }
    EXPECT_EQ(source->widestResidentLayerBytes(),
              *std::max_element(folder.artifact.residentBytes().begin(), folder.artifact.residentBytes().end()));
    // Four layers give three steps from one layer to the next.
    EXPECT_EQ(source->readAheadSchedule().size(), 3u);
}

TEST(ArtifactOpening, ShutdownTwiceAndReleaseWithoutShutdownCloseEveryDescriptor) {
    ArtifactFolder folder;
    const int descriptors = testing::openDescriptorCount();
    const int threads = testing::readPipelineThreadCount();
    Configuration depthOne;
    depthOne.deterministicReadAhead = 1;
    depthOne.budgetBytes = 1u << 30;
    {
        auto source = folder.open(depthOne);
        (void)testing::generate(*source, {1, 2}, 1);
        // Without this check, the equalities after shutdown would also hold for a source that
        // never kept a file open.
        EXPECT_GT(testing::openDescriptorCount(), descriptors);
        source->shutdown();
        EXPECT_TRUE(source->isShutDown());
        EXPECT_EQ(testing::openDescriptorCount(), descriptors);
        // A second shutdown must be harmless, since the source's destruction follows an explicit
        // shutdown as well.
        source->shutdown();
        EXPECT_EQ(testing::openDescriptorCount(), descriptors);
    }
    {
        // This source is dropped without a shutdown, so its destruction has to close the files and
        // end the read threads that the counts below look for.
        auto source = folder.open(depthOne);
        (void)testing::generate(*source, {3}, 1);
    }
    EXPECT_EQ(testing::openDescriptorCount(), descriptors);
    EXPECT_EQ(testing::readPipelineThreadCount(), threads);
}

// A dial plan for the written artifact at a budget that leaves `pinnable` bytes after the floor.
PinPlan artifactPlan(ArtifactFolder& folder, std::uint64_t pinnable, ReadAheadOption readAhead,
                     const WorkingSetFloor& floor) {
    const auto& stored = folder.artifact.storedBytes();
    // The expert and global sizes are zero, which leaves the layers as the census's whole content;
    // its total is the sum of their stored bytes, accumulated in 64 bits.
    const ArtifactCensus census(stored, folder.artifact.residentBytes(), 0, 0, 0, 0, 0, 0,
                                std::accumulate(stored.begin(), stored.end(), std::uint64_t{0}));
    return MemoryDialPlanner::plan(floor.totalBytes() + pinnable, census, floor, readAhead, ExpertHotSetOption::none(),
                                   std::nullopt, 16);
}

// The 4096 stands for routed experts and the 1000 for the working set. The tests pass the same two
// numbers to validateMemoryPlan(), so changing them here breaks those calls.
WorkingSetFloor artifactFloor(ArtifactFolder& folder) {
    const auto& resident = folder.artifact.residentBytes();
    return WorkingSetFloor(*std::max_element(resident.begin(), resident.end()), 4096, 1000);
}

TEST(MemoryPlanCheck, ADialPlanPassesAndItsCanonicalFillSkipsALayerThatDoesNotFit) {
    ArtifactFolder folder;
    const auto& s = folder.artifact.storedBytes();
    // Layer 0, then the smallest later layer; a larger layer between them is passed over.
    const auto smallest = std::min_element(s.begin() + 1, s.end()) - s.begin();
    const WorkingSetFloor floor = artifactFloor(folder);
    // After layer 0 is pinned, exactly the smallest layer's bytes remain, so a larger layer met
    // earlier does not fit and the fill has to carry on past it.
    const PinPlan plan =
        artifactPlan(folder, s[0] + s[static_cast<std::size_t>(smallest)], ReadAheadOption::depthOne, floor);
    ASSERT_EQ(validatePinPlan(plan), std::nullopt);
    std::vector<std::int64_t> pinned;
    for (const PinDecision& d : plan.pinnedLayers) pinned.push_back(d.unit.as<PinUnit::DeterministicLayer>()->index);
    ASSERT_EQ(pinned, (std::vector<std::int64_t>{0, smallest}));

    auto source = folder.open(ArtifactWeightSource::checkMemoryPlan(plan, 1));
    source->validateMemoryPlan(4096, 1000);
    // The expert reserve must match exactly: allocating one byte less than planned is refused too.
    // The working set is a lower bound instead, refused when the runtime needs 1001 B against 1000
    // B reserved.
    testing::expectRefusal([&] { source->validateMemoryPlan(4095, 1000); },
                           "the memory plan reserves 4096 B for routed experts, but the effective expert configuration "
                           "allocates 4095 B");
    testing::expectRefusal([&] { source->validateMemoryPlan(4096, 1001); },
                           "the memory plan reserves 1000 B for the working set, below the effective runtime minimum "
                           "1001 B");
}

TEST(MemoryPlanCheck, RefusesPlansThatDoNotDescribeTheOpenedArtifact) {
    ArtifactFolder folder;
    const auto& s = folder.artifact.storedBytes();
    const WorkingSetFloor floor = artifactFloor(folder);
    const PinPlan good = artifactPlan(folder, s[0], ReadAheadOption::depthOne, floor);
    const auto check = [&](const std::function<void(PinPlan&)>& edit, const std::string& sentence) {
        PinPlan plan = good;
        edit(plan);
        // The configuration is made from the good plan, and the edited one is swapped in
        // afterwards. checkMemoryPlan() would refuse some edits itself, and open() has to succeed
        // here so that validateMemoryPlan() is the one that refuses.
        Configuration configuration = ArtifactWeightSource::checkMemoryPlan(good, 1);
        configuration.expectedPlan = plan;
        auto source = folder.open(configuration);
        testing::expectRefusal([&] { source->validateMemoryPlan(4096, 1000); }, sentence);
    };
    check([](PinPlan& p) { p.layerCount = 5; }, "the memory plan names 5 layers, but the opened artifact has 4");
    // An absent layer count is reported as -1, so it cannot match a real artifact.
    check([](PinPlan& p) { p.layerCount.reset(); }, "the memory plan names -1 layers, but the opened artifact has 4");
    check([](PinPlan& p) { p.floor.widestResidentLayerBytes += 1; },
          "the memory plan's widest resident layer does not match the opened artifact");
    // The floor's own total is the smallest budget allowed; this is one byte under it.
    check([](PinPlan& p) { p.budgetBytes = p.floor.totalBytes() - 1; },
          "the memory plan's budget is below its working-set floor");
    // The layer and its bytes still agree; the rank alone differs, so the comparison covers the
    // order of the fill as well as its members.
    check([](PinPlan& p) { p.pinnedLayers.front().rank = 1; },
          "the memory plan's pinned-layer decisions are not the canonical fill for this artifact and budget");
    check([](PinPlan& p) { p.projectedStagedLayerCount += 1; },
          "the memory plan's staged, inline, or refused layer counts do not match the opened artifact");
}

TEST(MemoryPlanCheck, DepthOneCountsLayerZeroInlineAndRecordsRefusedPairs) {
    ArtifactFolder folder;
    const WorkingSetFloor floor = artifactFloor(folder);
    // No pins, a budget at the floor: some pairs may not fit, and every refusal must match.
    const PinPlan plan = artifactPlan(folder, 0, ReadAheadOption::depthOne, floor);
    ASSERT_EQ(validatePinPlan(plan), std::nullopt);
    auto source = folder.open(ArtifactWeightSource::checkMemoryPlan(plan, 1));
    source->validateMemoryPlan(4096, 1000);
    // Layer 0 has no layer before it during which it could be staged, so at least one layer is
    // counted as inline.
    EXPECT_GE(plan.projectedInlineLayerCount, 1);
    // Whether a pair is refused depends on the written layer sizes, so this part runs when the
    // plan has one. A reserve that is off by a single byte is enough for a mismatch.
    if (!plan.refusedPairs.empty()) {
        PinPlan changed = plan;
        changed.refusedPairs.front().reserveBytes += 1;
        Configuration configuration = ArtifactWeightSource::checkMemoryPlan(plan, 1);
        configuration.expectedPlan = changed;
        auto other = folder.open(configuration);
        testing::expectRefusal([&] { other->validateMemoryPlan(4096, 1000); },
                               "a projected read-ahead refusal does not match the opened artifact");
    }
}

TEST(MemoryPlanCheck, WithoutAPlanEverythingPasses) {
    ArtifactFolder folder;
    // With no expected plan there is nothing to compare, so arbitrary sizes such as 1 and 2 are
    // accepted.
    folder.open()->validateMemoryPlan(1, 2);
}

}  // namespace
}  // namespace corvane
