// The model over the read pipeline under planted completion orders: reads completed reversed,
// interleaved or some of them very late give the logits of reads completed in order at queue depth
// one, bit for bit, with two experts a tile and with one (where the experts of a set land apart);
// a failed read and a cancellation in the middle of a block end the pass, and once the artifact is
// released no read is in flight, no read thread is left and every buffer is back.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "deepseek-v41/experts/tests/ExpertSourceFixture.hpp"
#include "deepseek-v41/model/tests/V41ModelFixture.hpp"
#include "platform/errors/CancellationError.hpp"
#include "storage/testing/ReadThreads.hpp"
#include "storage/testing/ScriptedReadDevice.hpp"
#include "tensor/core/Device.hpp"
#include "tensor/core/Scheduler.hpp"

namespace corvane {
namespace {

using namespace v41modeltesting;
using ::corvane::testing::readPipelineThreadCount;
using ::corvane::testing::ReadScript;
using ::corvane::testing::ScriptedReadDevice;

// A unit artifact of `tiling` reading through a scripted device at `depth`.
struct ScriptedModel {
    DeepSeekV41Config config;
    v41testing::V41GeneratedEngram engram;
    std::shared_ptr<DeepSeekV41ModelArtifact> artifact;
    std::shared_ptr<ReadPipeline> pipeline;
    std::shared_ptr<ScriptedReadDevice::Record> record = std::make_shared<ScriptedReadDevice::Record>();
    std::unique_ptr<DeepSeekV41Model> model;

    ScriptedModel(const v41experttesting::Tiling& tiling, ReadScript script, std::int64_t depth)
        : config(DeepSeekV41Config::fromDirectory(tiling.folder().string())),
          engram(v41testing::readGeneratedEngram(tiling.folder())),
          artifact(openArtifactAt(tiling.folder(), config)) {
        ReadPipelineConfiguration configuration = artifact->readArena().pipelineConfiguration(depth, false);
        configuration.waitTimeoutSeconds = 30.0;
        artifact->startReads(configuration, std::make_unique<ScriptedReadDevice>(std::move(script), record));
        pipeline = artifact->reads()->pipeline();
        const v41testing::V41GeneratedEngram* rows = &engram;
        const DeepSeekV41Config modelConfig = config;
        model = std::make_unique<DeepSeekV41Model>(
            config, artifact, [rows, modelConfig] { return v41testing::makeIndexSource(*rows, modelConfig); }, 96,
            DeepSeekV41ExpertActivation::referenceFP8, nullptr, DeepSeekV4Diagnostics{});
    }

    // Released: the pipeline is shut down, its device stopped. Every read the device started ended,
    // and the pipeline holds no buffer.
    void releaseAndExpectNothingLeft() {
        artifact->release();
        EXPECT_EQ(record->completed().size(), record->started().size());
        EXPECT_EQ(pipeline->counters().heldBytes, 0);
    }
};

// A prompt of nine ids in passes of four, then three greedy decode steps: every pass's logits.
std::vector<std::vector<float>> generate(DeepSeekV41Model& model,
                                         const DeepSeekV41Model::CancellationCheck& check = {}) {
    std::vector<std::vector<float>> logits;
    auto [step, state] = model.prefill(promptIDs(9, unitConfig().vocabularySize), 96, 4, check);
    logits.push_back(step.logits);
    for (int i = 0; i < 3; ++i) {
        step = model.decode(step.greedyTokenID, state, check);
        logits.push_back(step.logits);
    }
    return logits;
}

TEST(V41ScriptedReads, EveryCompletionOrderGivesTheLogitsOfReadsInOrder) {
    const int threadsBefore = readPipelineThreadCount();
    ReadScript reversed;
    reversed.order = ReadScript::Order::reversed;
    ReadScript interleaved;
    interleaved.order = ReadScript::Order::interleaved;
    interleaved.window = 5;
    ReadScript late;
    late.late = {3, 40, 41};
    late.lateBy = std::chrono::milliseconds(120);
    struct Case {
        const char* name;
        ReadScript script;
    };
    for (const v41experttesting::Tiling* tiling : {&v41experttesting::pairs, &v41experttesting::singles}) {
        ReadScript inOrder;
        inOrder.window = 1;
        std::vector<std::vector<float>> expected;
        {
            ScriptedModel run(*tiling, inOrder, 1);
            expected = generate(*run.model);
            run.releaseAndExpectNothingLeft();
        }
        ASSERT_EQ(expected.size(), 4u);
        for (const Case& c : {Case{"reversed", reversed}, Case{"interleaved", interleaved}, Case{"late", late}}) {
            SCOPED_TRACE(std::string(tiling->name) + ", " + c.name);
            ScriptedModel run(*tiling, c.script, 6);
            const std::vector<std::vector<float>> logits = generate(*run.model);
            ASSERT_EQ(logits.size(), expected.size());
            for (std::size_t i = 0; i < logits.size(); ++i) {
                ASSERT_EQ(logits[i].size(), expected[i].size());
                EXPECT_EQ(std::memcmp(logits[i].data(), expected[i].data(), logits[i].size() * sizeof(float)), 0)
                    << "pass " << i;
            }
            run.releaseAndExpectNothingLeft();
        }
    }
    EXPECT_EQ(readPipelineThreadCount(), threadsBefore);
}

TEST(V41ScriptedReads, AFailedReadOrACancellationEndsThePassAndLeavesNothingBehind) {
    const int threadsBefore = readPipelineThreadCount();
    {
        ReadScript failing;
        failing.failures = {{25, EIO}};
        ScriptedModel run(v41experttesting::singles, failing, 4);
        try {
            (void)generate(*run.model);
            ADD_FAILURE() << "the failed read did not end the pass";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find(std::strerror(EIO)), std::string::npos) << error.what();
        }
        run.releaseAndExpectNothingLeft();
    }
    {
        // Cancelled once the 30th read started: inside a block, with its reads in flight.
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        ReadScript script;
        script.onStart = [cancelled](std::uint64_t index) {
            if (index == 30) *cancelled = true;
        };
        script.late = {31};
        script.lateBy = std::chrono::milliseconds(100);
        ScriptedModel run(v41experttesting::singles, script, 4);
        const DeepSeekV41Model::CancellationCheck check = [cancelled] {
            if (*cancelled) throw CancellationError();
        };
        EXPECT_THROW((void)generate(*run.model, check), CancellationError);
        run.releaseAndExpectNothingLeft();
    }
    EXPECT_EQ(readPipelineThreadCount(), threadsBefore);
}

TEST(V41ScriptedReads, AFailedPassReturnsOnlyOnceTheWorkItQueuedHasLetGoOfItsReads) {
    ScriptedModel run(v41experttesting::singles, ReadScript{}, 4);
    const tensor::Stream stream = tensor::to_stream({});
    // Work still queued at the failure holds a read, as a block's weights over their reads do.
    const DeepSeekV41Model::Progress progress = [&](std::int64_t done, std::int64_t) {
        if (done != 1) return;
        ReadTicket held = run.pipeline->submit(ReadRequest{ReadFileId{0}, 0, 1, 0, ReadKind::dense, false});
        (void)held.wait();
        tensor::detail::Scheduler::instance().submit(stream, [held]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            held.reset();
        });
        throw std::runtime_error("stop");
    };
    EXPECT_THROW((void)run.model->prefill(promptIDs(9, unitConfig().vocabularySize), 96, 4, {}, progress),
                 std::runtime_error);
    EXPECT_EQ(run.pipeline->counters().heldBytes, 0);
    tensor::synchronize(stream);
    run.releaseAndExpectNothingLeft();
}

}  // namespace
}  // namespace corvane
