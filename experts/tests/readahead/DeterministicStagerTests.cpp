/*
 * Drives a stager through scripted sequences of enqueue, collect, wait and stop, and checks which
 * layer is handed over, which staged bytes are dropped and which read failures surface. Each
 * script runs on the test thread against a fake layer file whose device can delay or fail chosen
 * reads. After the last step the stager is stopped and its totals are compared, together with the
 * pipeline's count of held bytes, which must return to zero. Two further tests measure the waiting
 * time and follow how long a collected layer keeps its read memory.
 */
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

namespace corvane {
namespace {

using testing::fakeLayerBytes;
using testing::FakeLayers;
using testing::fakeTensorNames;
using testing::fakeTensorValue;
using testing::ReadScript;

// Steps of a stager script, run on the test (decode) thread.
struct Enqueue {
    std::int64_t layer;
};
// Asks for a layer and states the outcome: a staged copy, nothing, or an exception. When
// expectThrow is set, the other two expectations are not looked at, because the call never returns
// a result.
struct Collect {
    std::int64_t layer;
    bool expectLayer;                   // the staged copy of `layer` comes back
    std::uint64_t expectDiscarded = 0;  // bytes of another layer's staging dropped
    bool expectThrow = false;           // the staging's read failure
};
struct AwaitLanded {  // until every read the device was given has completed
    // Counted from the creation of the device, not from the previous step. One fake layer takes
    // one read, so 1 after a single enqueue means that the whole layer has been read.
    std::size_t reads;
};
struct Stop {};
using Step = std::variant<Enqueue, Collect, AwaitLanded, Stop>;

// A script with the totals expected after the final stop, which therefore include what that stop
// itself discards.
struct ProtocolCase {
    std::string name;
    ReadScript script;
    std::vector<Step> steps;
    std::uint64_t expectStaged;
    std::uint64_t expectDiscarded;
    std::int64_t expectErrors = 0;
};

std::ostream& operator<<(std::ostream& out, const ProtocolCase& c) { return out << c.name; }

// Delays the first read by 60 ms, long enough for the following steps to run while the staging is
// still in flight.
ReadScript lateFirstRead() {
    ReadScript script;
    script.late = {0};
    script.lateBy = std::chrono::milliseconds(60);
    return script;
}

// Makes the first read fail with an I/O error; later reads succeed.
ReadScript failingFirstRead() {
    ReadScript script;
    script.failures = {{0, EIO}};
    return script;
}

class StagerProtocol : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(StagerProtocol, FollowsTheHandOverRules) {
    const ProtocolCase& c = GetParam();
    // Declared before the stager, so it is destroyed after it and the file and pipeline outlast
    // any staging.
    FakeLayers layers(4, c.script);
    DeterministicStager stager;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& step = c.steps[i];
        if (const auto* enqueue = std::get_if<Enqueue>(&step)) {
            // The reads are submitted here, on the test thread, and ownership passes to the
            // stager. This happens even after a stop, when the stager has to give them up unused.
            stager.enqueue(enqueue->layer, layers.reads(enqueue->layer, fakeTensorNames(enqueue->layer), true));
        } else if (const auto* collect = std::get_if<Collect>(&step)) {
            try {
                DeterministicStager::Collected got = stager.waitFor(collect->layer);
                EXPECT_FALSE(collect->expectThrow) << "nothing was thrown";
                // Fatal on a mismatch, because the checks below dereference the layer.
                ASSERT_EQ(got.layer != nullptr, collect->expectLayer);
                EXPECT_EQ(got.discardedBytes, collect->expectDiscarded);
                if (got.layer) {
                    EXPECT_EQ(got.layer->layer, collect->layer);
                    EXPECT_EQ(got.layer->ownedBytes(), fakeLayerBytes);
                    EXPECT_EQ(got.layer->bytesRead, fakeLayerBytes);
                    for (const std::string& name : fakeTensorNames(collect->layer)) {
                        std::optional<RawTensor> tensor = got.layer->removeTensor(name);
                        ASSERT_TRUE(tensor.has_value()) << name;
                        // One element is enough, since the fake file fills a whole tensor with a
                        // single value derived from its name.
                        EXPECT_EQ(tensor->take(false).data<float>()[9], fakeTensorValue(name));
                    }
                }
            } catch (const ReadPipelineError& e) {
                // Reached only through an exception, so a throw in a step that expected none ends
                // the case with the error text.
                ASSERT_TRUE(collect->expectThrow) << e.what();
                EXPECT_TRUE(e.is<ReadPipelineError::ReadFailed>()) << e.what();
            }
        } else if (const auto* landed = std::get_if<AwaitLanded>(&step)) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Polls the device's record instead of sleeping for a fixed time; the deadline turns a
            // read that never completes into a failure rather than a hang.
            while (layers.record()->completed().size() < landed->reads) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the reads never landed";
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } else {
            stager.stop();
        }
    }
    // Drops anything still staged before the totals are read. Some scripts have stopped already,
    // so stopping again must be harmless.
    stager.stop();
    const DeterministicStager::Counters counters = stager.counters();
    EXPECT_EQ(counters.stagedBytes, c.expectStaged);
    EXPECT_EQ(counters.discardedBytes, c.expectDiscarded);
    EXPECT_EQ(counters.errorCount, c.expectErrors);
    EXPECT_EQ(counters.completedBytes, 0U);
    EXPECT_FALSE(counters.accountingOverflowed);
    // Whatever happened, the stager holds no read buffer any more.
    EXPECT_EQ(layers.pipeline()->counters().heldBytes, 0);
}

// Bytes count as staged only once they have landed. When layer 0 has landed and layer 1 is then
// enqueued and collected, 2 * 8192 bytes are staged and 8192 discarded; when layer 0 is still
// late, it adds to neither total and only layer 1's 8192 count. A failure counts as an error only
// if its own layer is waited for: collecting layer 0 throws once and counts 1, while waiting for
// layer 1 drops the failure silently and counts 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, StagerProtocol,
    ::testing::Values(
        ProtocolCase{"CollectsTheLayerItWaitsFor", {}, {Enqueue{0}, Collect{0, true}}, fakeLayerBytes, 0},
        ProtocolCase{"ALaterEnqueueDropsAStagingNotLanded",
                     lateFirstRead(),
                     {Enqueue{0}, Enqueue{1}, Collect{1, true}, Collect{0, false}},
                     fakeLayerBytes,
                     0},
        ProtocolCase{"ALandedStagingNobodyCollectedIsDiscardedAtTheNextEnqueue",
                     {},
                     {Enqueue{0}, AwaitLanded{1}, Enqueue{1}, Collect{1, true}},
                     2 * fakeLayerBytes,
                     fakeLayerBytes},
        ProtocolCase{"NeverQueuedLayerComesBackEmpty", {}, {Collect{5, false}}, 0, 0},
        ProtocolCase{"WaitingForAnotherLayerDropsTheStagedOne",
                     {},
                     {Enqueue{0}, AwaitLanded{1}, Collect{3, false, fakeLayerBytes}, Collect{0, false}},
                     fakeLayerBytes,
                     fakeLayerBytes},
        ProtocolCase{"AFailedLayerThrowsOnce",
                     failingFirstRead(),
                     {Enqueue{0}, Collect{0, false, 0, true}, Collect{0, false}},
                     0,
                     0,
                     1},
        ProtocolCase{"AFailureOfAnotherLayerIsDroppedWithIt",
                     failingFirstRead(),
                     {Enqueue{0}, AwaitLanded{1}, Collect{1, false}, Collect{0, false}},
                     0,
                     0},
        ProtocolCase{"StopDropsALandedLayerNobodyCollected",
                     {},
                     {Enqueue{0}, AwaitLanded{1}, Stop{}, Collect{0, false}},
                     fakeLayerBytes,
                     fakeLayerBytes},
        ProtocolCase{"StopTwiceThenEnqueueDoesNothing", {}, {Stop{}, Stop{}, Enqueue{0}, Collect{0, false}}, 0, 0}),
    [](const auto& info) { return info.param.name; });

// The delay applies to the first read submitted, whichever layer it belongs to, so layer 1 is the
// late one here. The 20 ms bounds sit well below the 60 ms delay, because time that passes before
// the wait begins is not part of the wait.
TEST(DeterministicStager, CollectingWaitsForTheLayerBeingRead) {
    FakeLayers layers(2, lateFirstRead());
    DeterministicStager stager;
    stager.enqueue(1, layers.reads(1, fakeTensorNames(1), true));
    const DeterministicStager::Collected got = stager.waitFor(1);
    ASSERT_NE(got.layer, nullptr);
    EXPECT_GT(got.waitSeconds, 0.02);
    EXPECT_GT(stager.counters().stageReadSeconds, 0.02);
}

TEST(DeterministicStager, AStagedLayerBorrowsItsReadsUntilItsTensorsAreReleased) {
    FakeLayers layers(2);
    DeterministicStager stager;
    stager.enqueue(0, layers.reads(0, fakeTensorNames(0), true));
    DeterministicStager::Collected got = stager.waitFor(0);
    ASSERT_NE(got.layer, nullptr);
    // Both tensors lie in one read: its granules stay held while either tensor does.
    EXPECT_EQ(layers.pipeline()->counters().heldBytes, 2 * 16384);
    // Release reports the 8192 bytes of tensor data, not the 32768 bytes of read memory that they
    // kept held.
    EXPECT_EQ(got.layer->release(), fakeLayerBytes);
    EXPECT_EQ(layers.pipeline()->counters().heldBytes, 0);
}

}  // namespace
}  // namespace corvane
