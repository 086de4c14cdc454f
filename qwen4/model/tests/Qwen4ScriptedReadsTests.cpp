// The model over a read pipeline whose device completes reads in planted orders: reversed,
// interleaved, one read held back long after the others. Every order gives the logits of reads that
// land in order, byte for byte; a failed read or a pipeline shut down in the middle of a layer fails
// the pass, leaves the state as it was, no read in flight, no reader thread and no buffer held.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/concurrency/ThreadRegistry.hpp"
#include "qwen4/containers/Qwen4ReadArena.hpp"
#include "qwen4/model/Qwen4Model.hpp"
#include "qwen4/model/tests/Qwen4ModelFixture.hpp"
#include "storage/testing/ScriptedReadDevice.hpp"
#include "tensor/core/Device.hpp"
#include "tensor/core/Scheduler.hpp"

namespace corvane {
namespace {

std::shared_ptr<Qwen4Container> scriptedContainer() {
    static const std::shared_ptr<Qwen4Container> container =
        Qwen4Container::load(qwen4testing::modelContainer(qwen4testing::modelVariants().front()).string());
    return container;
}

const std::vector<std::int64_t> scriptedPrompt{17, 400, 3, 988, 52, 610, 7};

Qwen4ModelOptions scriptedOptions(std::shared_ptr<ReadPipeline> pipeline) {
    Qwen4ModelOptions options = qwen4testing::float32Options();
    options.streamSchedule = Qwen4StreamSchedule{1 << 20, 1};  // the next items read ahead
    options.readPipeline = std::move(pipeline);
    return options;
}

// A pipeline sized for the model at the options' schedule, reading through `device`.
std::shared_ptr<ReadPipeline> scriptedPipeline(std::unique_ptr<ReadDevice> device,
                                               ReadEngine engine = ReadEngine::ring) {
    Qwen4ModelOptions options = scriptedOptions(nullptr);
    ReadPipelineConfiguration configuration;
    configuration.readAheadBytes = static_cast<std::int64_t>(Qwen4ReadArena::denseItemBytes(1 << 20));
    configuration.arenaBytes = static_cast<std::int64_t>(Qwen4Model::readArenaHeldBytes(*scriptedContainer(), options) +
                                                         static_cast<std::uint64_t>(configuration.readAheadBytes));
    configuration.granuleBytes = static_cast<std::int64_t>(Qwen4ReadArena::granuleBytes);
    configuration.queueDepth = 6;
    configuration.engine = engine;
    configuration.waitTimeoutSeconds = 30.0;
    return std::make_shared<ReadPipeline>(configuration, std::move(device));
}

// A prefill and two decode steps: every step's logits.
std::vector<std::vector<float>> runSteps(Qwen4Model& model) {
    Qwen4ModelState state = model.makeState();
    std::vector<std::vector<float>> logits;
    Qwen4Step step = model.prefill(scriptedPrompt, state);
    logits.push_back(step.logits);
    for (int i = 0; i < 2; ++i) {
        step = model.decode(step.greedyTokenID, state);
        logits.push_back(step.logits);
    }
    return logits;
}

bool sameLogits(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size() || std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(float)) != 0) {
            return false;
        }
    }
    return true;
}

// The labels of this process's live named threads that start with `prefix`.
std::vector<std::string> threadsNamed(const std::string& prefix) {
    std::vector<std::string> names;
    for (const ThreadRecord& record : ThreadRegistry::shared().snapshot()) {
        if (record.label.rfind(prefix, 0) == 0) names.push_back(record.label);
    }
    return names;
}

bool noneHeldWithin(const ReadPipeline& pipeline) {
    for (int i = 0; i < 400 && pipeline.counters().heldBytes != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pipeline.counters().heldBytes == 0;
}

// What in-order reads give: the device completes each read as it starts, one at a time.
const std::vector<std::vector<float>>& inOrderLogits() {
    static const std::vector<std::vector<float>> logits = [] {
        testing::ReadScript script;
        script.window = 1;
        Qwen4Model model(scriptedContainer(),
                         scriptedOptions(scriptedPipeline(std::make_unique<testing::ScriptedReadDevice>(script))));
        return runSteps(model);
    }();
    return logits;
}

struct LandingCase {
    const char* name;
    testing::ReadScript script;
};

class Qwen4ScriptedLanding : public ::testing::TestWithParam<LandingCase> {};

TEST_P(Qwen4ScriptedLanding, EveryLandingOrderGivesTheInOrderLogits) {
    const auto record = std::make_shared<testing::ScriptedReadDevice::Record>();
    auto pipeline = scriptedPipeline(std::make_unique<testing::ScriptedReadDevice>(GetParam().script, record));
    {
        Qwen4Model model(scriptedContainer(), scriptedOptions(pipeline));
        EXPECT_TRUE(sameLogits(runSteps(model), inOrderLogits())) << GetParam().name;
    }
    // The planted order did reorder the reads.
    EXPECT_NE(record->completed(), record->started()) << GetParam().name;
    EXPECT_TRUE(noneHeldWithin(*pipeline));
}

testing::ReadScript planted(testing::ReadScript::Order order, std::size_t window) {
    testing::ReadScript script;
    script.order = order;
    script.window = window;
    return script;
}

testing::ReadScript oneLate() {
    testing::ReadScript script;
    script.window = 2;
    // Among the first expert reads of the prefill's first layer (after the embedding rows, the
    // n-gram pages and the first dense items).
    script.late = {40};
    script.lateBy = std::chrono::milliseconds(250);
    return script;
}

INSTANTIATE_TEST_SUITE_P(Orders, Qwen4ScriptedLanding,
                         ::testing::Values(LandingCase{"reversed", planted(testing::ReadScript::Order::reversed, 6)},
                                           LandingCase{"interleaved",
                                                       planted(testing::ReadScript::Order::interleaved, 5)},
                                           LandingCase{"oneVeryLate", oneLate()}),
                         [](const auto& info) { return std::string(info.param.name); });

// A read that fails, or the pipeline shut down while a layer's experts are being read: the pass
// fails, the state stays, and once the model is gone nothing is in flight, no reader thread is
// left and every buffer is back.
struct StopCase {
    const char* name;
    bool shutDown;  // else one read fails with EIO
};

class Qwen4ScriptedStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(Qwen4ScriptedStops, AStoppedReadFailsThePassAndLeavesNothingBehind) {
    std::shared_ptr<ReadPipeline> pipeline;
    std::optional<std::thread> stopper;
    testing::ReadScript script;
    script.window = 3;
    // Past the embedding rows, the n-gram pages and the first layer's dense item: among its experts.
    constexpr std::uint64_t stopAt = 40;
    if (GetParam().shutDown) {
        script.onStart = [&](std::uint64_t index) {
            if (index == stopAt) stopper.emplace([&pipeline] { pipeline->shutdown("the run was cancelled"); });
        };
    } else {
        script.failures[stopAt] = EIO;
    }
    pipeline = scriptedPipeline(std::make_unique<testing::ScriptedReadDevice>(script));
    {
        Qwen4Model model(scriptedContainer(), scriptedOptions(pipeline));
        Qwen4ModelState state = model.makeState();
        const std::string failure = qwen4testing::failureText([&] { (void)model.prefill(scriptedPrompt, state); });
        EXPECT_NE(failure.find(GetParam().shutDown ? "cancelled" : "Input/output error"), std::string::npos) << failure;
        EXPECT_EQ(state.position, 0);
        if (stopper) stopper->join();
    }
    pipeline->shutdown();
    const ReadPipelineCounters counters = pipeline->counters();
    EXPECT_EQ(counters.heldBytes, 0);
    EXPECT_TRUE(noneHeldWithin(*pipeline));
    if (!GetParam().shutDown) {
        EXPECT_EQ(counters.failed, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, Qwen4ScriptedStops,
                         ::testing::Values(StopCase{"failedRead", false}, StopCase{"shutDownMidLayer", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Qwen4ScriptedReads, AFailedPassReturnsOnlyOnceTheWorkItQueuedHasLetGoOfItsReads) {
    const std::shared_ptr<ReadPipeline> pipeline = scriptedPipeline(nullptr);
    Qwen4Model model(scriptedContainer(), scriptedOptions(pipeline));
    const tensor::Stream stream = tensor::to_stream({});
    // Work still queued at the failure holds a read, as a layer's weights over their reads do. (The
    // stream's own read-ahead stays held until the next pass: it is priced as the arena's term.)
    auto released = std::make_shared<std::atomic<bool>>(false);
    model.setLayerObserver([&](std::int64_t layer, const tensor::array&) {
        if (layer != 1) return;
        released->store(false);
        ReadTicket held = pipeline->submit(ReadRequest{ReadFileId{0}, 0, 1, 0, ReadKind::dense, false});
        (void)held.wait();
        tensor::detail::Scheduler::instance().submit(stream, [held, released]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            held.reset();
            released->store(true);
        });
        throw std::runtime_error("stop");
    });
    struct Case {
        const char* name;
        std::function<void(Qwen4ModelState&)> pass;
    };
    const Case cases[] = {{"a prefill", [&](Qwen4ModelState& state) { (void)model.prefill(scriptedPrompt, state); }},
                          {"a decode step", [&](Qwen4ModelState& state) { (void)model.decode(17, state); }}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Qwen4ModelState state = model.makeState();
        EXPECT_THROW(c.pass(state), std::runtime_error);
        EXPECT_TRUE(released->load());
        tensor::synchronize(stream);
    }
}

// On the pipeline's reader threads: the same logits, and no "corvane.read" thread outlives the
// pipeline, shut down after the passes or in the middle of them.
TEST(Qwen4ScriptedReads, ReaderThreadsGiveTheSameLogitsAndEndWithThePipeline) {
    {
        Qwen4Model model(scriptedContainer(), scriptedOptions(scriptedPipeline(nullptr, ReadEngine::threads)));
        EXPECT_EQ(model.readPipeline()->engineName(), "threads");
        EXPECT_TRUE(sameLogits(runSteps(model), inOrderLogits()));
        EXPECT_FALSE(threadsNamed("corvane.read.").empty());
    }
    EXPECT_EQ(threadsNamed("corvane.read."), std::vector<std::string>{});
    // Shut down from another thread while the passes read: whether the pass finished or failed, the
    // reader threads end with the shutdown and every buffer comes back.
    auto pipeline = scriptedPipeline(nullptr, ReadEngine::threads);
    {
        Qwen4Model model(scriptedContainer(), scriptedOptions(pipeline));
        std::thread stopper([&pipeline] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            pipeline->shutdown("the run was cancelled");
        });
        (void)qwen4testing::failureText([&] { (void)runSteps(model); });
        stopper.join();
        EXPECT_EQ(threadsNamed("corvane.read."), std::vector<std::string>{});
    }
    EXPECT_TRUE(noneHeldWithin(*pipeline));
}

}  // namespace
}  // namespace corvane
