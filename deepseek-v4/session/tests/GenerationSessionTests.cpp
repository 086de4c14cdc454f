// The generation session over the tiny repacked V4 artifact: greedy ids and logits against the
// float64 reference, incremental decoding against the stateless prefill across the window, the
// ratio-4 blocks and a complete ratio-128 block, bit-identical logits across the backend choices,
// the lifecycle and its refusals, and what a failure or a cancellation leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <thread>

#include "array-bridge/testing/ReadHeldByQueuedWork.hpp"
#include "deepseek-arithmetic/DeepSeekV4Compile.hpp"
#include "deepseek-v4/reference/V4ReferenceModel.hpp"
#include "deepseek-v4/residency/DeepSeekV4RunExperts.hpp"
#include "deepseek-v4/session/tests/SessionTestSupport.hpp"
#include "tensor/core/Device.hpp"
#include "tensor/core/Scheduler.hpp"

namespace corvane {
namespace {

using namespace testing_v4;
using Session = DeepSeekV4GenerationSession;

std::vector<double> widened(const std::vector<float>& values) { return {values.begin(), values.end()}; }

bool bitIdentical(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

class GenerationSession : public ::testing::Test {
protected:
    void SetUp() override {
        artifact = admitWithLayerPlan();
        inputs = generationInputs(artifact);
    }

    std::int64_t count(Phase phase) const { return bracketCount(*artifact, phase); }

    std::shared_ptr<DeepSeekV4ModelArtifact> artifact;
    DeepSeekV4GenerationInputs inputs;
};

// Our logits follow the float64 reference to about 2e-7 of the largest logit, except where an
// activation lands by an FP8 rounding boundary and rounds the other way (about 1e-3 for one step of
// this prompt); ids are compared only where the reference's top two are further apart than that.
constexpr double referenceTolerance = 2e-3;
constexpr double smallestComparableGap = 2e-2;
constexpr double smallestComparableRouterMargin = 1e-2;

TEST_F(GenerationSession, StartAndFourDecodesFollowTheFloat64Reference) {
    // A prompt whose reference keeps every top-2 gap and learned-routing margin wide.
    const std::vector<std::int64_t> prompt{7, 8, 9, 10, 11, 12};
    const v4reference::V4ReferenceCheckpoint checkpoint(repackedCheckpoint().string());
    const auto reference = v4reference::runV4ReferenceProbe(checkpoint, prompt, 4);
    ASSERT_EQ(reference.ids.size(), 5u);
    for (std::size_t i = 0; i < reference.topGaps.size(); ++i) {
        ASSERT_GT(reference.topGaps[i], smallestComparableGap)
            << "step " << i << ": the reference's top-2 margin is too small for greedy ids to be compared; "
            << "this prompt cannot check the session";
    }
    ASSERT_GT(reference.margins.router, smallestComparableRouterMargin)
        << "the reference's learned routing is nearly tied; this prompt cannot check the session";

    auto started = Session::start(prompt, 64, inputs);
    EXPECT_EQ(started.completedLayers, 4);
    std::vector<std::int64_t> ids{started.greedyTokenID};
    std::vector<double> differences{relativeDifference(started.logits, reference.logits[0])};
    for (int step = 0; step < 4; ++step) {
        const auto decoded = started.session->decode(ids.back(), inputs);
        ids.push_back(decoded.greedyTokenID);
        differences.push_back(relativeDifference(decoded.logits, reference.logits[ids.size() - 1]));
    }
    EXPECT_EQ(ids, reference.ids);
    for (std::size_t i = 0; i < differences.size(); ++i) {
        EXPECT_LT(differences[i], referenceTolerance) << "step " << i;
    }
    EXPECT_EQ(started.session->nextPosition(), 10);
    EXPECT_TRUE(started.session->isReady());
    started.session->release();
}

TEST_F(GenerationSession, DecodingAfterAStartMatchesTheLastRowOfAStatelessPrefill) {
    // 5 wraps the 4-slot window, 9 passes two ratio-4 blocks (the indexer chooses among them), 129
    // completes the first ratio-128 block.
    const auto tokens = promptTokens(130);
    for (const std::size_t t : {std::size_t{5}, std::size_t{9}, std::size_t{129}}) {
        SCOPED_TRACE(t);
        const std::vector<std::int64_t> prompt(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(t));
        const std::vector<std::int64_t> longer(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(t + 1));
        auto started = Session::start(prompt, 256, inputs);
        const auto decoded = started.session->decode(longer.back(), inputs);
        const auto whole = Session::prefill(longer, inputs);
        EXPECT_LT(relativeDifference(decoded.logits, widened(whole.logits)), 1e-4);
        EXPECT_EQ(decoded.greedyTokenID, whole.greedyTokenID);
    }
}

TEST_F(GenerationSession, LogitsAreBitIdenticalAcrossResidencyAndPrefetch) {
    const auto prompt = promptTokens(7);
    struct Case {
        const char* name;
        bool residency;
        std::int64_t prefetch;
        bool movesOn = false;
    };
    const Case cases[] = {
        {"own backends", false, 0},
        {"residency without read-ahead", true, 0},
        {"residency reading 4 tiles ahead", true, 4},
        {"residency reading ahead as each layer begins", true, 4, true},
    };
    std::vector<std::vector<float>> first;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = generationInputs(admitWithLayerPlan());
        std::shared_ptr<DeepSeekV4RunExperts> residency;
        std::vector<DeepSeekV4RunExperts::HashRoutedLayer> hashLayers;
        if (c.residency) {
            residency = DeepSeekV4RunExperts::create(*run.artifact, DeepSeekV4RunExperts::Configuration{1, c.prefetch});
            hashLayers = DeepSeekV4RunExperts::loadHashRoutedLayers(uncancelled, *run.artifact);
            run.control->setResidency(residency);
        }
        auto started = Session::start(prompt, 32, run);
        std::vector<std::vector<float>> logits{started.logits};
        std::int64_t token = started.greedyTokenID;
        // As a run does: the token-hash layers' experts read ahead once the pass has begun.
        run.passStarted = [&] {
            if (residency) residency->scheduleAhead(token, hashLayers);
        };
        std::vector<std::int64_t> begun;
        if (c.movesOn) {
            run.layerStarted = [&](std::int64_t layer) {
                begun.push_back(layer);
                residency->continueAhead(layer);
            };
        }
        for (int step = 0; step < 3; ++step) {
            begun.clear();
            auto decoded = started.session->decode(token, run);
            if (c.movesOn) {
                // Every layer, in order, once.
                std::vector<std::int64_t> layers(run.artifact->layers().size());
                std::iota(layers.begin(), layers.end(), 0);
                EXPECT_EQ(begun, layers) << "step " << step;
            }
            token = decoded.greedyTokenID;
            logits.push_back(std::move(decoded.logits));
        }
        started.session->release();
        if (residency) residency->shutdown();
        if (first.empty()) {
            first = logits;
            continue;
        }
        for (std::size_t i = 0; i < logits.size(); ++i) EXPECT_TRUE(bitIdentical(logits[i], first[i])) << "step " << i;
    }
}

TEST_F(GenerationSession, TwoValueStateDecodesFromOneStateAgreeAndLeaveItUnchanged) {
    const auto started = DeepSeekV4GenerationState::start(promptTokens(5), 16, inputs);
    const auto a = DeepSeekV4GenerationState::decode(11, started.state, inputs);
    const auto b = DeepSeekV4GenerationState::decode(11, started.state, inputs);
    EXPECT_TRUE(bitIdentical(a.logits, b.logits));
    EXPECT_EQ(a.state.nextPosition, 6);
    EXPECT_EQ(started.state.nextPosition, 5);
    // A refused value-state decode leaves the state usable.
    EXPECT_EQ(thrownText([&] { (void)DeepSeekV4GenerationState::decode(517, started.state, inputs); }),
              "configuration: decode token id 517 is outside the verified vocabulary");
    EXPECT_NO_THROW(started.state.validate(*artifact));
    const auto c = DeepSeekV4GenerationState::decode(12, a.state, inputs);
    EXPECT_EQ(c.state.nextPosition, 7);
}

TEST_F(GenerationSession, PromptAndPositionChecks) {
    const std::int64_t maximum = artifact->plan().config.maximumPositionCount;
    const std::vector<std::int64_t> tooLong(static_cast<std::size_t>(maximum + 1), 3);
    int layersRun = 0;
    inputs.progress = [&](std::int64_t, std::int64_t) { ++layersRun; };
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string expected;
    };
    const Case cases[] = {
        {"an empty start", [&] { (void)Session::start({}, 8, inputs); },
         "configuration: generation prefill requires at least one token"},
        {"an empty stateless prefill", [&] { (void)Session::prefill({}, inputs); },
         "configuration: prefill requires at least one token"},
        {"a prompt id at the vocabulary size",
         [&] {
             (void)Session::start({1, 517}, 8, inputs);
         },
         "configuration: generation prompt contains a token outside the verified vocabulary"},
        {"a negative prompt id", [&] { (void)Session::start({-1}, 8, inputs); },
         "configuration: generation prompt contains a token outside the verified vocabulary"},
        {"a limit below the prompt",
         [&] {
             (void)Session::start({1, 2, 3}, 2, inputs);
         },
         "attention: decode position limit 2 must contain the prompt and not exceed 512"},
        {"a limit past the model", [&] { (void)Session::start({1}, maximum + 1, inputs); },
         "attention: decode position limit 513 must contain the prompt and not exceed 512"},
        {"a stateless prompt past the model", [&] { (void)Session::prefill(tooLong, inputs); },
         "attention: decode position limit 513 must contain the prompt and not exceed 512"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thrownText(c.call), c.expected);
    }
    EXPECT_EQ(layersRun, 0);
    EXPECT_EQ(count(Phase::expertBackendBuild), 0);
    EXPECT_EQ(landedBytes(*artifact), 0u);

    // The model's own limit is accepted.
    auto started = Session::start({1, 2}, maximum, inputs);
    EXPECT_EQ(started.session->positionLimit(), maximum);
}

TEST_F(GenerationSession, APromptFillingTheLimitStartsAndItsFirstDecodeInvalidatesTheSession) {
    auto started = Session::start({4, 5, 6}, 3, inputs);
    EXPECT_EQ(thrownText([&] { (void)started.session->decode(7, inputs); }),
              "attention: decode position 3 reaches this run's limit 3");
    EXPECT_EQ(started.session->lifecycle(), Session::Lifecycle::invalid);
    EXPECT_EQ(started.session->layerStateCount(), 0u);
    // A failed session refuses at the guard and stays as it is; release may be repeated.
    EXPECT_EQ(thrownText([&] { (void)started.session->decode(7, inputs); }),
              "attention: generation session is already advancing or was released");
    started.session->release();
    started.session->release();
    EXPECT_EQ(started.session->nextPosition(), 3);
}

TEST_F(GenerationSession, DecodedTokenIdsAtTheVocabularyEdges) {
    struct Case {
        std::int64_t token;
        std::string expected;
    };
    for (const Case& c :
         {Case{516, "<no error>"}, Case{517, "configuration: decode token id 517 is outside the verified vocabulary"},
          Case{-1, "configuration: decode token id -1 is outside the verified vocabulary"}}) {
        SCOPED_TRACE(c.token);
        auto started = Session::start({1, 2}, 8, inputs);
        EXPECT_EQ(thrownText([&] { (void)started.session->decode(c.token, inputs); }), c.expected);
        const bool ok = c.expected == "<no error>";
        EXPECT_EQ(started.session->isReady(), ok);
        EXPECT_EQ(started.session->layerStateCount(), ok ? 4u : 0u);
    }
}

TEST_F(GenerationSession, ASessionOfAnotherArtifactObjectIsRefused) {
    auto started = Session::start({1, 2}, 8, inputs);
    // Opened from the same folder, yet another object.
    const auto other = generationInputs(admitWithLayerPlan());
    EXPECT_EQ(thrownText([&] { (void)started.session->decode(3, other); }),
              "artifact: generation session belongs to a different opened model artifact");
    EXPECT_EQ(started.session->lifecycle(), Session::Lifecycle::invalid);
    const auto state = DeepSeekV4GenerationState::start({1, 2}, 8, inputs).state;
    EXPECT_EQ(thrownText([&] { (void)DeepSeekV4GenerationState::decode(3, state, other); }),
              "artifact: generation state belongs to a different opened model artifact");
}

TEST_F(GenerationSession, AModelsPassesCompileItsSplitsOnceAndAnotherModelCompilesItsOwn) {
    if (!DeepSeekV4Compile::isEnabled()) GTEST_SKIP() << "the process runs the splits uncompiled";
    const auto other = admitWithLayerPlan();
    (void)Session::prefill({1, 2, 3}, generationInputs(other));
    // Every layer's hyper-connection points share the model's one split geometry: one key.
    EXPECT_EQ(other->compiledSinkhorn().size(), 1u);
    EXPECT_EQ(artifact->compiledSinkhorn().size(), 0u);
    auto started = Session::start({1, 2, 3}, 16, inputs);
    EXPECT_EQ(artifact->compiledSinkhorn().size(), 1u);
    (void)started.session->decode(4, inputs);
    EXPECT_EQ(artifact->compiledSinkhorn().size(), 1u);
    EXPECT_NE(&artifact->compiledSinkhorn(), &other->compiledSinkhorn());
}

TEST_F(GenerationSession, ACancellationBeforeADecodeFailsItBeforeTheEmbedding) {
    auto started = Session::start({1, 2}, 8, inputs);
    const auto before = landedBytes(*artifact);
    inputs.control->cancel("stop");
    EXPECT_EQ(thrownText([&] { (void)started.session->decode(3, inputs); }), "cancelled");
    EXPECT_EQ(started.session->lifecycle(), Session::Lifecycle::invalid);
    EXPECT_EQ(landedBytes(*artifact), before);
}

TEST_F(GenerationSession, TheReclaimPolicyDecidesEveryLayerBoundary) {
    struct Case {
        const char* name;
        std::shared_ptr<DeepSeekV4BoundaryReclaimPolicy> policy;
        bool everyLayer;
    };
    const auto below = std::make_shared<DeepSeekV4BoundaryReclaimPolicy>(std::uint64_t{1} << 40);
    below->observe(1);
    for (const Case& c : {Case{"no threshold", std::make_shared<DeepSeekV4BoundaryReclaimPolicy>(), true},
                          Case{"a footprint below the threshold", below, false}}) {
        SCOPED_TRACE(c.name);
        artifact = admitWithLayerPlan();
        inputs = generationInputs(artifact, c.policy);
        auto started = Session::start({1, 2}, 8, inputs);
        const std::int64_t reclaims = count(Phase::reclaim);
        std::vector<std::pair<std::int64_t, std::int64_t>> progress;
        inputs.progress = [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); };
        (void)started.session->decode(3, inputs);
        // Four layer boundaries, and one after each of the head's nine windows of 64 rows.
        EXPECT_EQ(count(Phase::reclaim) - reclaims, c.everyLayer ? 4 + 9 : 0);
        EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
    }
}

TEST_F(GenerationSession, GreedyTokensTieToTheLowerIndexAndRefuseNonFiniteLogits) {
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(Session::pickGreedyToken({1, 3, 2, 3}), 1);
    EXPECT_EQ(Session::pickGreedyToken({-2}), 0);
    for (const std::vector<float>& bad : {std::vector<float>{}, std::vector<float>{1, std::nanf(""), 2},
                                          std::vector<float>{inf, 1}, std::vector<float>{1, -inf}}) {
        EXPECT_EQ(thrownText([&] { (void)Session::pickGreedyToken(bad); }),
                  "configuration: output head produced empty or non-finite logits");
    }
}

// Whatever stops a step between layers, nothing of it stays: no read held, no reader thread of a
// run's pipeline, no open descriptor. (A stop during a read is in the scripted-read tests.)
TEST_F(GenerationSession, AFailureOrCancelLeavesNoReadThreadOrDescriptor) {
    // A warm-up run starts the array library's own workers first.
    {
        auto warm = Session::start({1, 2}, 8, inputs);
        (void)warm.session->decode(3, inputs);
        warm.session->release();
    }
    const std::size_t descriptors = openDescriptorCount();
    const std::size_t threads = threadCount();
    for (const bool withResidency : {false, true}) {
        SCOPED_TRACE(withResidency ? "residency" : "own backends");
        {
            auto run = generationInputs(admitWithLayerPlan());
            std::shared_ptr<DeepSeekV4RunExperts> residency;
            if (withResidency) {
                residency = DeepSeekV4RunExperts::create(*run.artifact, DeepSeekV4RunExperts::Configuration{1, 0});
                run.control->setResidency(residency);
            }
            run.control->setReadPipeline(run.artifact->reads()->pipeline());
            auto session = Session::start({1, 2}, 8, run).session;
            run.progress = [control = run.control](std::int64_t done, std::int64_t) {
                if (done == 2) control->cancel("stop");
            };
            const std::string failure = thrownText([&] { (void)session->decode(3, run); });
            EXPECT_TRUE(failure == "cancelled" || failure.rfind("read: ", 0) == 0) << failure;
            EXPECT_EQ(session->lifecycle(), Session::Lifecycle::invalid);
            EXPECT_EQ(run.control->activeBackend(), nullptr);
            if (residency) {
                EXPECT_EQ(residency->backend(0)->heldTileCount(), 0);
                residency->shutdown();
            }
            // The failed pass let go of every read it handed over.
            EXPECT_EQ(run.artifact->reads()->pipeline()->counters().heldBytes, 0);
        }
        EXPECT_EQ(openDescriptorCount(), descriptors);
        EXPECT_EQ(threadCount(), threads);
    }
}

// Work a pass handed to the array library's stream holds the weights it reads in place until it
// has run, and on a loaded machine it may not have run when the pass fails. Here a stand-in for
// such work, queued when the cancel comes and holding a landed read until it runs a while later,
// must be done (its read given back) before the failed pass returns.
TEST_F(GenerationSession, AFailedPassReturnsOnlyOnceTheWorkItQueuedHasLetGoOfItsReads) {
    auto run = generationInputs(admitWithLayerPlan());
    const std::shared_ptr<ReadPipeline> pipeline = run.artifact->reads()->pipeline();
    run.control->setReadPipeline(pipeline);
    auto session = Session::start({1, 2}, 8, run).session;
    const tensor::Stream stream = tensor::to_stream(run.stream);
    run.progress = [control = run.control, stream, pipeline](std::int64_t done, std::int64_t) {
        if (done != 2) return;
        testing_support::holdAReadOnQueuedWork(*pipeline, stream);
        control->cancel("stop");
    };
    EXPECT_EQ(thrownText([&] { (void)session->decode(3, run); }), "cancelled");
    EXPECT_EQ(session->lifecycle(), Session::Lifecycle::invalid);
    EXPECT_EQ(pipeline->counters().heldBytes, 0);
    tensor::synchronize(stream);
}

}  // namespace
}  // namespace corvane
