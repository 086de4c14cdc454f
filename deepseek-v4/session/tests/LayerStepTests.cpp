// The layer steps over the tiny repacked V4 artifact: the layer kinds' plan serving admission, the
// backend each step takes (the residency's, or its own built and shut down around it), what a
// cancellation or a failing kind leaves behind, and the hash-window preparation's refusals.
#include <gtest/gtest.h>

#include <limits>

#include "deepseek-v4/layers/HashWindowBlockUnit.hpp"
#include "deepseek-v4/residency/DeepSeekV4RunExperts.hpp"
#include "deepseek-v4/session/tests/SessionTestSupport.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {
namespace {

using namespace testing_v4;
using tensor::array;
using Session = DeepSeekV4GenerationSession;

// A residency whose backends the test makes.
class ScriptedResidency final : public DeepSeekV4ExpertResidency {
public:
    // Called afresh on each request for a backend, with the asking layer's index. A test must
    // assign it before its first step, because calling an empty std::function throws
    // std::bad_function_call.
    std::function<std::shared_ptr<PipelinedRoutedExpertBackend>(std::int64_t)> make;
    std::shared_ptr<PipelinedRoutedExpertBackend> backend(std::int64_t layer) override { return make(layer); }
    void cancel(const std::string&) noexcept override {}
};

// Each test admits its own artifact in SetUp, and the phase counts are read from that artifact, so
// they carry nothing over from other tests. No residency is set here; a test that wants one hands
// it to the control, and otherwise a step builds its own backend and shuts it down.
class LayerSteps : public ::testing::Test {
protected:
    void SetUp() override {
        artifact = admitWithLayerPlan();
        inputs = generationInputs(artifact);
    }

    const Session::Layer& layer(std::size_t i) const { return artifact->layers().at(i); }

    // The embedded stream of `tokens` [T, multiplicity, H].
    array hidden(const std::vector<std::int64_t>& tokens) const {
        const array rows = artifact->global()->embeddingRows(tokens, uncancelled);
        // The rows [T, H] become [T, 1, H], then the new axis is repeated, so every stream of a
        // token starts from the same embedding.
        return tensor::repeat(tensor::expand_dims(rows, 1),
                              static_cast<int>(artifact->plan().config.hyperConnectionMultiplicity), 1);
    }

    // The backend covers the containers of `unitLayer` alone, which need not be the layer that is
    // given it; the container mismatch test depends on that.
    std::shared_ptr<PipelinedRoutedExpertBackend> backendOver(std::size_t unitLayer) const {
        return deepSeekV4ExpertBackend(artifact->reads(), {layer(unitLayer).expertUnit->containers()}, 1,
                                       artifact->phaseAccounting());
    }

    std::int64_t count(Phase phase) const { return bracketCount(*artifact, phase); }

    std::shared_ptr<DeepSeekV4ModelArtifact> artifact;
    // Made from `artifact`, so a test that replaces one must replace the other, or its steps and
    // its counts would belong to different models.
    DeepSeekV4GenerationInputs inputs;
};

TEST_F(LayerSteps, TheLayerPlanServesAdmissionWithTheKindsOwnContractKeys) {
    std::vector<std::size_t> kinds;
    for (const auto& l : artifact->layers()) kinds.push_back(DeepSeekV4PlannedLayer::of(*l.plan).kind.index());
    // Layer 0 is the hash-window kind, layers 1 and 2 the ratio-4 indexed kind and layer 3 the
    // ratio-128 kind. The other tests pick their layers by these positions.
    EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1, 1, 2}));
    EXPECT_TRUE(layer(0).plan->usesTokenHashRouting());
    EXPECT_FALSE(layer(2).plan->usesTokenHashRouting());
    EXPECT_EQ(layer(3).plan->compressionRatio(), 128);

    // Admission recorded the key the hash-window step admits, so the step does not check it again.
    const auto& geometry =
        std::get<DeepSeekV4HashWindowBlock::Geometry>(DeepSeekV4PlannedLayer::of(*layer(0).plan).kind);
    const DeepSeekV4HashWindowBlock::ContractKey key{layer(0).expertUnit, geometry, 517};
    EXPECT_TRUE(layer(0).artifact->hasAdmittedContract(key.memoText()));
    // False means the key was already recorded. `hasAdmittedContract` is asked first so that its
    // answer reflects admission alone and not this call.
    EXPECT_FALSE(DeepSeekV4HashWindowBlock::admitContract(*layer(0).artifact, key));
    (void)Session::forwardLayer(layer(0), hidden({1, 2, 3}), {1, 2, 3}, inputs);
    (void)Session::forwardLayer(layer(0), hidden({4, 5}), {4, 5}, inputs);
    EXPECT_FALSE(DeepSeekV4HashWindowBlock::admitContract(*layer(0).artifact, key));

    // Another expert unit object is another key, even over the same files.
    const auto other = admitWithLayerPlan();
    const DeepSeekV4HashWindowBlock::ContractKey foreign{other->layers().at(0).expertUnit, geometry, 517};
    // Geometry and 517 are the same in both keys, so the difference in text can come only from the
    // expert unit.
    EXPECT_NE(foreign.memoText(), key.memoText());
    EXPECT_FALSE(layer(0).artifact->hasAdmittedContract(foreign.memoText()));

    // A model admitted with another schedule carries no layer plans.
    const auto unplanned = DeepSeekV4ModelArtifact::open(artifactConfigBytes(), artifactIndexBytes(),
                                                         admissionInputs(std::make_shared<AdmissionSpy>()));
    EXPECT_EQ(thrownText([&] { (void)DeepSeekV4PlannedLayer::of(*unplanned->layers().at(0).plan); }),
              "configuration: layer 0 was admitted without its layer kind's plan");
}

TEST_F(LayerSteps, ACancellationBeforeRegistrationCancelsTheBackendAndDoesNotReclaim) {
    const auto residency = std::make_shared<ScriptedResidency>();
    std::shared_ptr<PipelinedRoutedExpertBackend> handed;
    residency->make = [&](std::int64_t l) {
        // The cancellation comes while the step is still asking for its backend, before that
        // backend exists. The scripted residency ignores `cancel`, so the reason "stop" found on
        // the backend afterwards must have been passed on by the step itself.
        inputs.control->cancel("stop");
        handed = backendOver(static_cast<std::size_t>(l));
        return handed;
    };
    inputs.control->setResidency(residency);
    const std::int64_t reclaims = count(Phase::reclaim);

    EXPECT_EQ(thrownText([&] { (void)Session::forwardLayer(layer(2), hidden({1}), {1}, inputs); }), "cancelled");
    ASSERT_NE(handed, nullptr);
    EXPECT_EQ(handed->cancellationReason(), "stop");
    EXPECT_EQ(inputs.control->activeBackend(), nullptr);
    // The backend never became the active one, so there is no registration for a reclaim to undo.
    // Contrast the failing kind below, where the count rises by one.
    EXPECT_EQ(count(Phase::reclaim), reclaims);
}

TEST_F(LayerSteps, AFailingKindReclaimsAndShutsItsOwnBackendDown) {
    const auto prompt = promptTokens(3);
    // Three prompt tokens fill positions 0 to 2, so the only position a decode may take next is 3.
    const auto state = Session::prefillLayer(layer(1), hidden(prompt), prompt, 16, inputs).second;
    EXPECT_EQ(state.nextPosition(), 3);
    // Counted after the prefill, which built and shut down a backend of its own; the differences
    // below then belong to the failing decode alone.
    const std::int64_t builds = count(Phase::expertBackendBuild);
    const std::int64_t shutdowns = count(Phase::expertBackendShutdown);
    const std::int64_t reclaims = count(Phase::reclaim);

    // A position that does not follow the cache: the kind refuses after the backend is registered.
    EXPECT_EQ(thrownText([&] { (void)Session::decodeLayer(layer(1), hidden({7}), state, 7, 4, inputs); }),
              "attention: decode position 4 does not follow cache position 3");
    EXPECT_EQ(count(Phase::reclaim), reclaims + 1);
    EXPECT_EQ(count(Phase::expertBackendBuild), builds + 1);
    EXPECT_EQ(count(Phase::expertBackendShutdown), shutdowns + 1);
    EXPECT_EQ(inputs.control->activeBackend(), nullptr);
}

TEST_F(LayerSteps, ResidencyBackendsAreBuiltOncePerRunAndOwnBackendsOncePerStep) {
    struct Case {
        const char* name;
        bool residency;
        // With a residency, two steps share one build, and no shutdown has happened when the
        // counts are read. Without one, each of the two steps builds and shuts down its own,
        // giving 2 and 2.
        std::int64_t builds, shutdowns;
    };
    for (const Case& c : {Case{"with the residency", true, 1, 0}, Case{"without a residency", false, 2, 2}}) {
        SCOPED_TRACE(c.name);
        // A fresh model per case starts the counts from zero, so they can be compared with the
        // table directly.
        artifact = admitWithLayerPlan();
        inputs = generationInputs(artifact);
        std::shared_ptr<DeepSeekV4RunExperts> residency;
        if (c.residency) {
            residency = DeepSeekV4RunExperts::create(*artifact, DeepSeekV4RunExperts::Configuration{1, 0});
            inputs.control->setResidency(residency);
        }
        (void)Session::forwardLayer(layer(2), hidden({1, 2}), {1, 2}, inputs);
        (void)Session::forwardLayer(layer(2), hidden({3}), {3}, inputs);
        EXPECT_EQ(count(Phase::expertBackendBuild), c.builds);
        EXPECT_EQ(count(Phase::expertBackendShutdown), c.shutdowns);
        EXPECT_EQ(inputs.control->activeBackend(), nullptr);
        if (residency) {
            // The residency's backend outlives the steps, so this shows that both gave back the
            // tiles they used.
            EXPECT_EQ(residency->backend(2)->heldTileCount(), 0);
            // Comes after the count checks, which expect the residency's backend to be still
            // running.
            residency->shutdown();
        }
    }
}

TEST_F(LayerSteps, AHashWindowStepRefusesABackendOverAnotherUnitsContainersBeforeAnyRead) {
    const auto residency = std::make_shared<ScriptedResidency>();
    // Whichever layer asks, the answer is layer 1's containers, so layer 0 gets a backend that
    // does not match its unit.
    residency->make = [&](std::int64_t) { return backendOver(1); };
    inputs.control->setResidency(residency);
    const std::int64_t reclaims = count(Phase::reclaim);
    EXPECT_EQ(thrownText([&] {
                  (void)Session::forwardLayer(layer(0), hidden({1, 2}), {1, 2}, inputs);
              }),
              "experts: paged backend was not constructed from this layer's validated expert unit");
    // The deferred check comes first and short-circuits, so the pipeline's counters are consulted
    // only when the reads are no longer deferred.
    EXPECT_TRUE(artifact->reads()->deferredConfiguration() ||
                artifact->reads()->pipeline()->counters().kind(ReadKind::expert).requests == 0);
    // One reclaim shows the refusal came after registration, unlike a cancellation that arrives
    // before it.
    EXPECT_EQ(count(Phase::reclaim), reclaims + 1);
    EXPECT_EQ(inputs.control->activeBackend(), nullptr);
}

TEST_F(LayerSteps, Refusals) {
    const auto prompt = promptTokens(2);
    // Both caches end at position 2. The cache family cases decode at 2, so the family is the only
    // thing wrong with them. The decodes that are refused must also leave `hashState` unadvanced,
    // since the last case still expects position 2.
    const auto hashState = Session::prefillLayer(layer(0), hidden(prompt), prompt, 8, inputs).second;
    const auto indexedState = Session::prefillLayer(layer(1), hidden(prompt), prompt, 8, inputs).second;
    const std::int64_t builds = count(Phase::expertBackendBuild);
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string expected;
        // True for a mismatched cache family, which is refused with no backend built; the other
        // refusals come from the kind, after the step has built one.
        bool refusedBeforeTheBackend;
    };
    // In the bad id cases the embedded stream is made from valid ids and only the routing ids are
    // out of range, such as 516 beside 517. The embedding lookup therefore succeeds and the
    // routing check is what refuses.
    const Case cases[] = {
        {"a ratio-4 cache at the hash-window layer",
         [&] { (void)Session::decodeLayer(layer(0), hidden({1}), indexedState, 1, 2, inputs); },
         "attention: generation cache family does not match layer 0", true},
        {"a hash-window cache at a ratio-128 layer",
         [&] { (void)Session::decodeLayer(layer(3), hidden({1}), hashState, 1, 2, inputs); },
         "attention: generation cache family does not match layer 3", true},
        {"a prompt id past the vocabulary",
         [&] {
             (void)Session::prefillLayer(layer(0), hidden({1, 516}), {1, 517}, 8, inputs);
         },
         "routing: hash-window token ids must be inside 0..<517", false},
        {"a stateless prompt id below 0", [&] { (void)Session::forwardLayer(layer(0), hidden({1}), {-1}, inputs); },
         "routing: hash-window token ids must be inside 0..<517", false},
        {"a decoded id past the vocabulary",
         [&] { (void)Session::decodeLayer(layer(0), hidden({1}), hashState, 517, 2, inputs); },
         "routing: hash-window token id must be inside 0..<517", false},
        {"a hash-window position that does not follow",
         [&] { (void)Session::decodeLayer(layer(0), hidden({1}), hashState, 1, 3, inputs); },
         "attention: decode position 3 does not follow cache position 2", false},
    };
    std::int64_t expectedBuilds = builds;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thrownText(c.call), c.expected);
        // The first two cases leave the count alone and the other four add one each, so it ends at
        // `builds` + 4.
        if (!c.refusedBeforeTheBackend) ++expectedBuilds;
        EXPECT_EQ(count(Phase::expertBackendBuild), expectedBuilds);
        // Holds as an absolute equality because no residency is set: every backend built so far,
        // by the prefills or by a refused step, has been shut down.
        EXPECT_EQ(count(Phase::expertBackendShutdown), count(Phase::expertBackendBuild));
        EXPECT_EQ(inputs.control->activeBackend(), nullptr);
    }
}

TEST_F(LayerSteps, APreviousCancellationStopsTheStepBeforeItTakesABackend) {
    inputs.control->cancel("stop");
    // `hidden` embeds with its own `uncancelled` argument, not the cancelled control, so the error
    // comes from the step.
    EXPECT_EQ(thrownText([&] { (void)Session::forwardLayer(layer(1), hidden({1}), {1}, inputs); }), "cancelled");
    EXPECT_EQ(count(Phase::expertBackendBuild), 0);
}

TEST(LayerStepAccounting, ASaturatedExpertCountStaysSaturated) {
    DeepSeekV4ReadAccounting accounting;
    accounting.recordExpertRead(5);
    accounting.saturateExpertBytes();
    // Recorded after the saturation on purpose: a plain 64-bit addition of 7 to the maximum would
    // wrap round to 6.
    accounting.recordExpertRead(7);
    const auto snapshot = accounting.snapshot();
    EXPECT_EQ(snapshot.expertBytesRead, std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(snapshot.didOverflow);
}

}  // namespace
}  // namespace corvane
