// The model's construction, binding refusals, equivalence of every residency and schedule, split
// prefills, rollback and refused input.
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/files/TemporaryFolder.hpp"
#include "qwen4/containers/tests/Qwen4ContainerFixture.hpp"
#include "qwen4/model/Qwen4Model.hpp"
#include "qwen4/model/tests/Qwen4ModelFixture.hpp"
#include "tensor/ops/Creation.hpp"

namespace corvane {
namespace {

using qwen4testing::artifactText;
using qwen4testing::configurationText;
using qwen4testing::failureText;
using qwen4testing::operatorInputText;

// The static local loads the container on the first call and hands the same instance to every
// later one. Tests share it, so a test that needs other files or contents works on its own copy in
// a temporary folder.
std::shared_ptr<Qwen4Container> baseContainer() {
    static const std::shared_ptr<Qwen4Container> container =
        Qwen4Container::load(qwen4testing::modelContainer(qwen4testing::modelVariants().front()).string());
    return container;
}

// The seed is fixed, so a shorter prompt is a prefix of a longer one: prompt(6) holds the first
// six ids of prompt(11). The rollback test relies on this to continue a sequence it has already
// fed.
std::vector<std::int64_t> prompt(std::size_t length) { return qwen4testing::seededIds(length, 77); }

// Compares bit patterns, not values: 0.0 and -0.0 differ here, and vectors of unequal length are
// unequal.
bool sameBytes(const std::vector<float>& a, const std::vector<float>& b) { return qwen4testing::sameFloatBytes(a, b); }

// Walks the length of `a` and reads `b` at the same indexes, so `b` must have at least as many
// elements. An empty `a` gives 0.
double largestDifference(const std::vector<float>& a, const std::vector<float>& b) {
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, static_cast<double>(std::abs(a[i] - b[i])));
    return worst;
}

// Fixes the defaults that other tests lean on when they pass a plain Qwen4ModelOptions{}: no
// residency, no rollback window, bfloat16 activations and no profile.
TEST(Qwen4ModelOptions, DefaultsAndResidencyRungs) {
    const Qwen4ModelOptions options;
    EXPECT_EQ(options.activationDType, tensor::bfloat16);
    EXPECT_EQ(options.rowDequantization, Qwen4RowDequantization::scaleDType);
    EXPECT_EQ(options.residency, Qwen4Residency::none);
    EXPECT_EQ(options.readPipeline, nullptr);
    EXPECT_EQ(options.readQueueDepth, 4);
    EXPECT_TRUE(options.verifiesTileDigests);
    EXPECT_EQ(options.rollbackWindow, 0);
    EXPECT_EQ(options.expertSchedule, Qwen4ExpertSchedule::expertMajor);
    EXPECT_EQ(options.attentionScoreBytes, 67'108'864);
    EXPECT_EQ(options.profile, Qwen4ProfileMode::off);
    EXPECT_EQ(options.streamSchedule, Qwen4StreamSchedule{});

    std::vector<std::string> names;
    for (const Qwen4Residency& rung : Qwen4Residency::rungs) names.push_back(rung.description());
    // Comparing whole vectors fixes the order and the number of the rungs as well as their names,
    // from nothing pinned to everything pinned.
    EXPECT_EQ(names, (std::vector<std::string>{"floor", "layer-dense", "layer-dense-and-head", "everything"}));
    // A combination that is no rung has no name and is described by its three flags, in the order
    // in which the braces give them: layer-dense, head, experts.
    EXPECT_EQ((Qwen4Residency{true, false, true}).description(), "dense true, head false, experts true");
    const nlohmann::json json = Qwen4Residency::layerDenseAndHead;
    EXPECT_EQ(json.get<Qwen4Residency>(), Qwen4Residency::layerDenseAndHead);
    // Two of the three flags are given. The conversion has to throw rather than fill in the
    // missing one, so that incomplete JSON cannot quietly choose a residency.
    EXPECT_THROW((nlohmann::json{{"pinsLayerDense", true}, {"pinsExperts", false}}.get<Qwen4Residency>()),
                 nlohmann::json::exception);
}

// A copy of the base container whose config.json has `edit` applied.
std::shared_ptr<Qwen4Container> editedConfig(const TemporaryFolder& folder,
                                             const std::function<void(nlohmann::json&)>& edit) {
    const std::filesystem::path from = qwen4testing::modelContainer(qwen4testing::modelVariants().front());
    const std::filesystem::path to = std::filesystem::path(folder.path()) / "container";
    // Names the one file this copy is going to change. The artifact at `from` is shared by all
    // tests of the build tree and must keep its contents.
    testing_support::linkTestArtifact(from, to, {"config.json"});
    nlohmann::json config = qwen4testing::readJSONFile(to / "config.json");
    edit(config);
    // Opening an existing file for writing truncates it in place, which would reach through a link
    // to whatever the name refers to. Removing the name first makes the write below create a new
    // file.
    std::filesystem::remove(to / "config.json");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the load below reads the file.
    std::ofstream(to / "config.json") << config.dump(2);
    return Qwen4Container::load(to.string());
}

// The container stays the same through both halves and the window alone changes, so the message
// shows which check comes first.
TEST(Qwen4ModelConstruction, RefusesANegativeWindowBeforeTheIndexerAndThenTheIndexer) {
    const TemporaryFolder folder("qwen4-model-indexer");
    const auto container = editedConfig(folder, [](nlohmann::json& c) { c["text_config"]["indexer_kv_heads"] = 2; });
    Qwen4ModelOptions options;
    // Both the window and the indexer are unacceptable here. Getting the window's message shows
    // that it is checked before the indexer.
    options.rollbackWindow = -1;
    EXPECT_EQ(failureText([&] { Qwen4Model(container, options); }),
              configurationText("rollback window -1 is negative"));
    // With a window the model accepts, the same container now reaches the indexer check and is
    // refused there.
    options.rollbackWindow = 0;
    EXPECT_EQ(failureText([&] { Qwen4Model(container, options); }),
              Qwen4Error::describe(
                  Qwen4Error::UnsupportedArchitecture{"indexer_kv_heads 2; QSA's indexer has one key head"}));
}

TEST(Qwen4ModelConstruction, RefusesAHeadWindowOfNoTiles) {
    Qwen4ModelOptions options;
    // Residency stays at its default of none, so the head would be streamed and the window size
    // would be used.
    options.streamSchedule.headWindowTiles = 0;
    EXPECT_EQ(failureText([&] { Qwen4Model(baseContainer(), options); }),
              configurationText("a head window of 0 tiles"));
}

// The stream reads the next pass's first items ahead after a pass; destroying the model then lets
// those reads go before the container and the name lists can.
TEST(Qwen4ModelConstruction, DestroyingTheModelWhileItReadsAhead) {
    // How far the reads have got when the model is destroyed can differ from run to run, so the
    // sequence is repeated. There is no expectation in the body: the test passes if destruction
    // neither crashes nor hangs.
    for (int round = 0; round < 3; ++round) {
        Qwen4ModelOptions options = qwen4testing::float32Options();
        // The first value is the read-ahead in bytes, 1 << 24 or 16 MiB, and the second is the
        // number of tiles in a head window.
        options.streamSchedule = Qwen4StreamSchedule{1 << 24, 1};
        // Loaded afresh instead of taken from baseContainer(), whose static pointer would keep the
        // container alive after the model. Here the test keeps no reference of its own, so the
        // order of destruction matters.
        auto model = std::make_unique<Qwen4Model>(
            Qwen4Container::load(qwen4testing::modelContainer(qwen4testing::modelVariants().front()).string()),
            options);
        Qwen4ModelState state = model->makeState();
        model->pass({5, 6, 7}, state);
        // Runs straight after the pass, with nothing waiting for reads in between. The state is
        // still alive at this point and is destroyed after the model.
        model.reset();
    }
}

// A model without a run's pipeline makes its own, at the queue depth it is given, its arena
// holding what a pass holds and the read-ahead; a given pipeline too small for a pass is refused.
TEST(Qwen4ModelConstruction, ItsOwnPipelineHoldsAPassAndATooSmallOneIsRefused) {
    Qwen4ModelOptions options;
    // Differs from the default of 4, so finding 3 in the pipeline's configuration shows that the
    // option was passed on.
    options.readQueueDepth = 3;
    options.streamSchedule = Qwen4StreamSchedule{1 << 20, 1};
    const Qwen4Model own(baseContainer(), options);
    const ReadPipelineConfiguration& configuration = own.readPipeline()->configuration();
    EXPECT_EQ(configuration.queueDepth, 3);
    EXPECT_GT(configuration.readAheadBytes, 0);
    // The arena's size includes the read-ahead share, so that share is taken off before comparing
    // with what a pass holds. The difference is cast because the held size is unsigned.
    EXPECT_GE(static_cast<std::uint64_t>(configuration.arenaBytes - configuration.readAheadBytes),
              Qwen4Model::readArenaHeldBytes(*baseContainer(), options));

    ReadPipelineConfiguration small;
    // 1 << 20 is the 1048576 B that the expected message quotes.
    small.arenaBytes = 1 << 20;
    options.readPipeline = std::make_shared<ReadPipeline>(small);
    // Worked out from the same container and options as the refused model, so the message can be
    // compared exactly without writing the size of the tiny container into the test.
    const std::uint64_t held = Qwen4Model::readArenaHeldBytes(*baseContainer(), options);
    EXPECT_EQ(failureText([&] { Qwen4Model(baseContainer(), options); }),
              configurationText("the read pipeline's arena holds 1048576 B beside its read-ahead; a pass holds " +
                                std::to_string(held) + " B"));
}

TEST(Qwen4ModelConstruction, FloorPinsNothingAndAHeadAloneLeavesTheHeadOutOfTheCycle) {
    const Qwen4Model floor(baseContainer(), Qwen4ModelOptions{});
    EXPECT_FALSE(floor.pinnedLayers() || floor.pinnedFinalMixer() || floor.pinnedHead());
    const Qwen4Model::ResidentBytes none = floor.residentBytes();
    // The sizes are added so that one comparison covers all three parts.
    EXPECT_EQ(none.layerDense + none.finalMixer + none.head, 0);
    EXPECT_EQ(floor.stream().items().size(), 2u + 1u + 2u);  // two layers, the final mixer, two head tiles

    Qwen4ModelOptions options;
    // Pins the head and nothing else, a combination outside the named rungs. The stream keeps
    // three items, the two layers and the final mixer.
    options.residency = Qwen4Residency{false, true, false};
    const Qwen4Model headOnly(baseContainer(), options);
    const auto& items = headOnly.stream().items();
    EXPECT_EQ(items.size(), 3u);
    for (const Qwen4StreamItem& item : items) EXPECT_FALSE(std::holds_alternative<Qwen4StreamItems::HeadWindow>(item));
    // Ties the floor's count above to the container: two head tiles made two stream items, so the
    // default window takes one tile at a time.
    const std::int64_t tile = baseContainer()->headLayout().tileCount;
    EXPECT_EQ(tile, 2);
    EXPECT_GT(headOnly.residentBytes().head, 0);
    EXPECT_EQ(headOnly.residentBytes().layerDense, 0);

    options.residency = Qwen4Residency::everything;
    const Qwen4Model everything(baseContainer(), options);
    // With everything pinned nothing is left to stream, so the cycle is empty instead of holding
    // items that read nothing.
    EXPECT_TRUE(everything.stream().items().empty());
    EXPECT_GT(everything.residentBytes().layerDense, 0);
    EXPECT_GT(everything.residentBytes().finalMixer, 0);
    EXPECT_GT(everything.residentBytes().experts, 0);
    // The total has to be the sum of exactly these four parts, so a part left out or counted twice
    // shows here.
    EXPECT_EQ(everything.residentBytes().total(),
              everything.residentBytes().layerDense + everything.residentBytes().finalMixer +
                  everything.residentBytes().head + everything.residentBytes().experts);
}

TEST(Qwen4ModelBinding, RefusesMissingTensorsAndAPLEConvolutionOfOtherTaps) {
    Qwen4Model model(baseContainer(), Qwen4ModelOptions{});
    const Qwen4LayerSpec layer = model.plan().layers.at(0);
    // A precondition of the convolution case below: in a layer without PLE the replaced tensor
    // would have no use and the refusal could not be expected.
    ASSERT_TRUE(layer.hasPLE);
    Qwen4WeightReads reads(baseContainer(), model.readPipeline());
    // Returns a new set of arrays on each call, because each case spoils its set by erasing or
    // replacing a tensor.
    const auto read = [&] {
        return reads.readTensors(model.layerTensorNames()[0], Qwen4ReadCounter::Category::layerDense);
    };

    Qwen4NamedArrays arrays = read();
    // The container still lists this tensor and it is missing just from the arrays handed over, so
    // the refusal comes from the binding and not from the read.
    arrays.erase("model.layers.0.mlp.gate.weight");
    EXPECT_EQ(failureText([&] { model.layerWeights(0, layer, arrays); }),
              artifactText("layer00 has no tensor model.layers.0.mlp.gate.weight"));

    arrays = read();
    // The second dimension is the number of taps. A convolution of 3 is put in place of the one
    // the layer was read with, against a configured kernel size of 4.
    arrays.insert_or_assign("model.layers.0.ple.conv.weight", tensor::zeros({1024, 3}, tensor::bfloat16));
    EXPECT_EQ(failureText([&] { model.layerWeights(0, layer, arrays); }),
              artifactText("layer00's PLE convolution has 3 taps; ple_conv_kernel_size is 4"));

    // Without arrays the method reads the layer's tensors itself, so this is the untouched layer
    // that must bind after the two refusals.
    const Qwen4LayerWeights bound = model.layerWeights(0, layer);
    EXPECT_TRUE(bound.ple.has_value());
    EXPECT_TRUE(std::holds_alternative<Qwen4GatedDeltaNet::Weights>(bound.mixer));
    std::int64_t listed = 0;
    for (const std::string& name : model.layerTensorNames()[0])
        listed += baseContainer()->manifest().tensor(name).bytes;
    // The bytes reported for a bound layer are the sum of the manifest's sizes over the layer's
    // name list, which catches a tensor that is listed but not counted.
    EXPECT_EQ(bound.bytes, listed);

    Qwen4NamedArrays mixer = reads.readTensors(model.finalMixerTensorNames(), Qwen4ReadCounter::Category::finalMixer);
    mixer.erase("model.hyper_connection_mixer.hc_norm.weight");
    EXPECT_EQ(failureText([&] { model.finalMixerWeights(mixer); }),
              artifactText("the final mixer has no hc_norm.weight"));
    // The refused binding above must not leave a size behind. It stays 0 until the next line binds
    // a complete mixer.
    EXPECT_EQ(model.finalMixerBytes(), 0);
    model.finalMixerWeights();
    EXPECT_GT(model.finalMixerBytes(), 0);
}

// A copy of the base container whose manifest lists `extra` tensors, each a copy of `like`'s entry.
std::shared_ptr<Qwen4Container> withExtraTensors(const TemporaryFolder& folder,
                                                 const std::vector<std::pair<std::string, std::string>>& extra) {
    const std::filesystem::path from = qwen4testing::modelContainer(qwen4testing::modelVariants().front());
    const std::filesystem::path to = std::filesystem::path(folder.path()) / "container";
    testing_support::linkTestArtifact(from, to, {"manifest.json"});
    nlohmann::json manifest = qwen4testing::readJSONFile(to / "manifest.json");
    // The copied entry carries the placement too, so the new name refers to bytes that already
    // exist and no stream file has to change. `like` must be a listed name, since this subscript
    // would otherwise add a null entry under it.
    for (const auto& [name, like] : extra) manifest["tensors"][name] = manifest["tensors"][like];
    std::filesystem::remove(to / "manifest.json");
    std::ofstream(to / "manifest.json") << manifest.dump(2);
    return Qwen4Container::load(to.string());
}

TEST(Qwen4ModelBinding, RefusesStreamsHoldingTensorsTheModelDoesNotRead) {
    Qwen4ModelOptions pinned;
    // The refusals below are expected from the constructor, with the layers' dense tensors pinned
    // rather than left to be read during a pass.
    pinned.residency = Qwen4Residency::layerDense;
    {
        const TemporaryFolder folder("qwen4-model-unread");
        // Two names are added but the message lists one: a name containing ".ple_embedding." does
        // not count as an unread tensor of the layer.
        const auto container =
            withExtraTensors(folder, {{"model.layers.0.extra.weight", "model.layers.0.linear_attn.A_log"},
                                      {"model.layers.0.ple_embedding.extra", "model.layers.0.linear_attn.A_log"}});
        EXPECT_EQ(failureText([&] { Qwen4Model(container, pinned); }),
                  artifactText("layer00 holds tensors the model does not read: [\"model.layers.0.extra.weight\"]"));
    }
    {
        const TemporaryFolder folder("qwen4-model-ple-name");
        const auto container =
            withExtraTensors(folder, {{"model.layers.0.ple_embedding.extra", "model.layers.0.linear_attn.A_log"}});
        // With just the ple_embedding name added, construction succeeds, and the loop checks that
        // such names stay out of the list of tensors read for the layer.
        const Qwen4Model model(container, pinned);
        for (const std::string& name : model.layerTensorNames()[0])
            EXPECT_EQ(name.find(".ple_embedding."), std::string::npos);
    }
    {
        const TemporaryFolder folder("qwen4-model-final-mixer");
        // The final mixer is checked by its count: seven tensors and the added one make eight. The
        // message lists all of them in sorted order, not just the surplus one.
        const auto container = withExtraTensors(
            folder, {{"model.hyper_connection_mixer.extra", "model.hyper_connection_mixer.hc_norm.weight"}});
        EXPECT_EQ(failureText([&] { Qwen4Model(container, pinned); }),
                  artifactText("the final mixer has 8 tensors, not 7: [\"model.hyper_connection_mixer.extra\", "
                               "\"model.hyper_connection_mixer.hc_norm.weight\", "
                               "\"model.hyper_connection_mixer.input_mix_weight_down.biases\", "
                               "\"model.hyper_connection_mixer.input_mix_weight_down.scales\", "
                               "\"model.hyper_connection_mixer.input_mix_weight_down.weight\", "
                               "\"model.hyper_connection_mixer.input_mix_weight_up.biases\", "
                               "\"model.hyper_connection_mixer.input_mix_weight_up.scales\", "
                               "\"model.hyper_connection_mixer.input_mix_weight_up.weight\"]"));
    }
}

// One row of the equivalence test's table. `readAhead` and `headWindowTiles` become the two fields
// of the stream schedule in that order, and `name` identifies the row in a failure.
struct Arrangement {
    const char* name;
    Qwen4Residency residency;
    std::uint64_t readAhead;
    std::int64_t headWindowTiles;
    Qwen4ExpertSchedule schedule;
};

// Every residency rung, read-ahead off or bounded, one or four tiles per head window, token- or
// expert-major products: the same logits, byte for byte, for a prefill and a decode step.
TEST(Qwen4ModelEquivalence, LogitsBytesAreTheSameUnderEveryArrangement) {
    const std::vector<Arrangement> arrangements{
        {"floorTokenMajor", Qwen4Residency::none, 0, 1, Qwen4ExpertSchedule::tokenMajor},
        {"floorReadAheadWide", Qwen4Residency::none, 1 << 20, 4, Qwen4ExpertSchedule::expertMajor},
        {"layerDense", Qwen4Residency::layerDense, 0, 4, Qwen4ExpertSchedule::expertMajor},
        {"layerDenseAndHead", Qwen4Residency::layerDenseAndHead, 1 << 22, 1, Qwen4ExpertSchedule::tokenMajor},
        {"everything", Qwen4Residency::everything, 0, 1, Qwen4ExpertSchedule::expertMajor},
    };
    const std::vector<std::int64_t> ids = prompt(20);
    // Empty until the first arrangement has run. Its prefill and decode logits then become the
    // baseline for the later ones, so a failure names the arrangement that differs from the first
    // row.
    std::optional<std::pair<std::vector<float>, std::vector<float>>> first;
    for (const Arrangement& arrangement : arrangements) {
        Qwen4ModelOptions options = qwen4testing::float32Options();
        options.residency = arrangement.residency;
        options.streamSchedule = Qwen4StreamSchedule{arrangement.readAhead, arrangement.headWindowTiles};
        options.expertSchedule = arrangement.schedule;
        Qwen4Model model(baseContainer(), options);
        Qwen4ModelState state = model.makeState();
        const Qwen4Step prefill = model.prefill(ids, state);
        // Each arrangement decodes the token it chose itself. Equal prefill logits lead to the
        // same token, so read a prefill mismatch first: a decode mismatch may just follow from it.
        const Qwen4Step decode = model.decode(prefill.greedyTokenID, state);
        if (!first) {
            first.emplace(prefill.logits, decode.logits);
            continue;
        }
        // No tolerance is given, because an arrangement may change where weights come from and
        // when they are used, but not the result of the arithmetic.
        EXPECT_TRUE(sameBytes(prefill.logits, first->first)) << arrangement.name;
        EXPECT_TRUE(sameBytes(decode.logits, first->second)) << arrangement.name;
    }
}

// The default bfloat16 activations and scale-type rows stay near the float32 pass.
TEST(Qwen4ModelPrefill, BFloat16ActivationsStayNearFloat32) {
    const std::vector<std::int64_t> ids = prompt(12);
    // The two models differ in activation type and row dequantization alone, the two options that
    // float32Options() sets.
    Qwen4Model wide(baseContainer(), qwen4testing::float32Options());
    Qwen4ModelState wideState = wide.makeState();
    const Qwen4Step expected = wide.prefill(ids, wideState);
    Qwen4Model narrow(baseContainer(), Qwen4ModelOptions{});
    Qwen4ModelState narrowState = narrow.makeState();
    const Qwen4Step actual = narrow.prefill(ids, narrowState);
    double largest = 0;
    for (const float v : expected.logits) largest = std::max(largest, static_cast<double>(std::abs(v)));
    // The bound scales with the largest float32 logit: if that is 8, a logit may be off by 0.8.
    EXPECT_LE(largestDifference(actual.logits, expected.logits), 0.1 * largest);
}

TEST(Qwen4ModelPrefill, SplitPassesFollowOnePass) {
    const std::vector<std::int64_t> ids = prompt(10);
    Qwen4Model model(baseContainer(), qwen4testing::float32Options());
    Qwen4ModelState whole = model.makeState();
    const Qwen4Step one = model.prefill(ids, whole);
    EXPECT_EQ(one.passes, (std::vector<std::int64_t>{10}));
    Qwen4ModelState split = model.makeState();
    // Passes hold at most 4 tokens, and `true` gives the last token a pass of its own. Of 10 ids
    // the first 9 go as 4, 4 and 1, and the tenth follows alone.
    const Qwen4Step passes = model.prefill(ids, split, 4, true);
    EXPECT_EQ(passes.passes, (std::vector<std::int64_t>{4, 4, 1, 1}));
    // The routing of the four passes is joined, so the layer has one entry for each of the ten
    // positions and not just those of the last pass.
    EXPECT_EQ(passes.routing.at(0).size(), 10u);
    EXPECT_EQ(passes.greedyTokenID, one.greedyTokenID);
    // Close rather than equal bytes, since passes of other lengths may round differently.
    EXPECT_LE(largestDifference(passes.logits, one.logits), 1e-3);
    EXPECT_EQ(split.position, 10);

    Qwen4ModelState alone = model.makeState();
    // With a single id nothing precedes the last token, and no empty pass may be run for it.
    EXPECT_EQ(model.prefill({ids[0]}, alone, std::nullopt, true).passes, (std::vector<std::int64_t>{1}));
    Qwen4ModelState refused = model.makeState();
    EXPECT_EQ(failureText([&] { model.prefill(ids, refused, 0); }), operatorInputText("a prefill pass of 0 tokens"));
    EXPECT_EQ(failureText([&] { model.prefill({}, refused); }), operatorInputText("a prefill needs a token"));
}

// A pass of n positions with window w, rolled back to each kept position and fed the rest again,
// gives the logits of the whole pass; n = 1 included, whose start restores the DeltaNet state.
TEST(Qwen4ModelRollback, TruncatedStatesFedTheRestMatchTheWholePass) {
    struct Case {
        std::int64_t n, window;
    };
    const std::vector<std::int64_t> before = prompt(6);
    // The cases cover a window shorter than the pass, a pass of one position, and a window longer
    // than the pass.
    for (const Case c : {Case{5, 3}, Case{1, 1}, Case{4, 6}}) {
        Qwen4ModelOptions options = qwen4testing::float32Options();
        options.rollbackWindow = c.window;
        Qwen4Model model(baseContainer(), options);
        Qwen4ModelState state = model.makeState();
        model.prefill(before, state);
        // The first six ids repeat `before`, which the state has already taken in, so the tail is
        // the n ids that continue it.
        const std::vector<std::int64_t> more = prompt(6 + static_cast<std::size_t>(c.n));
        const std::vector<std::int64_t> tail(more.end() - c.n, more.end());
        // Advances a copy of the state; the rollbacks below start from this advanced state.
        Qwen4ModelState advanced = state;
        const Qwen4Step whole = model.pass(tail, advanced);
        const std::int64_t end = advanced.position;
        // Goes back by the window but not past the start of the pass. For n 5 and window 3 the end
        // is 11 and p runs over 8, 9 and 10; for n 4 and window 6 the end is 10 and p starts at 6.
        for (std::int64_t p = end - std::min(c.window, c.n); p < end; ++p) {
            // `advanced` is used again for the next p, so the rollback yields a separate state and
            // the pass below moves that one.
            Qwen4ModelState rolled = advanced.truncated(p);
            ASSERT_EQ(rolled.position, p);
            // The pass began at end - n, so p minus that is the number of tail ids kept. For n 5
            // and p 8 it is 8 - 6 = 2, and the last three ids are fed again.
            const Qwen4Step again =
                model.pass(std::vector<std::int64_t>(tail.begin() + (p - (end - c.n)), tail.end()), rolled);
            EXPECT_LE(largestDifference(again.logits, whole.logits), 1e-3) << "n " << c.n << " to " << p;
            EXPECT_EQ(again.greedyTokenID, whole.greedyTokenID) << "n " << c.n << " to " << p;
        }
    }
}

TEST(Qwen4ModelPass, RefusesBadInputAndLeavesTheStateAsItWas) {
    Qwen4Model model(baseContainer(), qwen4testing::float32Options());
    Qwen4ModelState state = model.makeState();
    model.prefill(prompt(3), state);
    // Run after each refusal on this state, which stands at 3 from the prefill above.
    const auto unchanged = [&state] { EXPECT_EQ(state.position, 3); };
    // 1024 is the first id past the vocabulary. It follows a valid id, so checking just the first
    // token of a pass would miss it.
    EXPECT_EQ(failureText([&] {
                  model.pass({5, 1024}, state);
              }),
              operatorInputText("token 1024 is outside the vocabulary"));
    unchanged();
    EXPECT_EQ(failureText([&] { model.pass({-1}, state); }), operatorInputText("token -1 is outside the vocabulary"));
    unchanged();

    Qwen4ModelOptions other = qwen4testing::float32Options();
    other.rollbackWindow = 2;
    // Same container but another rollback window, which is enough for the model to refuse the
    // state as not its own.
    Qwen4Model windowed(baseContainer(), other);
    EXPECT_EQ(failureText([&] { windowed.pass({5}, state); }),
              operatorInputText("the state was not made by this model"));
    unchanged();

    Qwen4ModelState late = model.makeState();
    // Sets the position directly instead of feeding 4095 tokens. Two more ids would end at 4097,
    // one past the maximum, while a single id ends exactly on it.
    late.position = model.config().maximumPositionCount - 1;
    EXPECT_EQ(failureText([&] {
                  model.pass({5, 6}, late);
              }),
              operatorInputText("positions 4095 ..< 4097 pass max_position_embeddings 4096"));
    EXPECT_EQ(late.position, 4095);
    model.pass({5}, late);  // ending exactly at the maximum runs
    EXPECT_EQ(late.position, 4096);
}

// A timed profile measures decode tokens only, with the pipeline's reads since the first one.
TEST(Qwen4ModelProfile, MeasuresDecodeTokensWithTheirReads) {
    Qwen4ModelOptions options = qwen4testing::float32Options();
    options.profile = Qwen4ProfileMode::timed;
    Qwen4Model model(baseContainer(), options);
    // The summary exists as soon as profiling is on, before any token has been measured.
    EXPECT_TRUE(model.profileSummary().has_value());
    Qwen4ModelState state = model.makeState();
    std::int64_t next = model.prefill(prompt(5), state).greedyTokenID;
    // The prefill has read from the container by now, but it must not appear in the summary, so
    // there are no reads to report yet.
    EXPECT_FALSE(model.profileSummary()->reads.has_value());
    for (int i = 0; i < 3; ++i) next = model.decode(next, state).greedyTokenID;
    const auto summary = model.profileSummary();
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->tokens, 3);
    ASSERT_TRUE(summary->reads.has_value());
    // Each decode token read its layers' chosen experts: k tiles of three projections a layer.
    const auto& layout = baseContainer()->expertLayouts().at("layer00").at(Qwen4ExpertProjection::gate);
    // The factor 3 is the number of projections, not the three decoded tokens: the expected value
    // is bytes per token. It uses the gate tile stride of layer00 for all layers and projections.
    EXPECT_DOUBLE_EQ(summary->reads->expertBytes,
                     static_cast<double>(3 * baseContainer()->config().expertsPerToken *
                                         baseContainer()->config().numberOfLayers * layout.tileStride));
    EXPECT_FALSE(Qwen4Model(baseContainer(), qwen4testing::float32Options()).profileSummary().has_value());
}

// A head whose first row's first scale is NaN gives a NaN first logit: the pass refuses to choose a
// token and the state stays where it was.
TEST(Qwen4ModelPass, RefusesANonFiniteLogit) {
    const TemporaryFolder folder("qwen4-model-nan-head");
    const std::filesystem::path from = qwen4testing::modelContainer(qwen4testing::modelVariants().front());
    const std::filesystem::path to = std::filesystem::path(folder.path()) / "container";
    const std::string tileFile = "global00/global00-head.tile";
    // The head's tile file is the one to be overwritten, so the shared artifact must not be
    // reached through it.
    testing_support::linkTestArtifact(from, to, {tileFile});
    const nlohmann::json manifest = qwen4testing::readJSONFile(to / "manifest.json");
    const auto offset = manifest["tensors"]["lm_head.scales"]["placement"]["offset"].get<std::uint64_t>();
    {
        // Opening for both input and output keeps the existing contents, where output alone would
        // empty the file. The enclosing block closes the stream, so the bytes are written before
        // the container is loaded.
        std::fstream file(to / tileFile, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(offset));
        // The little-endian bytes of 0x7FC0, a bfloat16 NaN: all exponent bits are set and the
        // mantissa is not zero. Two bytes replace exactly one scale.
        const char nan[2] = {static_cast<char>(0xC0), static_cast<char>(0x7F)};
        file.write(nan, 2);
    }
    Qwen4Model model(Qwen4Container::load(to.string()), qwen4testing::float32Options());
    Qwen4ModelState state = model.makeState();
    EXPECT_EQ(failureText([&] {
                  model.pass({5, 6}, state);
              }),
              operatorInputText("logit 0 is not finite; refusing to choose a token"));
    EXPECT_EQ(state.position, 0);
    // The position alone would not show whether the refused pass had already added its ids to the
    // n-gram history, so that is compared with a fresh state's.
    EXPECT_EQ(state.ple.ngram.ids, model.makeState().ple.ngram.ids);
}

// A layer's stream file cut short after the model was built: its read is refused or fails, read
// when taken or ahead, the pass fails and the state stays.
TEST(Qwen4ModelPass, AStreamItemThatCannotBeReadFailsThePass) {
    // Without read-ahead the item is read when the pass takes it; with 16 MiB it may be read
    // beforehand. The failure has to reach the caller on both routes.
    for (const std::uint64_t readAhead : {std::uint64_t{0}, std::uint64_t{1} << 24}) {
        const TemporaryFolder folder("qwen4-model-short-stream");
        const std::filesystem::path from = qwen4testing::modelContainer(qwen4testing::modelVariants().front());
        const std::filesystem::path to = std::filesystem::path(folder.path()) / "container";
        // The second layer's file, so the first layer can already have run when the failure comes,
        // and the state must still be unchanged.
        const std::string dense = "layer01/layer01-dense.bin";
        testing_support::linkTestArtifact(from, to, {dense});
        Qwen4ModelOptions options = qwen4testing::float32Options();
        options.streamSchedule.readAheadBytes = readAhead;
        Qwen4Model model(Qwen4Container::load(to.string()), options);
        Qwen4ModelState state = model.makeState();
        // Has to follow the construction, so that loading and building see a whole file and the
        // pass is what meets the short one. The default residency leaves this layer to be
        // streamed.
        std::filesystem::resize_file(to / dense, 100);
        // The text depends on which step notices the short file, so the test asks just for some
        // failure.
        EXPECT_NE(failureText([&] { model.pass({5, 6}, state); }), "no failure") << readAhead;
        EXPECT_EQ(state.position, 0) << readAhead;
    }
}

}  // namespace
}  // namespace corvane
