// The stream reader over a read the test steers: the byte bound and peak read-ahead, demand reads,
// the wrap to the next pass, an out-of-turn take discarding a read in flight, a failure handed to
// its own take, stopping during a read, its owner destroyed during a read, a thread that cannot
// start, and the thread's name.
#include <chrono>
#include <future>
#include <system_error>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "qwen4/stream/tests/FakeStreamRead.hpp"

namespace corvane {
namespace {

using namespace qwen4streamtest;
using Status = Qwen4StreamReader::Status;
constexpr auto patience = std::chrono::seconds(30);

std::string errorText(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

struct Fixture {
    std::shared_ptr<FakeStreamRead> fake = std::make_shared<FakeStreamRead>();
    std::unique_ptr<Qwen4StreamReader> reader;

    void make(std::vector<std::int64_t> bytes, std::uint64_t bound) {
        reader = std::make_unique<Qwen4StreamReader>(layerItems(bytes.size()), std::move(bytes), bound, fake->read());
    }
    // The position the taken item was read for.
    std::int64_t take(std::int64_t position) const { return identity(*reader->take(position)).first; }
    // Waits until the thread has nothing it may read, and returns the state it rests in.
    Status settled() const {
        EXPECT_TRUE(reader->waitForStatus([](const Status& s) { return s.readerIdle; }, patience));
        return reader->status();
    }
};

struct BoundCase {
    const char* name;
    std::vector<std::int64_t> bytes;
    std::uint64_t bound;
    std::vector<std::int64_t> queuedAfterFirstTake;
    std::uint64_t peakAhead;
    std::vector<std::int64_t> queuedAfterOnePass;  // after taking every item once
};

class Qwen4StreamReaderBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(Qwen4StreamReaderBound, KeepsAtMostTheBoundAheadAndWrapsToTheNextPass) {
    const auto& c = GetParam();
    Fixture f;
    f.make(c.bytes, c.bound);
    EXPECT_FALSE(f.reader->status().started);  // nothing runs before the first take
    EXPECT_EQ(f.take(0), 0);
    auto s = f.settled();
    EXPECT_EQ(s.queued, c.queuedAfterFirstTake);
    EXPECT_LE(s.queuedBytes, c.bound);
    for (std::int64_t i = 1; i < static_cast<std::int64_t>(c.bytes.size()); ++i) {
        EXPECT_EQ(f.take(i), i);
        EXPECT_LE(f.settled().queuedBytes, c.bound);
    }
    s = f.settled();
    EXPECT_EQ(s.queued, c.queuedAfterOnePass);
    EXPECT_EQ(s.peakAhead, c.peakAhead);
    // The next pass's first item: already read when it was queued.
    const auto [position, call] = identity(*f.reader->take(0));
    EXPECT_EQ(position, 0);
    if (!c.queuedAfterOnePass.empty()) {
        EXPECT_LT(call, s.itemsRead);
    }

    const auto report = f.reader->readAhead();
    EXPECT_EQ(report.boundBytes, c.bound);
    EXPECT_EQ(report.peakAheadBytes, c.peakAhead);
    EXPECT_EQ(report.cycleItems, static_cast<std::int64_t>(c.bytes.size()));
    EXPECT_EQ(report.cycleBytes, 10 * c.bytes.size());
    EXPECT_GE(report.itemsRead, static_cast<std::int64_t>(c.bytes.size()) + 1);
    // Every read came in cycle order: no position was read twice before the pass took it.
    const auto calls = f.fake->calls();
    for (std::size_t k = 1; k < calls.size(); ++k) {
        EXPECT_EQ(calls[k], (calls[k - 1] + 1) % static_cast<std::int64_t>(c.bytes.size())) << "call " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Qwen4StreamReaderBound,
                         ::testing::Values(
                             // 25 bytes hold two items of 10 ahead; the first item was a demand read and is not ahead.
                             BoundCase{"twoOfFourAhead", {10, 10, 10, 10}, 25, {1, 2}, 20, {0, 1}},
                             // Every item is larger than the bound: each is read on demand only, one at a time.
                             BoundCase{"boundBelowEveryItem", {10, 10, 10}, 5, {}, 0, {}},
                             // The whole cycle fits: after a pass the queue holds the next pass's items, never more.
                             BoundCase{"wholeCycleAhead", {10, 10, 10}, 100, {1, 2, 0}, 30, {0, 1, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Qwen4StreamReader, ADemandReadOfAnItemLargerThanTheBoundOverlapsNothing) {
    Fixture f;
    f.make({4, 50, 4, 4}, 10);
    EXPECT_EQ(f.take(0), 0);
    // Item 1 (50 bytes) waits for its take; nothing is read after it until then.
    auto s = f.settled();
    EXPECT_TRUE(s.queued.empty());
    EXPECT_EQ(f.fake->calls(), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(f.take(1), 1);
    s = f.settled();
    EXPECT_EQ(s.queued, (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(s.peakAhead, 8u);
}

TEST(Qwen4StreamReader, AnOutOfTurnTakeDiscardsTheReadInFlight) {
    Fixture f;
    f.fake->holdCall = 1;  // the read-ahead of item 1
    f.make({10, 10, 10, 10}, 10);
    EXPECT_EQ(f.take(0), 0);
    f.fake->waitUntilHolding();
    auto outOfTurn = std::async(std::launch::async, [&] { return f.take(3); });
    ASSERT_TRUE(f.reader->waitForStatus([](const Status& s) { return s.generation == 1 && s.waiting; }, patience));
    f.fake->release();
    EXPECT_EQ(outOfTurn.get(), 3);
    const auto s = f.settled();
    // Read 1 finished into the old generation and was dropped, but it counts as a read.
    EXPECT_EQ(f.fake->calls(), (std::vector<std::int64_t>{0, 1, 3, 0}));
    EXPECT_EQ(s.itemsRead, 4);
    EXPECT_EQ(s.queued, (std::vector<std::int64_t>{0}));
    EXPECT_EQ(s.expected, 0);
    EXPECT_EQ(f.take(0), 0);
}

TEST(Qwen4StreamReader, AFailedReadIsRethrownAtItsOwnTakeAndReadingGoesOn) {
    Fixture f;
    f.fake->failing = {2};
    f.make({10, 10, 10, 10}, 100);
    EXPECT_EQ(f.take(0), 0);
    EXPECT_EQ(f.take(1), 1);
    const auto s = f.settled();
    EXPECT_EQ(s.queued, (std::vector<std::int64_t>{2, 3, 0, 1}));
    EXPECT_EQ(s.queuedBytes, 40u);  // the failure is charged like a success
    EXPECT_EQ(errorText([&] { f.take(2); }), "fake read of 2 failed");
    EXPECT_EQ(f.take(3), 3);
    EXPECT_EQ(f.take(0), 0);
}

TEST(Qwen4StreamReader, StoppingDuringAReadDiscardsItAndJoins) {
    Fixture f;
    f.fake->holdCall = 1;
    f.make({10, 10, 10}, 100);
    EXPECT_EQ(f.take(0), 0);
    f.fake->waitUntilHolding();
    auto stopping = std::async(std::launch::async, [&] { f.reader->stop(); });
    ASSERT_TRUE(f.reader->waitForStatus([](const Status& s) { return s.stopped; }, patience));
    f.fake->release();
    stopping.get();  // returns only once the thread has ended
    const auto s = f.reader->status();
    EXPECT_TRUE(s.queued.empty());
    EXPECT_EQ(s.queuedBytes, 0u);
    EXPECT_EQ(s.itemsRead, 2);
    EXPECT_EQ(f.fake->calls(), (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(errorText([&] { f.take(1); }), "invalid Qwen4 operator input: the weight stream reader was stopped");
    f.reader->stop();  // again: nothing
}

// An owner like the model: name lists that its reader's read uses, and the reader itself.
struct Owner {
    std::vector<std::string> names{"model.layers.0.mlp.gate.weight", "model.layers.1.mlp.gate.weight"};
    std::unique_ptr<Qwen4StreamReader> reader;
    std::promise<void> destroying;
    ~Owner() {
        destroying.set_value();
        reader.reset();
    }
};

TEST(Qwen4StreamReader, DestroyingTheOwnerDuringAReadWaitsForTheRead) {
    auto fake = std::make_shared<FakeStreamRead>();
    fake->holdCall = 1;
    auto owner = std::make_unique<Owner>();
    auto seen = std::make_shared<std::vector<std::string>>();
    // The read uses the owner's memory after the hold, as the model's read uses its name lists.
    fake->during = [names = &owner->names, seen](std::int64_t position) {
        seen->push_back((*names)[static_cast<std::size_t>(position)]);
    };
    owner->reader =
        std::make_unique<Qwen4StreamReader>(layerItems(2), std::vector<std::int64_t>{10, 10}, 100, fake->read());
    EXPECT_EQ(identity(*owner->reader->take(0)).first, 0);
    fake->waitUntilHolding();
    auto destroyed = owner->destroying.get_future();
    auto destroying = std::async(std::launch::async, [&] { owner.reset(); });
    destroyed.wait();
    // Give the destructor time to reach the stop before the read goes on.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fake->release();
    destroying.get();
    EXPECT_EQ(*seen, (std::vector<std::string>{"model.layers.0.mlp.gate.weight", "model.layers.1.mlp.gate.weight"}));
}

TEST(Qwen4StreamReader, AThreadThatCannotStartFailsEveryTake) {
    auto fake = std::make_shared<FakeStreamRead>();
    Qwen4StreamReader reader(layerItems(2), {10, 10}, 100, fake->read(),
                             [](ThreadOptions, std::function<void()>) -> NamedThread {
                                 throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
                             });
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            (void)reader.take(0);
            ADD_FAILURE() << "took an item";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), EAGAIN);
        }
    }
    EXPECT_TRUE(reader.status().failed);
    EXPECT_TRUE(fake->calls().empty());
}

TEST(Qwen4StreamReader, TheThreadIsNamedAndAsksForUserInitiatedPriority) {
    ThreadRegistry registry;
    auto fake = std::make_shared<FakeStreamRead>();
    std::optional<ThreadRecord> record;
    fake->during = [&](std::int64_t) {
        if (!record) record = registry.record(static_cast<pid_t>(gettid()));
    };
    Qwen4StreamReader reader(layerItems(1), {10}, 100, fake->read(), {}, &registry);
    (void)reader.take(0);
    reader.stop();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->label, "Qwen4 stream reader");
    EXPECT_EQ(record->kernelName, "Qwen4 stream re");
    EXPECT_EQ(record->stackSize, 0u);
    EXPECT_EQ(record->qos.requested, QoSClass::userInitiated);
    EXPECT_TRUE(registry.snapshot().empty());
}

TEST(Qwen4StreamReader, RefusesPositionsOutsideTheCycleAndMalformedCycles) {
    Fixture f;
    f.make({10, 10}, 100);
    EXPECT_EQ(errorText([&] { f.take(2); }),
              "invalid Qwen4 operator input: stream position 2 is outside the cycle of 2 items");
    EXPECT_EQ(errorText([&] { f.take(-1); }),
              "invalid Qwen4 operator input: stream position -1 is outside the cycle of 2 items");
    EXPECT_FALSE(f.reader->status().started);
    const auto read = f.fake->read();
    EXPECT_THROW(Qwen4StreamReader({}, {}, 10, read), Qwen4Error);
    EXPECT_THROW(Qwen4StreamReader(layerItems(2), {10}, 10, read), Qwen4Error);
    EXPECT_THROW(Qwen4StreamReader(layerItems(1), {-1}, 10, read), Qwen4Error);
}

}  // namespace
}  // namespace corvane
