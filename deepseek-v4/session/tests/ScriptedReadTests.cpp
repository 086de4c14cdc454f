// The generation session under planted read orders: every read of a run goes through the model's
// read pipeline over a scripted device that completes reads reversed, interleaved within windows or
// with one read held back far longer than the rest (buffers hold a poison byte until their read
// completes, so a use before the read would compute from poison). The logits of every pass are the
// bits of the reads completing as they started. A failed read and a cancellation in the middle of
// a layer end the pass with their error, and afterwards no read is at the device, no thread of
// the run is left and every byte of the arena is back.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "deepseek-v4/residency/DeepSeekV4RunExperts.hpp"
#include "deepseek-v4/session/tests/SessionTestSupport.hpp"
#include "storage/testing/ScriptedReadDevice.hpp"
#include "tensor/core/Device.hpp"

namespace corvane {
namespace {

using namespace testing_v4;
using Session = DeepSeekV4GenerationSession;
using corvane::testing::ReadScript;
using corvane::testing::ScriptedReadDevice;

// An admitted model reading through a pipeline over a scripted device, as a run would: the
// pipeline handed to the execution control, the run-scoped residency reading the token-hash
// layers' tiles ahead, moving on as each layer begins.
struct ScriptedModel {
    std::shared_ptr<DeepSeekV4ModelArtifact> artifact = admitWithLayerPlan();
    std::shared_ptr<ScriptedReadDevice::Record> record = std::make_shared<ScriptedReadDevice::Record>();
    std::shared_ptr<ReadPipeline> pipeline;
    DeepSeekV4GenerationInputs inputs = generationInputs(artifact);
    std::shared_ptr<DeepSeekV4RunExperts> residency;
    std::vector<DeepSeekV4RunExperts::HashRoutedLayer> hashLayers;
    std::int64_t token = 0;

    explicit ScriptedModel(ReadScript script) {
        ReadPipelineConfiguration configuration = artifact->defaultReadsConfiguration();
        configuration.queueDepth = 4;
        pipeline = std::make_shared<ReadPipeline>(configuration,
                                                  std::make_unique<ScriptedReadDevice>(std::move(script), record));
        artifact->attachReads(std::make_shared<DeepSeekV4WeightReads>(
            pipeline, artifact->reads()->fileAccess(), static_cast<std::int64_t>(artifact->layers().size())));
        inputs.control->setReadPipeline(pipeline);
        residency = DeepSeekV4RunExperts::create(*artifact, DeepSeekV4RunExperts::Configuration{1, 16});
        inputs.control->setResidency(residency);
        inputs.passStarted = [this] {
            if (!hashLayers.empty()) residency->scheduleAhead(token, hashLayers);
        };
        inputs.layerStarted = [this](std::int64_t layer) {
            if (!hashLayers.empty()) residency->continueAhead(layer);
        };
    }

    // The prompt, then three tokens, each pass's logits; the run's teardown after it whatever happens.
    std::vector<std::vector<float>> run() {
        std::vector<std::vector<float>> logits;
        std::shared_ptr<Session> session;
        try {
            auto started = Session::start(promptTokens(7), 16, inputs);
            session = started.session;
            logits.push_back(started.logits);
            token = started.greedyTokenID;
            hashLayers = DeepSeekV4RunExperts::loadHashRoutedLayers(uncancelled, *artifact);
            for (int step = 0; step < 3; ++step) {
                auto decoded = session->decode(token, inputs);
                token = decoded.greedyTokenID;
                logits.push_back(std::move(decoded.logits));
            }
        } catch (...) {
            tearDown(session);
            throw;
        }
        tearDown(session);
        return logits;
    }

    // As the run's teardown: the session goes, the residency lets go of its reads, the pipeline stops.
    void tearDown(const std::shared_ptr<Session>& session) {
        if (session) session->release();
        residency->shutdown();
        inputs.control->cancel("the run ended");
        // Work the pass handed to the array library's stream ends before its weights let go.
        tensor::synchronize();
    }
};

std::vector<std::uint32_t> bitsOf(const std::vector<float>& values) {
    std::vector<std::uint32_t> bits(values.size());
    std::memcpy(bits.data(), values.data(), values.size() * sizeof(float));
    return bits;
}

const std::vector<std::vector<float>>& inOrderLogits() {
    static const std::vector<std::vector<float>> logits = [] {
        ReadScript script;
        script.window = 1;
        return ScriptedModel(script).run();
    }();
    return logits;
}

struct OrderCase {
    const char* name;
    ReadScript script;
};

ReadScript ordered(ReadScript::Order order, std::size_t window) {
    ReadScript script;
    script.order = order;
    script.window = window;
    return script;
}

ReadScript oneLate(std::uint64_t index) {
    ReadScript script;
    script.window = 4;
    script.late = {index};
    script.lateBy = std::chrono::milliseconds(150);
    return script;
}

class ScriptedReads : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ScriptedReads, EveryPassGivesTheLogitsOfReadsCompletingInOrder) {
    const auto& expected = inOrderLogits();
    ScriptedModel model(GetParam().script);
    const auto logits = model.run();
    ASSERT_EQ(logits.size(), expected.size());
    for (std::size_t pass = 0; pass < logits.size(); ++pass) {
        EXPECT_EQ(bitsOf(logits[pass]), bitsOf(expected[pass])) << "pass " << pass;
    }
    // The reads did complete out of their starting order (the script was not a no-op).
    if (GetParam().script.order != ReadScript::Order::asStarted || !GetParam().script.late.empty()) {
        EXPECT_NE(model.record->completed(), model.record->started());
    }
    EXPECT_EQ(model.pipeline->counters().heldBytes, 0);
    EXPECT_GT(model.pipeline->counters().kind(ReadKind::expert).landed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Orders, ScriptedReads,
                         ::testing::Values(OrderCase{"reversed", ordered(ReadScript::Order::reversed, 8)},
                                           OrderCase{"interleaved", ordered(ReadScript::Order::interleaved, 6)},
                                           OrderCase{"oneVeryLateDenseRead", oneLate(1)},
                                           OrderCase{"oneVeryLateExpertRead", oneLate(40)}),
                         [](const auto& info) { return std::string(info.param.name); });

// After a pass ends in an error and the run's teardown, nothing of the run is left: the pipeline
// is shut (no read at the device, none accepted), no thread of it runs, no byte of the arena is held.
void expectNothingLeft(const ScriptedModel& model, std::size_t threadsBefore) {
    EXPECT_EQ(model.pipeline->counters().heldBytes, 0);
    EXPECT_THROW((void)model.pipeline->submit(ReadRequest{ReadFileId{0}, 0, 1, 0, ReadKind::dense}), ReadPipelineError);
    EXPECT_EQ(threadCount(), threadsBefore);
}

TEST(ScriptedReadFailures, AFailedReadEndsThePassWithItsErrorAndLeavesNothing) {
    (void)inOrderLogits();  // the array library's workers start first
    const std::size_t threads = threadCount();
    {
        ReadScript script;
        script.window = 4;
        script.failures = {{30, EIO}};
        ScriptedModel model(script);
        try {
            (void)model.run();
            ADD_FAILURE() << "the pass read past a failed read";
        } catch (const ReadPipelineError& error) {
            const auto* failed = std::get_if<ReadPipelineError::ReadFailed>(&error.value());
            ASSERT_NE(failed, nullptr) << error.what();
            EXPECT_EQ(failed->errorNumber, EIO);
        }
        expectNothingLeft(model, threads);
    }
    EXPECT_EQ(threadCount(), threads);
}

TEST(ScriptedReadFailures, ACancellationInTheMiddleOfALayerEndsThePassAndLeavesNothing) {
    (void)inOrderLogits();
    const std::size_t threads = threadCount();
    {
        // At the 60th read's start (inside the routed reads of a layer) another thread stops the run.
        std::mutex lock;
        std::thread stopper;
        std::shared_ptr<DeepSeekV4ExecutionControl> control;
        ReadScript script;
        script.window = 4;
        script.onStart = [&](std::uint64_t index) {
            if (index != 60) return;
            const std::lock_guard guard(lock);
            stopper = std::thread([c = control] { c->cancel("generation stopped"); });
        };
        ScriptedModel model(script);
        {
            const std::lock_guard guard(lock);
            control = model.inputs.control;
        }
        std::string failure;
        try {
            (void)model.run();
        } catch (const std::exception& error) {
            failure = thrownText([&] { throw; });
        }
        {
            const std::lock_guard guard(lock);
            if (stopper.joinable()) stopper.join();
        }
        EXPECT_TRUE(failure == "cancelled" || failure == "read: read cancelled: generation stopped") << failure;
        EXPECT_EQ(model.inputs.control->cancellationReason(), "generation stopped");
        expectNothingLeft(model, threads);
    }
    EXPECT_EQ(threadCount(), threads);
}

}  // namespace
}  // namespace corvane
