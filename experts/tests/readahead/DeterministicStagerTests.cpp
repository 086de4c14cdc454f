#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "experts/readahead/DeterministicStager.hpp"
#include "experts/tests/readahead/FakeDeterministicLayers.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane {
namespace {

using testing::fakeBlob;
using testing::fakeLayerBytes;
using testing::fakeTensorBytes;
using testing::fakeTensorName;
using testing::fakeTensorNames;
using testing::FakeTensorReader;

// Steps of a stager script, run on the test (decode) thread.
struct Enqueue {
    std::int64_t layer;
};
struct Collect {
    std::int64_t layer;
    bool expectLayer;                                       // the staged copy of `layer` comes back
    std::uint64_t expectDiscarded = 0;                      // bytes of another layer's copy freed
    std::optional<std::string> expectThrow = std::nullopt;  // the staging failure rethrown
};
struct AwaitStaged {  // until the stager has staged this many bytes or failed this many times
    std::uint64_t bytes;
    std::int64_t errors = 0;
};
struct AwaitReadStart {
    std::string tensor;
};
struct Open {  // lets a gated read go on
    std::string tensor;
};
struct Stop {};
using Step = std::variant<Enqueue, Collect, AwaitStaged, AwaitReadStart, Open, Stop>;

struct ProtocolCase {
    std::string name;
    std::vector<std::string> gated;
    std::vector<std::string> failing;
    std::vector<Step> steps;
    std::vector<std::string> expectRead;  // tensors read, in order
    std::uint64_t expectStaged;
    std::uint64_t expectDiscarded;
    std::int64_t expectErrors = 0;
};

std::ostream& operator<<(std::ostream& out, const ProtocolCase& c) { return out << c.name; }

void await(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stager never got there";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class StagerProtocol : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(StagerProtocol, FollowsTheHandOverRules) {
    const ProtocolCase& c = GetParam();
    auto reader = std::make_shared<FakeTensorReader>();
    for (const auto& name : c.gated) reader->gate(name);
    for (const auto& name : c.failing) reader->fail(name);
    DeterministicStager stager(reader);

    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& step = c.steps[i];
        if (const auto* enqueue = std::get_if<Enqueue>(&step)) {
            stager.enqueue(enqueue->layer, fakeBlob(), fakeTensorNames(enqueue->layer));
        } else if (const auto* collect = std::get_if<Collect>(&step)) {
            try {
                DeterministicStager::Collected got = stager.waitFor(collect->layer);
                EXPECT_FALSE(collect->expectThrow) << "nothing was thrown";
                ASSERT_EQ(got.layer != nullptr, collect->expectLayer);
                EXPECT_EQ(got.discardedBytes, collect->expectDiscarded);
                if (got.layer) {
                    EXPECT_EQ(got.layer->layer, collect->layer);
                    EXPECT_EQ(got.layer->ownedBytes(), fakeLayerBytes);
                    EXPECT_EQ(got.layer->bytesRead, fakeLayerBytes);
                    EXPECT_FALSE(got.layer->byteAccountingOverflowed);
                }
            } catch (const std::runtime_error& e) {
                ASSERT_TRUE(collect->expectThrow) << e.what();
                EXPECT_EQ(std::string(e.what()), *collect->expectThrow);
            }
        } else if (const auto* staged = std::get_if<AwaitStaged>(&step)) {
            await([&] {
                const auto counters = stager.counters();
                return counters.stagedBytes >= staged->bytes && counters.errorCount >= staged->errors;
            });
        } else if (const auto* started = std::get_if<AwaitReadStart>(&step)) {
            reader->awaitStart(started->tensor);
        } else if (const auto* open = std::get_if<Open>(&step)) {
            reader->open(open->tensor);
        } else {
            stager.stop();
        }
    }
    stager.stop();
    const DeterministicStager::Counters counters = stager.counters();
    EXPECT_EQ(reader->read(), c.expectRead);
    EXPECT_EQ(counters.stagedBytes, c.expectStaged);
    EXPECT_EQ(counters.discardedBytes, c.expectDiscarded);
    EXPECT_EQ(counters.errorCount, c.expectErrors);
    EXPECT_EQ(counters.completedBytes, 0U);
    EXPECT_FALSE(counters.accountingOverflowed);
}

const std::vector<std::string> layer0 = fakeTensorNames(0);
std::vector<std::string> reads(std::initializer_list<std::int64_t> layers) {
    std::vector<std::string> names;
    for (const std::int64_t layer : layers) {
        for (const auto& name : fakeTensorNames(layer)) names.push_back(name);
    }
    return names;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StagerProtocol,
    ::testing::Values(
        ProtocolCase{
            "CollectsTheLayerItWaitsFor", {}, {}, {Enqueue{0}, Collect{0, true}}, reads({0}), fakeLayerBytes, 0},
        ProtocolCase{"SecondEnqueueReplacesARequestNotStarted",
                     {"L0.a", "L2.a"},
                     {},
                     {Enqueue{0}, AwaitReadStart{"L0.a"}, Enqueue{1}, Enqueue{2}, Open{"L0.a"}, Collect{0, true},
                      Open{"L2.a"}, Collect{2, true}, Collect{1, false}},
                     reads({0, 2}),
                     2 * fakeLayerBytes,
                     0},
        ProtocolCase{"UncollectedLayerIsDiscardedAtTheNextEnqueue",
                     {},
                     {},
                     {Enqueue{0}, AwaitStaged{fakeLayerBytes}, Enqueue{1}, Collect{1, true}},
                     reads({0, 1}),
                     2 * fakeLayerBytes,
                     fakeLayerBytes},
        ProtocolCase{"NeverQueuedLayerComesBackEmpty", {}, {}, {Collect{5, false}}, {}, 0, 0},
        ProtocolCase{"WaitingForAnotherLayerFreesTheStagedOne",
                     {},
                     {},
                     {Enqueue{0}, AwaitStaged{fakeLayerBytes}, Collect{3, false, fakeLayerBytes}, Collect{0, false}},
                     reads({0}),
                     fakeLayerBytes,
                     fakeLayerBytes},
        ProtocolCase{"FailedLayerThrowsOnce",
                     {},
                     {"L0.b"},
                     {Enqueue{0}, Collect{0, false, 0, "cannot read L0.b"}, Collect{0, false}},
                     {"L0.a"},
                     fakeTensorBytes,
                     fakeTensorBytes,
                     1},
        ProtocolCase{
            "FailureOfAnotherLayerWaitsForItsOwnCollect",
            {},
            {"L0.b"},
            {Enqueue{0}, AwaitStaged{fakeTensorBytes, 1}, Collect{1, false}, Collect{0, false, 0, "cannot read L0.b"}},
            {"L0.a"},
            fakeTensorBytes,
            fakeTensorBytes,
            1},
        ProtocolCase{"StopFreesAStagedLayerNobodyCollected",
                     {},
                     {},
                     {Enqueue{0}, AwaitStaged{fakeLayerBytes}, Stop{}, Collect{0, false}},
                     reads({0}),
                     fakeLayerBytes,
                     fakeLayerBytes},
        ProtocolCase{"StopClearsAFailure",
                     {},
                     {"L0.a"},
                     {Enqueue{0}, AwaitStaged{0, 1}, Stop{}, Collect{0, false}},
                     {},
                     0,
                     0,
                     1},
        ProtocolCase{
            "StopTwiceThenEnqueueDoesNothing", {}, {}, {Stop{}, Stop{}, Enqueue{0}, Collect{0, false}}, {}, 0, 0}),
    [](const auto& info) { return info.param.name; });

TEST(DeterministicStager, StopDuringASlowReadReturnsAtTheNextTensor) {
    auto reader = std::make_shared<FakeTensorReader>();
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) {
        names.push_back("slow." + std::to_string(i));
        reader->delay(names.back(), std::chrono::milliseconds(20));
    }
    DeterministicStager stager(reader);
    stager.enqueue(0, fakeBlob(), names);
    reader->awaitStart("slow.1");
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    stager.stop();
    EXPECT_LT(MonotonicClock::secondsSince(start), 0.5);  // the whole layer would take 2 s
    const auto counters = stager.counters();
    EXPECT_GT(counters.stagedBytes, 0U);
    EXPECT_LT(counters.stagedBytes, 100 * fakeTensorBytes);
    EXPECT_EQ(counters.discardedBytes, counters.stagedBytes);
    EXPECT_EQ(stager.waitFor(0).layer, nullptr);
}

TEST(DeterministicStager, DestructionWithoutStopJoinsTheThread) {
    auto reader = std::make_shared<FakeTensorReader>();
    ThreadRegistry registry;
    {
        DeterministicStager stager(reader, &registry);
        reader->delay("L0.a", std::chrono::milliseconds(30));
        stager.enqueue(0, fakeBlob(), fakeTensorNames(0));
        reader->awaitStart("L0.a");
    }
    EXPECT_TRUE(registry.snapshot().empty());
    EXPECT_EQ(reader.use_count(), 1);  // the stager let go of the reader
}

TEST(DeterministicStager, RunsOnItsOwnNamedThread) {
    auto reader = std::make_shared<FakeTensorReader>();
    ThreadRegistry registry;
    DeterministicStager stager(reader, &registry);
    await([&] { return !registry.snapshot().empty(); });
    const std::vector<ThreadRecord> threads = registry.snapshot();
    ASSERT_EQ(threads.size(), 1U);
    EXPECT_EQ(threads[0].label, "corvane.deterministic.readahead");
    EXPECT_EQ(threads[0].stackSize, 524288U);
    EXPECT_EQ(threads[0].qos.requested, QoSClass::userInitiated);
}

TEST(DeterministicStager, CollectingWaitsForTheLayerBeingRead) {
    auto reader = std::make_shared<FakeTensorReader>();
    reader->delay("L4.b", std::chrono::milliseconds(50));
    DeterministicStager stager(reader);
    stager.enqueue(4, fakeBlob(), fakeTensorNames(4));
    reader->awaitStart("L4.a");
    const DeterministicStager::Collected got = stager.waitFor(4);
    ASSERT_NE(got.layer, nullptr);
    EXPECT_GE(got.waitSeconds, 0.02);
    EXPECT_GE(stager.counters().stageReadSeconds, got.waitSeconds * 0.5);
    EXPECT_EQ(stager.counters().peakStagedBytes, fakeLayerBytes);
}

}  // namespace
}  // namespace corvane
