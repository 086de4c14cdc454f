/*
 * Checks ordered delivery of download events per job, and the counters and stop control a running
 * job uses. Published events reach the job's current listeners and also a bounded history that
 * later subscribers replay; a final event ends the streams and closes the job to further events
 * until it is reset. The tests number their events and drain each stream to compare the sequence
 * received. Draining reads until the stream ends, so each test publishes the job's final event
 * first. The control tests cover interrupting a long sleep and calling stop handlers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "hub/events/DownloadEventHub.hpp"

namespace corvane {
namespace {

const DownloadJobID eventHubJob{*Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")};
const DownloadJobID otherJob{*Uuid::parse("00000000-0000-4000-8000-000000000001")};

// The byte count carries `n` as a sequence number, which lets a test recognise each event after
// delivery.
DownloadEvent started(std::uint64_t n) { return DownloadEvent{DownloadEvent::FileStarted{"u/a.bin", n, 0}}; }
DownloadEvent cancelled() { return DownloadEvent{DownloadEvent::Cancelled{DownloadProgress{}}}; }

// The byte counts of the fileStarted events a stream yields until it ends, and whether it ended
// with a cancelled event.
struct Received {
    std::vector<std::uint64_t> numbers;
    bool endedWithTerminal = false;
};

// Reads until next() yields nothing, so the job's final event must already be published or be on
// its way from another thread.
Received drain(AsyncStream<DownloadEvent>& stream) {
    Received received;
    while (auto event = stream.next()) {
        if (const auto* s = std::get_if<DownloadEvent::FileStarted>(&event->value))
            received.numbers.push_back(s->bytes);
        // Assigned for every event rather than accumulated, so it ends up true only if the very
        // last event was terminal.
        received.endedWithTerminal = event->isTerminal();
    }
    return received;
}

TEST(DownloadEventHubs, EarlyListenerGetsEveryEventInOrderAndEndsAfterTheFinalOne) {
    auto hub = DownloadEventHub::make();
    auto stream = hub->subscribe(eventHubJob);
    // Nothing reads the stream yet, so it has to hold these events until the drain.
    for (std::uint64_t i = 0; i < 5; ++i) hub->publish(started(i), eventHubJob);
    hub->publish(cancelled(), eventHubJob);
    const auto received = drain(stream);
    EXPECT_EQ(received.numbers, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(received.endedWithTerminal);
    // `stream` is still in scope, so the count dropped because the stream ended, not because it
    // was destroyed.
    EXPECT_EQ(hub->listenerCount(eventHubJob), 0u);
}

TEST(DownloadEventHubs, LateListenerGetsTheNewest512EventsEndingWithTheFinalOne) {
    auto hub = DownloadEventHub::make();
    for (std::uint64_t i = 0; i < 600; ++i) hub->publish(started(i), eventHubJob);
    hub->publish(cancelled(), eventHubJob);
    auto stream = hub->subscribe(eventHubJob);
    const auto received = drain(stream);
    // 600 numbered events and the final one make 601; keeping the newest 512 drops 0 to 88, which
    // leaves 89 to 599 (511 numbers) plus the final event.
    ASSERT_EQ(received.numbers.size(), 511u);
    EXPECT_EQ(received.numbers.front(), 89u);
    EXPECT_EQ(received.numbers.back(), 599u);
    EXPECT_TRUE(received.endedWithTerminal);
}

TEST(DownloadEventHubs, EventsAfterTheFinalOneAreDroppedUntilReset) {
    auto hub = DownloadEventHub::make();
    hub->publish(cancelled(), eventHubJob);
    hub->publish(started(1), eventHubJob);
    auto late = hub->subscribe(eventHubJob);
    // The replay holds only the final event; number 1 came after it and was not recorded.
    EXPECT_EQ(drain(late).numbers, std::vector<std::uint64_t>{});
    // Reset clears the history as well as the finished mark: the fresh stream yields 2 and does
    // not end early on the old final event.
    hub->reset(eventHubJob);
    auto fresh = hub->subscribe(eventHubJob);
    hub->publish(started(2), eventHubJob);
    hub->publish(cancelled(), eventHubJob);
    EXPECT_EQ(drain(fresh).numbers, std::vector<std::uint64_t>{2});
}

TEST(DownloadEventHubs, ListenerThatStopsReadingIsRemovedAndJobsStayApart) {
    auto hub = DownloadEventHub::make();
    auto other = hub->subscribe(otherJob);
    {
        // Leaving this scope destroys the stream, and that alone must unsubscribe it.
        auto stream = hub->subscribe(eventHubJob);
        EXPECT_EQ(hub->listenerCount(eventHubJob), 1u);
    }
    EXPECT_EQ(hub->listenerCount(eventHubJob), 0u);
    hub->publish(started(1), eventHubJob);
    hub->publish(cancelled(), otherJob);
    // Number 1 was published to the first job with no listener left there, and it must not show up
    // in the other job's stream.
    EXPECT_EQ(drain(other).numbers, std::vector<std::uint64_t>{});
}

// Listeners that join while several threads publish never see a live event overtake the
// replayed history, miss one, or see one twice: every listener receives a suffix of the
// published order, ending with the final event.
TEST(DownloadEventHubs, ListenersJoiningDuringConcurrentPublishingSeeOneConsistentOrder) {
    auto hub = DownloadEventHub::make();
    constexpr int publishers = 4;
    constexpr std::uint64_t perPublisher = 100;  // the total stays below the history bound
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < publishers; ++p) {
        threads.emplace_back([&, p] {
            while (!go.load()) std::this_thread::yield();
            // Numbers are unique across threads while perPublisher stays below 1000: thread 2
            // publishes 2000 to 2099.
            for (std::uint64_t i = 0; i < perPublisher; ++i) hub->publish(started(p * 1000 + i), eventHubJob);
        });
    }
    std::vector<AsyncStream<DownloadEvent>> streams;
    // Subscribed before the gate opens, so this listener is present for every event.
    streams.push_back(hub->subscribe(eventHubJob));
    go = true;
    for (int s = 0; s < 20; ++s) {
        streams.push_back(hub->subscribe(eventHubJob));
        std::this_thread::yield();
    }
    // All publishers must finish before the final event, since anything published after it would
    // be dropped and the total would fall short of 400.
    for (auto& t : threads) t.join();
    hub->publish(cancelled(), eventHubJob);
    // Joining after the end replays the whole history, 400 numbers and the final event, which
    // fixes the order the other streams are compared with.
    auto reference = hub->subscribe(eventHubJob);
    const auto all = drain(reference).numbers;
    ASSERT_EQ(all.size(), publishers * perPublisher);
    for (auto& stream : streams) {
        const auto received = drain(stream);
        EXPECT_TRUE(received.endedWithTerminal);
        // Checked first because the subtraction below would otherwise step before the beginning of
        // `all`.
        ASSERT_LE(received.numbers.size(), all.size());
        const std::vector<std::uint64_t> suffix(all.end() - static_cast<std::ptrdiff_t>(received.numbers.size()),
                                                all.end());
        EXPECT_EQ(received.numbers, suffix);
    }
    // A finished stream keeps reporting its end when it is read again.
    EXPECT_EQ(streams.front().next(), std::nullopt);
}

TEST(JobCountersAndControl, CountersSaturateAndControlFlags) {
    JobCounters counters;
    counters.addNetwork(std::numeric_limits<std::uint64_t>::max());
    // Adding 1 to the maximum leaves the total there and sets the flag, and the zero added next
    // does not clear it. The wasted counter has a flag of its own.
    counters.addNetwork(1);
    counters.addNetwork(0);
    counters.addWasted(5);
    const auto reading = counters.read();
    EXPECT_EQ(reading.network, std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(reading.networkOverflowed);
    EXPECT_EQ(reading.wasted, 5u);
    EXPECT_FALSE(reading.wastedOverflowed);

    JobControl control;
    EXPECT_TRUE(control.keepPartials());
    EXPECT_FALSE(control.shouldStop());
    // The argument says whether part files are kept.
    control.cancel(false);
    EXPECT_TRUE(control.cancelled());
    EXPECT_FALSE(control.keepPartials());
    EXPECT_TRUE(control.shouldStop());
}

TEST(JobControlWaits, ABackOffSleepEndsAtAnyControlChange) {
    struct Change {
        const char* name;
        std::function<void(JobControl&)> apply;
    };
    // The "resume" case clears a pause that was never set, so even a call that leaves the flag
    // unchanged has to end the sleep.
    for (const auto& change : std::vector<Change>{{"pause", [](JobControl& c) { c.setPaused(true); }},
                                                  {"cancel", [](JobControl& c) { c.cancel(true); }},
                                                  {"persistence abort", [](JobControl& c) { c.abortPersistence(); }},
                                                  {"resume", [](JobControl& c) { c.setPaused(false); }}}) {
        SCOPED_TRACE(change.name);
        JobControl control;
        std::thread changer([&] {
            // The delay gives the main thread time to enter its sleep before the change is made.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            change.apply(control);
        });
        // An hour: only the change can end it.
        EXPECT_FALSE(control.sleep(std::chrono::hours(1), CancellationToken()));
        // The thread uses `control` and `change` by reference, so it is joined before either goes
        // out of scope.
        changer.join();
    }
}

TEST(JobControlWaits, StopHandlersRunOnStoppingFlagsAndAtOnceWhenAlreadyStopped) {
    JobControl control;
    std::atomic<int> calls{0};
    const auto key = control.addStopHandler([&] { ++calls; });
    EXPECT_EQ(calls, 0);
    // Pausing counts as stopping, so the handler runs during this call.
    control.setPaused(true);
    EXPECT_EQ(calls, 1);
    control.removeStopHandler(key);
    control.cancel(false);
    EXPECT_EQ(calls, 1) << "a removed handler is not called";
    const auto late = control.addStopHandler([&] { ++calls; });
    EXPECT_EQ(calls, 2) << "added while stopped: called at once";
    // `calls` is declared after `control` and destroyed before it, so the handler that refers to
    // it is removed first.
    control.removeStopHandler(late);
}

}  // namespace
}  // namespace corvane
