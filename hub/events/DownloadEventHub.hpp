// Fans each download job's events out to any number of listeners, keeping the newest 512 events
// of the job so that a listener that arrives late, even after the job ended, sees what happened;
// the job's final event (finished, failed, cancelled) ends every listener and later events are
// dropped until the job is reset.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "hub/events/DownloadProgress.hpp"
#include "hub/jobs/DownloadJobID.hpp"
#include "platform/concurrency/AsyncStream.hpp"
#include "platform/concurrency/CancellationToken.hpp"
#include "platform/text/Uuid.hpp"

namespace corvane {

class DownloadEventHub : public std::enable_shared_from_this<DownloadEventHub> {
public:
    static constexpr std::size_t historyLimit = 512;

    static std::shared_ptr<DownloadEventHub> make();

    // Records the event and hands it to the job's listeners. Every listener receives a job's
    // events in the order they were recorded: the hand-over happens under the hub's lock (into
    // each listener's unbounded buffer, which never waits for its reader).
    void publish(const DownloadEvent& event, const DownloadJobID& job);

    // A new listener of the job. Its buffer already holds the job's history, put there under the
    // hub's lock together with its registration, so no live event can overtake the history and
    // none is missed or doubled; after the job's final event the stream ends at once.
    AsyncStream<DownloadEvent> subscribe(const DownloadJobID& job);

    // Forgets the job's history and final event; its listeners stay registered.
    void reset(const DownloadJobID& job);

    // Removes one listener (its stream ended).
    void removeListener(const DownloadJobID& job, const Uuid& token);

    // The number of listeners registered for the job (for tests and diagnostics).
    std::size_t listenerCount(const DownloadJobID& job) const;

private:
    DownloadEventHub() = default;

    using Listener = AsyncStream<DownloadEvent>::Continuation;

    mutable std::mutex lock_;
    std::unordered_map<DownloadJobID, std::map<Uuid, Listener>> continuations_;
    std::unordered_map<DownloadJobID, std::deque<DownloadEvent>> history_;
    std::unordered_map<DownloadJobID, DownloadEvent> terminal_;
};

// Two byte counters of one job that transfer tasks add to concurrently; each saturates at
// 2^64 - 1 and remembers that it did.
class JobCounters {
public:
    void addNetwork(std::uint64_t bytes);
    void addWasted(std::uint64_t bytes);

    struct Reading {
        std::uint64_t network = 0;
        std::uint64_t wasted = 0;
        bool networkOverflowed = false;
        bool wastedOverflowed = false;
        bool operator==(const Reading&) const = default;
    };
    Reading read() const;

private:
    mutable std::mutex lock_;
    Reading values_;
};

// The flags through which a job's operations and its failure paths stop its transfer tasks.
class JobControl {
public:
    bool paused() const;
    bool cancelled() const;
    bool persistenceAborted() const;
    bool keepPartials() const;

    void setPaused(bool value);
    // Sets `cancelled` and `keepPartials` to the caller's choice.
    void cancel(bool keepPartialFiles);
    void abortPersistence();
    // Any of cancelled, persistenceAborted or paused: transfer tasks stop at their next check.
    bool shouldStop() const;

    // Runs `handler` (outside the lock) whenever a flag is set that stops transfers, and at once
    // when one is set already; the key removes it. Handlers must be quick and must not throw.
    std::uint64_t addStopHandler(std::function<void()> handler);
    void removeStopHandler(std::uint64_t key);
    // Sleeps up to `duration`, ending early when any flag changes or `cancellation` is cancelled;
    // returns true when the whole duration passed.
    bool sleep(std::chrono::nanoseconds duration, const CancellationToken& cancellation) const;

private:
    void changed(std::unique_lock<std::mutex>& guard);

    mutable std::mutex lock_;
    mutable std::condition_variable_any changes_;
    std::uint64_t generation_ = 0;
    std::uint64_t nextHandlerKey_ = 0;
    std::map<std::uint64_t, std::function<void()>> stopHandlers_;
    bool paused_ = false;
    bool cancelled_ = false;
    bool persistenceAborted_ = false;
    bool keepPartials_ = true;
};

class StorageScope;

// A job's resolved destination folder and the scope that keeps access to it open; copies share
// the scope, and the destination never releases it.
struct DownloadDestination {
    std::string directory;
    std::shared_ptr<StorageScope> scope;
};

}  // namespace corvane
