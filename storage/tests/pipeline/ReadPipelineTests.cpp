/*
 * Drives ReadPipeline through submission, landing, waiting, cancellation and shutdown, reading a
 * pattern file whose bytes can be checked from their offset alone. Most tests put a
 * ScriptedReadDevice under the pipeline, so that the order, delay and failure of reads are fixed
 * by a script, and then compare tickets, counters and the device's own record. The landing and
 * decoding tests run the engine named in the configuration instead. A landed read keeps its arena
 * room while its ticket lives, so how long a test keeps its tickets decides what heldBytes shows.
 */
#include "storage/pipeline/ReadPipeline.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "storage/testing/ReadThreads.hpp"
#include "storage/testing/ScriptedReadDevice.hpp"
#include "storage/tests/pipeline/PatternFileSupport.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ::corvane::testing::matchesPattern;
using ::corvane::testing::ReadScript;
using ::corvane::testing::ScriptedReadDevice;

constexpr std::uint64_t pipelineFileBytes = 4 << 20;

// The arena is 64 granules of 16 KiB and the read-ahead term 16 of them. A read takes whole
// granules, so 4096 bytes hold 16384. The 20 second timeout turns a read that never ends into a
// TimedOut error instead of a hung test.
ReadPipelineConfiguration smallConfiguration(std::int64_t depth = 4) {
    ReadPipelineConfiguration c;
    c.arenaBytes = 1 << 20;
    c.readAheadBytes = 256 << 10;
    c.granuleBytes = 16384;
    c.queueDepth = depth;
    c.waitTimeoutSeconds = 20.0;
    return c;
}

class ReadPipelineTest : public ::testing::Test {
protected:
    // Must be declared before path, whose initializer writes into it. Members are built in
    // declaration order and destroyed in reverse, so the folder also outlives the path.
    TemporaryFolder folder{"corvane-read-pipeline-"};
    std::string path = ::corvane::testing::writePatternFile(folder, "weights.bin", pipelineFileBytes);

    // Lower priority numbers start first, so the default of 0 goes ahead of the positive ones used
    // below. A read counts as needed now unless ahead is set.
    static ReadRequest request(ReadFileId file, std::uint64_t offset, std::uint64_t length, std::int64_t priority = 0,
                               ReadKind kind = ReadKind::expert, bool ahead = false) {
        return ReadRequest{file, offset, length, priority, kind, ahead};
    }
};

// Sizes and offsets at and off every alignment, with and without the cache bypass and on both
// real engines: every read lands whole, in place, and the routes add up to what was read.
struct LandingCase {
    std::string name;
    ReadEngine engine;
    bool noCache;
    friend void PrintTo(const LandingCase& c, std::ostream* out) { *out << c.name; }
};

class ReadPipelineLanding : public ReadPipelineTest, public ::testing::WithParamInterface<LandingCase> {};

TEST_P(ReadPipelineLanding, EveryReadLandsWholeInItsOwnBuffer) {
    ReadPipelineConfiguration c = smallConfiguration();
    c.engine = GetParam().engine;
    c.noCache = GetParam().noCache;
    ReadPipeline pipeline(c);
    const ReadFileId file = pipeline.openPath(path);
    // The first read covers 17 granules and contains four of the others, so the same file bytes
    // are asked for several times at once. The fourth ends exactly at the end of the file, and
    // 12345 and 1 are aligned to nothing.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> reads = {
        {0, 278528}, {4096, 4096}, {12345, 777}, {pipelineFileBytes - 100, 100}, {65536, 131072}, {1, 1}};
    std::vector<ReadRequest> requests;
    for (const auto& [offset, length] : reads) requests.push_back(request(file, offset, length));
    const std::vector<ReadTicket> tickets = pipeline.submit(requests);
    std::set<const std::byte*> starts;
    for (std::size_t i = 0; i < tickets.size(); ++i) {
        const std::span<std::byte> bytes = tickets[i].wait();
        ASSERT_EQ(bytes.size(), reads[i].second);
        EXPECT_TRUE(matchesPattern(bytes.data(), bytes.size(), reads[i].first)) << i;
        starts.insert(bytes.data());
    }
    // The tickets are all still alive here, so no buffer can have been given back and used again:
    // six distinct addresses mean that overlapping reads do not share a buffer.
    EXPECT_EQ(starts.size(), reads.size());
    const ReadPipelineCounters counters = pipeline.counters();
    std::uint64_t wanted = 0;
    for (const auto& read : reads) wanted += read.second;
    EXPECT_EQ(counters.kind(ReadKind::expert).bytesLanded, wanted);
    EXPECT_EQ(counters.kind(ReadKind::expert).landed, reads.size());
    // Each device byte is counted under exactly one route. The device total may exceed the 414574
    // bytes asked for, since a read that bypasses the cache may be widened to aligned bounds,
    // hence the lower bound in the next check.
    EXPECT_EQ(counters.directBytes + counters.cacheDroppedBytes + counters.cachedBytes, counters.deviceBytes);
    EXPECT_GE(counters.deviceBytes, wanted);
    // Without the bypass every byte must have gone through the page cache, so the other two routes
    // stay at zero.
    if (!c.noCache) {
        EXPECT_EQ(counters.directBytes + counters.cacheDroppedBytes, 0U);
    }
    EXPECT_LE(counters.peakInFlight, c.queueDepth);
    EXPECT_GT(counters.busySeconds, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ReadPipelineLanding,
                         ::testing::Values(LandingCase{"ringCached", ReadEngine::ring, false},
                                           LandingCase{"ringUncached", ReadEngine::ring, true},
                                           LandingCase{"threadsCached", ReadEngine::threads, false},
                                           LandingCase{"threadsUncached", ReadEngine::threads, true}),
                         [](const auto& info) { return info.param.name; });

// Planted completion orders: whatever order the device completes in, the completions hand each
// read out only once it landed (never a poisoned buffer), in landing order, exactly once.
struct OrderCase {
    std::string name;
    ReadScript script;
    friend void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }
};

// The window of 4 equals the queue depth that the order tests use. The positions in late count
// from 0, while device ids count from 1, so {0} delays the read with id 1.
ReadScript scripted(ReadScript::Order order, std::set<std::uint64_t> late = {}) {
    ReadScript script;
    script.order = order;
    script.window = 4;
    script.late = std::move(late);
    return script;
}

class ReadPipelineOrders : public ReadPipelineTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ReadPipelineOrders, HandsOutEachReadOnceItLandedInLandingOrder) {
    auto device = std::make_unique<ScriptedReadDevice>(GetParam().script);
    const auto record = device->record();
    ReadPipeline pipeline(smallConfiguration(4), std::move(device));
    const ReadFileId file = pipeline.openPath(path);
    std::vector<ReadRequest> requests;
    // 16 x 3 granules fit the arena: every read stays held until the end.
    for (std::uint64_t i = 0; i < 16; ++i) requests.push_back(request(file, i * 65536, 40960, 0));
    // The completions take over the tickets, so the reads stay held for as long as this object
    // lives, and each read is known by its position in the submitted list.
    ReadCompletions completions(pipeline.submit(requests));
    std::vector<std::size_t> handedOut;
    while (!completions.done()) {
        for (const std::size_t i : completions.next()) {
            // bytes() is used without a wait: a position returned by next() must already have
            // landed. Checking against offset i * 65536 also catches a buffer handed out under the
            // wrong position.
            const std::span<std::byte> bytes = completions.ticket(i).bytes();
            ASSERT_TRUE(matchesPattern(bytes.data(), bytes.size(), i * 65536)) << "read " << i << " used early";
            handedOut.push_back(i);
        }
    }
    ASSERT_EQ(handedOut.size(), requests.size());
    // Together with the size check above, this proves that each read came out exactly once:
    // sixteen entries, all different.
    EXPECT_EQ(std::set<std::size_t>(handedOut.begin(), handedOut.end()).size(), requests.size());
    // Device ids are given in submission order, so the landing order is the device's order.
    std::vector<std::size_t> landingOrder;
    // Ids start at 1 and positions at 0, hence the subtraction.
    for (const std::uint64_t id : record->completed()) landingOrder.push_back(static_cast<std::size_t>(id - 1));
    EXPECT_EQ(handedOut, landingOrder);
    EXPECT_LE(record->mostHeld(), 4U);
}

INSTANTIATE_TEST_SUITE_P(Table, ReadPipelineOrders,
                         ::testing::Values(OrderCase{"asStarted", scripted(ReadScript::Order::asStarted)},
                                           OrderCase{"reversed", scripted(ReadScript::Order::reversed)},
                                           OrderCase{"interleaved", scripted(ReadScript::Order::interleaved)},
                                           OrderCase{"oneVeryLate", scripted(ReadScript::Order::asStarted, {0})}),
                         [](const auto& info) { return info.param.name; });

// The started order shows two rules: a waited read passes everything still queued, and the rest go
// by rising priority number, equal numbers in submission order.
TEST_F(ReadPipelineTest, StartsReadsInPriorityOrderAndAWaitedReadGoesFirst) {
    // The first read takes the one device slot; everything else queues behind it.
    ReadScript script;
    script.late = {0};
    // The delay keeps the only slot taken while the other four are queued and the wait is made.
    // Were the first read to end sooner, the slot could go to a read of priority 10 before the
    // wait had moved anything.
    script.lateBy = 100ms;
    script.window = 1;
    auto device = std::make_unique<ScriptedReadDevice>(script);
    const auto record = device->record();
    ReadPipeline pipeline(smallConfiguration(1), std::move(device));
    const ReadFileId file = pipeline.openPath(path);
    const ReadTicket first = pipeline.submit(request(file, 0, 4096, 0));
    // These get ids 2 to 5. Id 2 has the largest number, 30, and would start last, but the wait
    // below moves it to the front. The two of priority 10 follow as 3 and 5, then 4 with 20, which
    // gives 1, 2, 3, 5, 4.
    const std::vector<ReadTicket> rest =
        pipeline.submit({request(file, 4096, 4096, 30), request(file, 8192, 4096, 10), request(file, 12288, 4096, 20),
                         request(file, 16384, 4096, 10)});
    (void)rest[0].wait();  // jumps the queue
    for (const ReadTicket& ticket : rest) (void)ticket.wait();
    (void)first.wait();
    // ids: first 1, then 2 (30), 3 (10), 4 (20), 5 (10).
    EXPECT_EQ(record->started(), (std::vector<std::uint64_t>{1, 2, 3, 5, 4}));
}

// Four reads held together at the device, then one alone: the mean number at the device while busy
// is about four over the first stretch and one over the second (since() takes it over the growth),
// and the bytes per second while busy are the device's bytes over its busy time.
TEST_F(ReadPipelineTest, CountsTheMeanQueueAndTheRateWhileBusy) {
    ReadScript script;
    // Every read is held for 80 ms, so the small gaps between starts and between completions
    // hardly lower the mean. Four reads over 0.08 s give 0.32 read-seconds, and 0.32 / 0.08 is 4.
    script.late = {0, 1, 2, 3, 4};
    script.lateBy = 80ms;
    ReadPipeline pipeline(smallConfiguration(4), std::make_unique<ScriptedReadDevice>(script));
    const ReadFileId file = pipeline.openPath(path);
    std::vector<ReadRequest> four;
    for (std::uint64_t i = 0; i < 4; ++i) four.push_back(request(file, i * 16384, 16384));
    for (const ReadTicket& ticket : pipeline.submit(four)) (void)ticket.wait();
    const ReadPipelineCounters first = pipeline.counters();
    EXPECT_GT(first.meanInFlightWhileBusy, 3.5);
    // The mean cannot pass the four reads submitted; the tiny allowance covers floating-point
    // rounding only.
    EXPECT_LE(first.meanInFlightWhileBusy, 4.0 + 1e-9);
    EXPECT_NEAR(first.inFlightSeconds, first.meanInFlightWhileBusy * first.busySeconds, 1e-12);
    EXPECT_EQ(first.deviceBytes, 4U * 16384);
    EXPECT_DOUBLE_EQ(first.bytesPerSecondWhileBusy, 4.0 * 16384 / first.busySeconds);

    (void)pipeline.submit(request(file, 65536, 16384)).wait();
    // Over the whole run the mean would be about (0.32 + 0.08) / 0.16 = 2.5. The bound of 1 below
    // therefore holds only if since() divides the growth of the integral by the growth of the busy
    // time.
    const ReadPipelineCounters second = pipeline.counters().since(first);
    EXPECT_GT(second.meanInFlightWhileBusy, 0.9);
    EXPECT_LE(second.meanInFlightWhileBusy, 1.0 + 1e-9);
    EXPECT_EQ(second.deviceBytes, 16384U);
    EXPECT_DOUBLE_EQ(second.bytesPerSecondWhileBusy, 16384.0 / second.busySeconds);
    // The assignment converts the counters to JSON implicitly. The derived figures must appear
    // there as they stand in the struct, so that a reader of the JSON need not work them out
    // again.
    const nlohmann::ordered_json json = second;
    EXPECT_DOUBLE_EQ(json.at("meanInFlightWhileBusy").get<double>(), second.meanInFlightWhileBusy);
    EXPECT_DOUBLE_EQ(json.at("bytesPerSecondWhileBusy").get<double>(), second.bytesPerSecondWhileBusy);
    EXPECT_DOUBLE_EQ(json.at("inFlightSeconds").get<double>(), second.inFlightSeconds);
}

// since() over counters set by hand: the figures while busy come from the grown integrals, and no
// busy time gives zeros rather than a division by nothing.
TEST(ReadPipelineCountersTest, SinceTakesTheFiguresWhileBusyOverTheGrowth) {
    ReadPipelineCounters before;
    before.busySeconds = 1.0;
    before.inFlightSeconds = 8.0;
    before.deviceBytes = 1000;
    ReadPipelineCounters after = before;
    after.busySeconds = 3.0;
    after.inFlightSeconds = 14.0;
    after.deviceBytes = 5000;
    // The figures while busy are stored fields, so they must be derived again after the integrals
    // are set by hand. The mean here is 14 / 3, over everything since the start.
    after.deriveWhileBusy();
    EXPECT_DOUBLE_EQ(after.meanInFlightWhileBusy, 14.0 / 3.0);
    // The growth is 6 read-seconds and 4000 bytes over 2 busy seconds, which gives a mean of 3 and
    // 2000 bytes per second. Subtracting the two means would give another number.
    const ReadPipelineCounters grown = after.since(before);
    EXPECT_DOUBLE_EQ(grown.inFlightSeconds, 6.0);
    EXPECT_DOUBLE_EQ(grown.meanInFlightWhileBusy, 3.0);
    EXPECT_DOUBLE_EQ(grown.bytesPerSecondWhileBusy, 2000.0);
    // Counters taken against themselves have grown by nothing, so the busy time to divide by is
    // zero.
    const ReadPipelineCounters idle = after.since(after);
    EXPECT_EQ(idle.meanInFlightWhileBusy, 0.0);
    EXPECT_EQ(idle.bytesPerSecondWhileBusy, 0.0);
}

TEST_F(ReadPipelineTest, AFailedReadFailsOnlyItsOwnTicketAndGivesItsBufferBack) {
    ReadScript script;
    // The script fails the read at position 2, counted from 0, with EIO. The priorities below rise
    // with i, so reads start in submission order and the failure falls on tickets[2].
    script.failures = {{2, EIO}};
    ReadPipeline pipeline(smallConfiguration(2), std::make_unique<ScriptedReadDevice>(script));
    const ReadFileId file = pipeline.openPath(path);
    std::vector<ReadRequest> requests;
    for (std::uint64_t i = 0; i < 6; ++i)
        requests.push_back(request(file, i * 16384, 16384, static_cast<std::int64_t>(i)));
    std::vector<ReadTicket> tickets = pipeline.submit(requests);
    int failures = 0;
    for (std::size_t i = 0; i < tickets.size(); ++i) {
        try {
            const auto bytes = tickets[i].wait();
            EXPECT_TRUE(matchesPattern(bytes.data(), bytes.size(), i * 16384));
        } catch (const ReadPipelineError& error) {
            ++failures;
            ASSERT_TRUE(error.is<ReadPipelineError::ReadFailed>()) << error.what();
            EXPECT_EQ(std::get<ReadPipelineError::ReadFailed>(error.value()).errorNumber, EIO);
            EXPECT_EQ(i, 2U);
        }
    }
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(pipeline.counters().failed, 1U);
    // The failed read held nothing from the moment it failed; the landed ones hold theirs.
    EXPECT_EQ(pipeline.counters().heldBytes, 5 * 16384);
    // Dropping the tickets is what returns the five remaining granules; having waited for the
    // reads does not.
    tickets.clear();
    EXPECT_EQ(pipeline.counters().heldBytes, 0);
}

// The loop ends by itself once the set is done, so the check passes only if next() throws for the
// failed read. The good read may or may not have been handed out before that.
TEST_F(ReadPipelineTest, ACompletionSetStopsAtTheFirstFailedRead) {
    ReadScript script;
    script.failures = {{1, EIO}};
    ReadPipeline pipeline(smallConfiguration(4), std::make_unique<ScriptedReadDevice>(script));
    const ReadFileId file = pipeline.openPath(path);
    ReadCompletions completions(pipeline.submit({request(file, 0, 4096), request(file, 4096, 4096)}));
    EXPECT_THROW(
        {
            while (!completions.done()) (void)completions.next();
        },
        ReadPipelineError);
}

// Two threads shutting one pipeline down at once (a run's teardown and a cancellation from
// another thread): the devices stop once, and each call returns only when they have stopped.
TEST_F(ReadPipelineTest, ConcurrentShutdownsStopTheDevicesOnceAndBothWaitForIt) {
    // Counted before any pipeline exists, so the comparison at the end sees only threads that the
    // rounds left behind. Twenty rounds give the two calls a chance to meet in different orders.
    const int threadsBefore = ::corvane::testing::readPipelineThreadCount();
    for (int round = 0; round < 20; ++round) {
        ReadScript script;
        script.window = 2;
        // The delayed read keeps the device occupied while the shutdowns arrive, so there is
        // something for both of them to wait for.
        script.late = {1};
        script.lateBy = 30ms;
        ReadPipeline pipeline(smallConfiguration(4), std::make_unique<ScriptedReadDevice>(script));
        const ReadFileId file = pipeline.openPath(path);
        std::vector<ReadRequest> requests;
        for (std::uint64_t i = 0; i < 8; ++i) requests.push_back(request(file, i * 32768, 32768));
        const std::vector<ReadTicket> tickets = pipeline.submit(requests);
        // Both threads spin on this flag, so their calls begin as close together as possible
        // instead of one finishing before the other thread has started.
        std::atomic<bool> go{false};
        const auto stop = [&] {
            while (!go.load()) std::this_thread::yield();
            // Each thread checks the tickets right after its own call. A second call that returned
            // early, because another was already stopping the devices, could find a read not yet
            // ended. Ready covers cancelled reads as well as landed ones.
            pipeline.shutdown("stopped");
            // Returned: nothing is at the device any more.
            for (const ReadTicket& ticket : tickets) EXPECT_TRUE(ticket.ready());
        };
        std::thread first(stop);
        std::thread second(stop);
        go.store(true);
        first.join();
        second.join();
        EXPECT_THROW(pipeline.submit(request(file, 0, 4096)), ReadPipelineError);
    }
    EXPECT_EQ(::corvane::testing::readPipelineThreadCount(), threadsBefore);
}

// A scripted device that notes whether it was stopped while a batch was still being handed to it,
// and runs a hook inside each start once the batch is with the scripted device. After the hook a
// start touches only the shared watch, so a device dropped under it is noted, not used.
class StartWatchingReadDevice final : public ReadDevice {
public:
    // Shared between the test and the device, so it stays valid after the pipeline has dropped the
    // device. lock guards the fields once starts can run: starting counts the starts entered and
    // not yet returned, changed announces stopped, and inStart is a hook that runs once.
    struct Watch {
        std::mutex lock;
        std::condition_variable changed;
        int starting = 0;
        bool stopped = false;
        bool stoppedDuringStart = false;
        std::function<void()> inStart;
    };

    StartWatchingReadDevice(ReadScript script, std::shared_ptr<Watch> watch)
        : inner_(std::move(script)), watch_(std::move(watch)) {}

    void open(CompletionSink sink) override { inner_.open(std::move(sink)); }
    void start(std::vector<DeviceRead> reads) override {
        // A local owner keeps the watch alive to the end of this call, even if the hook leads to
        // this device being destroyed; from then on watch_ could no longer be read.
        const std::shared_ptr<Watch> watch = watch_;
        {
            const std::lock_guard guard(watch->lock);
            ++watch->starting;
        }
        inner_.start(std::move(reads));
        std::function<void()> hook;
        {
            const std::lock_guard guard(watch->lock);
            // Taking the hook out leaves an empty one, so just the first start to get here runs
            // it. It is called after the lock is released, because the hook locks the same mutex
            // itself and would otherwise block on its own thread.
            hook = std::exchange(watch->inStart, nullptr);
        }
        if (hook) hook();
        const std::lock_guard guard(watch->lock);
        --watch->starting;
    }
    void stop() override {
        {
            // The overlap is noted before the inner device stops, while starting still shows
            // whether a start is under way. The lock is let go before inner_.stop(), so a start
            // that needs it to finish is not held up.
            const std::lock_guard guard(watch_->lock);
            if (watch_->starting > 0) watch_->stoppedDuringStart = true;
            watch_->stopped = true;
        }
        watch_->changed.notify_all();
        inner_.stop();
    }
    std::string name() const override { return inner_.name(); }
    bool decodes() const override { return inner_.decodes(); }

private:
    ScriptedReadDevice inner_;
    std::shared_ptr<Watch> watch_;
};

// A shutdown on another thread while a batch is being handed to the device (a run stopped from
// inside a read's start): the reads queued end at once, but the device is stopped (and dropped)
// only after the start returned, and every read ends.
TEST_F(ReadPipelineTest, AShutdownDuringAStartStopsTheDeviceOnlyAfterTheStartReturned) {
    const int threadsBefore = ::corvane::testing::readPipelineThreadCount();
    auto watch = std::make_shared<StartWatchingReadDevice::Watch>();
    ReadScript script;
    // With one slot, the first read goes to the device and the second stays queued. The hook
    // depends on that: the cancelled count it watches rises when the shutdown ends the queued
    // read.
    script.window = 1;
    script.late = {0};
    script.lateBy = 50ms;
    ReadPipeline pipeline(smallConfiguration(1), std::make_unique<StartWatchingReadDevice>(script, watch));
    const ReadFileId file = pipeline.openPath(path);
    std::thread stopper;
    // Set before the first submission, so no start can be reading it yet. The shutdown needs a
    // thread of its own: it has to wait for this very start, and calling it here would wait for
    // itself.
    watch->inStart = [&] {
        stopper = std::thread([&] { pipeline.shutdown("stopped mid-start"); });
        // The shutdown has closed the pipeline once it cancelled the read still queued.
        while (pipeline.counters().cancelled == 0) std::this_thread::yield();
        // Give a shutdown that does not wait for this start the chance to stop the device.
        std::unique_lock guard(watch->lock);
        // When the shutdown waits as it must, stopped stays false and this runs its full 300 ms.
        // The time limit is what lets the start return, after which the device may be stopped.
        watch->changed.wait_for(guard, 300ms, [&] { return watch->stopped; });
    };
    const std::vector<ReadTicket> tickets = pipeline.submit({request(file, 0, 4096), request(file, 4096, 4096)});
    // Joined after submit and not inside the hook, where it would never return: the shutdown is
    // waiting for the start that the hook runs in.
    stopper.join();
    {
        const std::lock_guard guard(watch->lock);
        EXPECT_TRUE(watch->stopped);
        EXPECT_FALSE(watch->stoppedDuringStart);
    }
    // Both reads must have ended, and both in an error: the queued one and also the one already
    // handed to the device.
    for (const ReadTicket& ticket : tickets) {
        ASSERT_TRUE(ticket.ready());
        EXPECT_THROW((void)ticket.wait(), ReadPipelineError);
    }
    EXPECT_THROW(pipeline.submit(request(file, 0, 4096)), ReadPipelineError);
    EXPECT_EQ(::corvane::testing::readPipelineThreadCount(), threadsBefore);
}

// A cancellation while a consumer waits mid-layer: the waiter fails with Cancelled, nothing stays
// at the device, the devices' threads are gone and every buffer comes back.
TEST_F(ReadPipelineTest, ShutdownMidLayerEndsEveryWaitAndLeavesNothingBehind) {
    const int threadsBefore = ::corvane::testing::readPipelineThreadCount();
    std::promise<void> halfway;
    std::atomic<bool> signalled{false};
    ReadScript script;
    script.window = 2;
    // The reads at positions 5 to 7 are held for two seconds, far longer than the shutdown needs
    // to arrive, so it finds reads at the device and a consumer still short of its sixteen.
    script.late = {5, 6, 7};
    script.lateBy = 2000ms;
    script.onStart = [&](std::uint64_t index) {
        // A promise can be set only once and a second set_value throws, so the exchange lets just
        // the first call through.
        if (index == 5 && !signalled.exchange(true)) halfway.set_value();
    };
    auto pipeline = std::make_unique<ReadPipeline>(smallConfiguration(4), std::make_unique<ScriptedReadDevice>(script));
    const ReadFileId file = pipeline->openPath(path);
    std::vector<ReadRequest> requests;
    for (std::uint64_t i = 0; i < 16; ++i) requests.push_back(request(file, i * 32768, 32768));
    auto completions = std::make_shared<ReadCompletions>(pipeline->submit(requests));
    // The consumer shares ownership of the completions, so they cannot go away while it is inside
    // next(). It returns the error text instead of throwing, so that the count of reads used comes
    // back with it.
    auto consumer = std::async(std::launch::async, [completions] {
        std::size_t used = 0;
        try {
            while (!completions->done()) used += completions->next().size();
        } catch (const ReadPipelineError& error) {
            return std::make_pair(used, std::string(error.what()));
        }
        return std::make_pair(used, std::string());
    });
    halfway.get_future().wait();
    pipeline->shutdown("the run was cancelled");
    const auto [used, message] = consumer.get();
    EXPECT_LT(used, requests.size());
    EXPECT_EQ(message, "read cancelled: the run was cancelled");
    const ReadPipelineCounters counters = pipeline->counters();
    // Every read ends in one of two ways, landed or cancelled. The consumer's own count cannot be
    // used for this, since a read may land without having been handed out.
    EXPECT_EQ(counters.kind(ReadKind::expert).landed + counters.cancelled, requests.size());
    // Checked while the pipeline object still exists: shutdown itself must end the threads. The
    // check after the reset shows that destroying a pipeline already shut down leaves none either.
    EXPECT_EQ(::corvane::testing::readPipelineThreadCount(), threadsBefore);
    EXPECT_THROW(pipeline->submit(request(file, 0, 4096)), ReadPipelineError);
    // The completions own the tickets, and these keep the landed buffers even after the shutdown.
    // The counters can still be read then, and show the room coming back.
    completions.reset();
    EXPECT_EQ(pipeline->counters().heldBytes, 0);
    pipeline.reset();
    EXPECT_EQ(::corvane::testing::readPipelineThreadCount(), threadsBefore);
}

TEST_F(ReadPipelineTest, CancelEndsQueuedAndInFlightReadsButKeepsLandedOnes) {
    ReadScript script;
    // The second and third reads are held for 50 ms, so the cancellation reaches them before they
    // can land; the first is not delayed and has been waited for.
    script.late = {1, 2};
    script.lateBy = 50ms;
    script.window = 1;
    ReadPipeline pipeline(smallConfiguration(2), std::make_unique<ScriptedReadDevice>(script));
    const ReadFileId file = pipeline.openPath(path);
    std::vector<ReadTicket> tickets =
        pipeline.submit({request(file, 0, 4096), request(file, 4096, 4096), request(file, 8192, 4096)});
    (void)tickets[0].wait();
    // The landed ticket is passed in on purpose: cancelling it must change nothing, so its bytes
    // stay readable and its single granule is all that is still held at the end.
    pipeline.cancel(tickets, "layer abandoned");
    EXPECT_TRUE(matchesPattern(tickets[0].bytes().data(), 4096, 0));
    for (std::size_t i = 1; i < 3; ++i) {
        try {
            (void)tickets[i].wait();
            ADD_FAILURE() << "read " << i << " was not cancelled";
        } catch (const ReadPipelineError& error) {
            EXPECT_TRUE(error.is<ReadPipelineError::Cancelled>()) << error.what();
        }
    }
    EXPECT_EQ(pipeline.counters().heldBytes, 16384);
}

TEST_F(ReadPipelineTest, DroppedTicketsAreNotReadAndGiveTheirRoomBack) {
    ReadScript script;
    script.late = {0};
    script.lateBy = 50ms;
    script.window = 1;
    auto device = std::make_unique<ScriptedReadDevice>(script);
    const auto record = device->record();
    ReadPipeline pipeline(smallConfiguration(1), std::move(device));
    const ReadFileId file = pipeline.openPath(path);
    std::vector<ReadTicket> tickets = pipeline.submit({request(file, 0, 4096), request(file, 4096, 4096)});
    // Dropping the only ticket of a queued read withdraws it. Its id 2 was already given out at
    // submission, so the next read is 3 and the device's record reads 1, 3.
    tickets[1].reset();  // queued behind the late one: never read
    const ReadTicket kept = pipeline.submit(request(file, 8192, 4096));
    (void)kept.wait();
    // The first read has landed, since the one slot had to come free for the kept one. Dropping it
    // returns its granule and leaves just the granule of kept.
    tickets[0].reset();
    EXPECT_EQ(record->started(), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(pipeline.counters().heldBytes, 16384);
}

// The read-ahead term: reads submitted ahead never hold more than it; waiting for one makes it
// needed, and a needed read takes the room of landed read-ahead needed later.
TEST_F(ReadPipelineTest, ReadAheadHoldsAtMostItsTermUntilItIsWaitedFor) {
    ReadPipelineConfiguration c = smallConfiguration(4);
    c.arenaBytes = 256 << 10;  // 16 granules
    // Four granules: of the eight one-granule reads submitted ahead, four may be held at once and
    // the others stay queued, although twelve granules of the arena are free.
    c.readAheadBytes = 64 << 10;
    ReadPipeline pipeline(c, std::make_unique<ScriptedReadDevice>(ReadScript{}));
    const ReadFileId file = pipeline.openPath(path);
    std::vector<ReadRequest> ahead;
    for (std::uint64_t i = 0; i < 8; ++i) ahead.push_back(request(file, i * 16384, 16384, 100, ReadKind::dense, true));
    const std::vector<ReadTicket> later = pipeline.submit(ahead);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pipeline.counters().peakReadAheadHeldBytes, 64 << 10);
    // Needed reads fill the rest of the arena, and then take the landed read-ahead's room.
    std::vector<ReadRequest> needed;
    // The shift and the product bind tighter than the bitwise or. i * 16384 stays below 1 << 20,
    // so the or adds the two, and these offsets lie clear of the read-ahead's.
    for (std::uint64_t i = 0; i < 14; ++i) needed.push_back(request(file, 1 << 20 | i * 16384, 16384, 1));
    // Fourteen granules are needed and twelve are free, so at least two landed read-ahead reads
    // must give way, even though their tickets are still alive in later.
    const std::vector<ReadTicket> now = pipeline.submit(needed);
    for (std::size_t i = 0; i < now.size(); ++i) {
        const auto bytes = now[i].wait();
        EXPECT_TRUE(matchesPattern(bytes.data(), bytes.size(), (1 << 20) | (i * 16384)));
    }
    const ReadPipelineCounters counters = pipeline.counters();
    EXPECT_GE(counters.evictions, 2U);
    // An evicted read counts as landed no more: only the read-ahead still held does.
    EXPECT_EQ(counters.kind(ReadKind::dense).landed + counters.evictions, 4U);
    EXPECT_EQ(counters.kind(ReadKind::expert).landed, 14U);
}

TEST_F(ReadPipelineTest, RefusesReadsItCanNeverServeWithNothingQueued) {
    ReadPipelineConfiguration c = smallConfiguration();
    c.arenaBytes = 64 << 10;
    // A read-ahead term larger than the arena is refused as a configuration, so the default 256
    // KiB would not go with this 64 KiB arena.
    c.readAheadBytes = 0;
    ReadPipeline pipeline(c, std::make_unique<ScriptedReadDevice>(ReadScript{}));
    const ReadFileId file = pipeline.openPath(path);
    struct Refusal {
        const char* name;
        ReadRequest request;
        bool arena;
    };
    // Each case sits just past a limit: the second ends one byte after the file, id 7 was never
    // opened, and 65537 is one byte more than the whole arena.
    const std::vector<Refusal> refusals = {
        {"empty", request(file, 0, 0), false},
        {"past the end", request(file, pipelineFileBytes - 10, 11), false},
        {"unknown file", request(ReadFileId{7}, 0, 10), false},
        {"too large for the arena", request(file, 0, 65537), true},
    };
    for (const Refusal& r : refusals) {
        try {
            (void)pipeline.submit({request(file, 0, 4096), r.request});
            ADD_FAILURE() << r.name << " was accepted";
        } catch (const ReadPipelineError& error) {
            EXPECT_EQ(error.is<ReadPipelineError::ArenaTooSmall>(), r.arena) << r.name << ": " << error.what();
            EXPECT_EQ(error.is<ReadPipelineError::InvalidRequest>(), !r.arena) << r.name << ": " << error.what();
        }
    }
    // Each batch began with a valid read. That none of them was counted shows that a batch is
    // checked as a whole before any part of it is queued.
    EXPECT_EQ(pipeline.counters().requests(), 0U);
}

TEST_F(ReadPipelineTest, AReadEndingBeforeItsBytesIsAShortRead) {
    ReadPipeline pipeline(smallConfiguration(), std::make_unique<ScriptedReadDevice>(ReadScript{}));
    const ReadFileId file = pipeline.openPath(path);
    // Must come after openPath: the pipeline keeps the length it saw at opening and accepts the
    // request, so the missing bytes show only at the device. Of the 4096 asked for at 8192, 1808
    // are left.
    ASSERT_EQ(::truncate(path.c_str(), 10000), 0);
    try {
        (void)pipeline.submit(request(file, 8192, 4096)).wait();
        FAIL() << "a truncated read landed";
    } catch (const ReadPipelineError& error) {
        ASSERT_TRUE(error.is<ReadPipelineError::ShortRead>()) << error.what();
        EXPECT_EQ(std::get<ReadPipelineError::ShortRead>(error.value()).actual, 10000U - 8192U);
    }
}

TEST_F(ReadPipelineTest, AWaitForRoomTheConsumerHoldsTimesOutNamingTheArena) {
    ReadPipelineConfiguration c = smallConfiguration();
    // Two granules, both taken by the tickets in held. Nothing can land the third read until one
    // is dropped, and the test drops none, so the wait must end by its 0.2 second limit.
    c.arenaBytes = 32768;
    c.readAheadBytes = 0;
    c.waitTimeoutSeconds = 0.2;
    ReadPipeline pipeline(c, std::make_unique<ScriptedReadDevice>(ReadScript{}));
    const ReadFileId file = pipeline.openPath(path);
    const std::vector<ReadTicket> held = pipeline.submit({request(file, 0, 16384), request(file, 16384, 16384)});
    for (const ReadTicket& ticket : held) (void)ticket.wait();
    try {
        (void)pipeline.submit(request(file, 65536, 16384)).wait();
        FAIL() << "a read found room the consumer holds";
    } catch (const ReadPipelineError& error) {
        ASSERT_TRUE(error.is<ReadPipelineError::TimedOut>()) << error.what();
        EXPECT_EQ(std::get<ReadPipelineError::TimedOut>(error.value()).heldBytes, 32768U);
    }
}

TEST_F(ReadPipelineTest, DecodesCodedFilesOnReaderThreads) {
    auto source = std::make_shared<::corvane::testing::PatternDecodedSource>(1 << 20, 4096);
    ReadPipelineConfiguration c = smallConfiguration();
    // Ring and cache bypass are both chosen here although neither can serve a coded file: its
    // bytes have to be decoded, so its reads go to reader threads and none of them counts as
    // direct.
    c.engine = ReadEngine::ring;
    c.noCache = true;
    ReadPipeline pipeline(c);
    const ReadFileId file = pipeline.openPath(path, source);
    // The size, like the offsets in requests, is in decoded bytes: 1 MiB from the source, not the
    // 4 MiB of the file on disk.
    EXPECT_EQ(pipeline.fileBytes(file), 1U << 20);
    const ReadTicket ticket = pipeline.submit(request(file, 1000, 5000));
    const auto bytes = ticket.wait();
    EXPECT_TRUE(matchesPattern(bytes.data(), bytes.size(), 1000));
    EXPECT_EQ(pipeline.counters().directBytes, 0U);
}

TEST(ReadPipelineConfigurationTest, RefusesConfigurationsThatServeNothing) {
    // Applies one change to a configuration that is otherwise valid. It gives true for a
    // Configuration error alone: no error, or another case of the same error type, gives false.
    const auto refused = [](auto change) {
        ReadPipelineConfiguration c = smallConfiguration();
        change(c);
        try {
            c.validate();
        } catch (const ReadPipelineError& error) {
            return error.is<ReadPipelineError::Configuration>();
        }
        return false;
    };
    EXPECT_TRUE(refused([](auto& c) { c.arenaBytes = 0; }));
    EXPECT_TRUE(refused([](auto& c) { c.readAheadBytes = c.arenaBytes + 1; }));
    EXPECT_TRUE(refused([](auto& c) { c.queueDepth = 0; }));
    EXPECT_TRUE(refused([](auto& c) { c.queueDepth = ReadPipelineConfiguration::maximumQueueDepth + 1; }));
    // With no change the same configuration passes, so each refusal above is owed to its one
    // changed field.
    EXPECT_FALSE(refused([](auto&) {}));
}

}  // namespace
}  // namespace corvane
