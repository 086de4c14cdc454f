/*
 * Exercises a stream whose two ends are made as a pair: continuations yield values and finish,
 * while the consumer takes values with next(), which gives nullopt once the stream has ended.
 * Covered are the ways of ending and the handler told of the reason, the fate of buffered values,
 * the newest-N buffering, and waking a consumer from another thread. Tests that stay on one thread
 * end the stream before they drain it, because next() waits while the stream is open and empty.
 * The last test checks that the main executor runs its jobs in order on a thread of its own.
 */
#include "platform/concurrency/AsyncStream.hpp"
#include "platform/concurrency/MainExecutor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using Stream = AsyncStream<int>;

// Returns once the stream has ended. An error given to finish() is thrown by next() and passes
// through here, and the values collected so far go with it.
std::vector<int> drain(Stream& stream) {
    std::vector<int> values;
    while (auto v = stream.next()) values.push_back(*v);
    return values;
}

// Records each termination call: the count proves "exactly once".
struct TerminationLog {
    // Atomic because the handler runs on whichever thread ends the stream, which need not be the
    // test's.
    std::atomic<int> calls{0};
    std::atomic<StreamTermination> reason{StreamTermination::finished};
    // The handler points at this log, so the log must live until the stream has ended; the tests
    // below end the stream while the log is in scope.
    std::function<void(StreamTermination)> handler() {
        return [this](StreamTermination r) {
            // Stored before the count goes up, so whoever sees the call counted also sees its
            // reason.
            reason = r;
            ++calls;
        };
    }
};

TEST(AsyncStream, EndReasonsRunTheHandlerExactlyOnce) {
    struct Case {
        const char* name;
        std::function<void(Stream&, Stream::Continuation&)> end;
        StreamTermination expected;
    };
    const Case cases[] = {
        {"finish", [](Stream&, Stream::Continuation& c) { c.finish(); }, StreamTermination::finished},
        {"finish with error",
         [](Stream&, Stream::Continuation& c) { c.finish(std::make_exception_ptr(std::runtime_error("bad"))); },
         StreamTermination::failed},
        {"consumer cancels", [](Stream& s, Stream::Continuation&) { s.cancel(); }, StreamTermination::cancelled},
        {"consumer destroyed", [](Stream& s, Stream::Continuation&) { Stream gone = std::move(s); },
         StreamTermination::cancelled},
        {"producer destroyed", [](Stream&, Stream::Continuation& c) { Stream::Continuation gone = std::move(c); },
         StreamTermination::finished},
    };
    for (const Case& c : cases) {
        auto made = Stream::make();
        auto& stream = made.first;
        auto& continuation = made.second;
        TerminationLog log;
        continuation.onTermination(log.handler());
        // Shares the stream's state, so the stream can still be questioned after a case has moved
        // `continuation` away.
        Stream::Continuation copy = continuation;
        c.end(stream, continuation);
        // Every later way of ending is a no-op.
        copy.finish();
        copy.finish(std::make_exception_ptr(std::runtime_error("late")));
        // In the "consumer destroyed" case this stream has been moved from, so cancel() has to be
        // harmless on such a stream too.
        stream.cancel();
        EXPECT_EQ(copy.yield(1), YieldResult::terminated) << c.name;
        EXPECT_TRUE(copy.isTerminated()) << c.name;
        EXPECT_EQ(log.calls.load(), 1) << c.name;
        // The first reason stays: after a consumer's cancel, the later finish() calls must not
        // turn cancelled into finished or failed.
        EXPECT_EQ(log.reason.load(), c.expected) << c.name;
    }
}

TEST(AsyncStream, LastProducerCopyFinishes) {
    auto made = Stream::make();
    auto& stream = made.first;
    auto& continuation = made.second;
    TerminationLog log;
    continuation.onTermination(log.handler());
    {
        // With the copy there are two producers. Moving the original hands its place on without
        // adding a third, and the inner scope ends that one, so one is left. The stream finishes
        // when the copy goes as well, and the 7 it yielded can still be drained.
        Stream::Continuation copy = continuation;
        { Stream::Continuation moved = std::move(continuation); }
        EXPECT_EQ(log.calls.load(), 0) << "a copy still produces";
        copy.yield(7);
    }
    EXPECT_EQ(log.calls.load(), 1);
    EXPECT_EQ(drain(stream), std::vector<int>{7});
}

TEST(AsyncStream, BufferedValuesComeBeforeTheEndAndTheErrorOnce) {
    auto made = Stream::make();
    auto& stream = made.first;
    auto& continuation = made.second;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(continuation.yield(i), YieldResult::enqueued);
    continuation.finish(std::make_exception_ptr(std::runtime_error("disk gone")));
    EXPECT_EQ(continuation.yield(99), YieldResult::terminated);
    // The error waits behind the buffer: three calls give 0, 1 and 2, the fourth throws, and the
    // fifth gives nullopt as after a plain end.
    EXPECT_EQ(stream.next(), 0);
    EXPECT_EQ(stream.next(), 1);
    EXPECT_EQ(stream.next(), 2);
    EXPECT_THROW(stream.next(), std::runtime_error);
    EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(AsyncStream, CancelDiscardsTheBuffer) {
    auto made = Stream::make();
    auto& stream = made.first;
    auto& continuation = made.second;
    continuation.yield(1);
    // Unlike finish(), which lets buffered values be read first, a cancel throws away the 1 that
    // was already accepted.
    stream.cancel();
    EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(AsyncStream, NewestKeepsTheLastN) {
    struct Case {
        std::size_t limit;
        int yields;
        std::vector<int> kept;
        int droppedOldest;
    };
    // With limit 3 and 10 yields, 0 to 2 fill the buffer and each of 3 to 9 pushes out the oldest
    // value: 7 drops, leaving 7, 8 and 9. Reaching the limit exactly drops nothing.
    const Case cases[] = {
        {3, 2, {0, 1}, 0},
        {3, 3, {0, 1, 2}, 0},
        {3, 10, {7, 8, 9}, 7},
        {1, 5, {4}, 4},
    };
    for (const Case& c : cases) {
        auto made = Stream::make(StreamBuffering::newest(c.limit));
        auto& stream = made.first;
        auto& continuation = made.second;
        int dropped = 0;
        for (int i = 0; i < c.yields; ++i) {
            if (continuation.yield(i) == YieldResult::enqueuedDroppingOldest) ++dropped;
        }
        continuation.finish();
        EXPECT_EQ(drain(stream), c.kept) << c.limit << "/" << c.yields;
        EXPECT_EQ(dropped, c.droppedOldest);
    }
}

TEST(AsyncStream, NewestZeroDeliversOnlyToAWaitingConsumer) {
    auto made = Stream::make(StreamBuffering::newest(0));
    auto& stream = made.first;
    auto& continuation = made.second;
    EXPECT_EQ(continuation.yield(1), YieldResult::dropped);
    std::promise<std::optional<int>> received;
    std::thread consumer([&, s = &stream] { received.set_value(s->next()); });
    YieldResult result = YieldResult::dropped;
    // The test cannot see when the consumer starts to wait, so it offers the 2 again until it is
    // taken. With no buffer, enqueued means that a waiting next() received it.
    while (result == YieldResult::dropped) {
        result = continuation.yield(2);
        std::this_thread::yield();
    }
    EXPECT_EQ(result, YieldResult::enqueued);
    EXPECT_EQ(received.get_future().get(), 2);
    consumer.join();
}

TEST(AsyncStream, ConsumerWakesForValuesFromAnotherThread) {
    auto made = AsyncStream<std::string>::make();
    auto& stream = made.first;
    auto& continuation = made.second;
    std::thread producer([c = continuation]() {
        for (int i = 0; i < 1000; ++i) c.yield(std::to_string(i));
    });
    int count = 0;
    // Finishing after the join puts the end behind the last yield; an earlier finish would have
    // the remaining yields refused and the count fall short of 1000.
    std::thread finisher([&] {
        producer.join();
        continuation.finish();
    });
    while (auto v = stream.next()) {
        EXPECT_EQ(*v, std::to_string(count));
        ++count;
    }
    finisher.join();
    EXPECT_EQ(count, 1000);
}

TEST(AsyncStream, CancelledTokenEndsAWaitingConsumer) {
    auto made = Stream::make();
    auto& stream = made.first;
    auto& continuation = made.second;
    TerminationLog log;
    continuation.onTermination(log.handler());
    CancellationToken token;
    auto waiting = std::async(std::launch::async, [&, s = &stream] { return s->next(token); });
    // Makes it likely, not certain, that the consumer is already waiting when the token is
    // cancelled; the expectations are the same either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    token.cancel();
    EXPECT_EQ(waiting.get(), std::nullopt);
    // The token ends the stream itself, not just the one call to next(): the handler runs, with
    // cancelled as its reason.
    EXPECT_EQ(log.calls.load(), 1);
    EXPECT_EQ(log.reason.load(), StreamTermination::cancelled);
}

TEST(AsyncStream, HandlerSetAfterTheEndRunsOnceAtOnce) {
    auto made = Stream::make();
    auto& stream = made.first;
    auto& continuation = made.second;
    stream.cancel();
    TerminationLog late;
    // The stream has already ended, so the handler runs inside this call with the stored reason.
    // Registering again must not run it a second time, hence one call for two registrations.
    continuation.onTermination(late.handler());
    continuation.onTermination(late.handler());
    EXPECT_EQ(late.calls.load(), 1);
    EXPECT_EQ(late.reason.load(), StreamTermination::cancelled);
}

TEST(AsyncStream, HandlerRunsOutsideTheLock) {
    auto made = Stream::make();
    auto& stream = made.first;
    auto& continuation = made.second;
    // The handler touches the stream again; inside the lock this would deadlock.
    Stream::Continuation copy = continuation;
    std::atomic<bool> ran{false};
    continuation.onTermination([&](StreamTermination) {
        // The stream is already marked as ended when the handler is called, so a yield from inside
        // it is refused.
        EXPECT_EQ(copy.yield(1), YieldResult::terminated);
        EXPECT_TRUE(copy.isTerminated());
        stream.cancel();  // already ended: a no-op, and no deadlock
        ran = true;
    });
    continuation.finish();
    // Read with no waiting, because finish() runs the handler on the calling thread before it
    // returns.
    EXPECT_TRUE(ran.load());
}

TEST(MainExecutor, HeadlessRunsOnItsOwnSerialThread) {
    HeadlessMainExecutor main;
    MainExecutor& executor = main;
    EXPECT_FALSE(executor.isCurrent());
    std::vector<int> order;
    // The jobs append to a plain vector with no lock, which works because one thread runs them one
    // after another. Each takes its own copy of i, since the loop moves on before the job runs.
    for (int i = 0; i < 10; ++i) executor.async([&, i] { order.push_back(i); });
    // Queued behind the ten jobs, so they have finished when sync returns and `order` can be read
    // on this thread.
    EXPECT_TRUE(executor.sync([&] { return executor.isCurrent(); }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

}  // namespace
}  // namespace corvane
