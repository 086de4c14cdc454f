/*
 * Distributes job events to streams and holds the byte counters and stop flags shared by a job's
 * tasks. An event enters through publish, is stored in the history and is yielded to the
 * registered listeners under one lock; subscribe replays that history under the same lock.
 * Counters and control flags have their own mutexes. Callbacks that may lock again, such as stream
 * termination and stop handlers, run after the mutex is released, because std::mutex is not
 * recursive.
 */
#include "hub/events/DownloadEventHub.hpp"

#include <limits>
#include <vector>

namespace corvane {

std::shared_ptr<DownloadEventHub> DownloadEventHub::make() {
    // The constructor is private, so std::make_shared cannot reach it. Shared ownership is
    // required because subscribe calls weak_from_this.
    return std::shared_ptr<DownloadEventHub>(new DownloadEventHub());
}

void DownloadEventHub::publish(const DownloadEvent& event, const DownloadJobID& job) {
    std::vector<Listener> toFinish;
    {
        std::lock_guard guard(lock_);
        if (terminal_.contains(job)) return;
        auto& events = history_[job];
        // Recorded even without listeners, for later subscribers. The 513th event pushes out the
        // first.
        events.push_back(event);
        while (events.size() > historyLimit) events.pop_front();
        const auto listeners = continuations_.find(job);
        if (listeners != continuations_.end()) {
            for (const auto& [token, listener] : listeners->second) (void)listener.yield(event);
        }
        if (event.isTerminal()) {
            terminal_.insert_or_assign(job, event);
            if (listeners != continuations_.end()) {
                // Copied out before the erase below, so the streams can still be finished once the
                // lock is gone.
                for (auto& [token, listener] : listeners->second) toFinish.push_back(listener);
                continuations_.erase(listeners);
            }
        }
    }
    // Finishing runs each stream's termination handler, which takes the lock again.
    for (const auto& listener : toFinish) listener.finish();
}

AsyncStream<DownloadEvent> DownloadEventHub::subscribe(const DownloadJobID& job) {
    auto [stream, listener] = AsyncStream<DownloadEvent>::make(StreamBuffering::unbounded());
    const Uuid token = Uuid::random();
    bool ended = false;
    {
        std::lock_guard guard(lock_);
        if (const auto events = history_.find(job); events != history_.end()) {
            for (const auto& event : events->second) (void)listener.yield(event);
        }
        // Read under the same lock as the replay, so a final event is either already in the
        // replayed history or will reach the listener registered on the next line.
        ended = terminal_.contains(job);
        if (!ended) continuations_[job].emplace(token, listener);
    }
    if (ended) {
        listener.finish();
    } else {
        // A weak pointer keeps an open stream from extending the hub's life; if the hub is gone,
        // the handler does nothing.
        std::weak_ptr<DownloadEventHub> weakHub = weak_from_this();
        listener.onTermination([weakHub, job, token](StreamTermination) {
            if (const auto hub = weakHub.lock()) hub->removeListener(job, token);
        });
    }
    return std::move(stream);
}

void DownloadEventHub::reset(const DownloadJobID& job) {
    std::lock_guard guard(lock_);
    history_.erase(job);
    terminal_.erase(job);
}

void DownloadEventHub::removeListener(const DownloadJobID& job, const Uuid& token) {
    std::lock_guard guard(lock_);
    // After a final event publish has already erased the job's entry, so the lookup finds nothing
    // and the call has no effect.
    if (const auto listeners = continuations_.find(job); listeners != continuations_.end()) {
        listeners->second.erase(token);
    }
}

std::size_t DownloadEventHub::listenerCount(const DownloadJobID& job) const {
    std::lock_guard guard(lock_);
    const auto listeners = continuations_.find(job);
    return listeners == continuations_.end() ? 0 : listeners->second.size();
}

namespace {

void saturatingAdd(std::uint64_t& counter, bool& overflowed, std::uint64_t bytes) {
    if (overflowed) return;
    // Tests the room left instead of the sum, which could wrap. With 5 left, adding 5 reaches the
    // maximum without setting the flag; adding 6 pins the counter and sets it.
    if (bytes > std::numeric_limits<std::uint64_t>::max() - counter) {
        counter = std::numeric_limits<std::uint64_t>::max();
        overflowed = true;
    } else {
        counter += bytes;
    }
}

}  // namespace

void JobCounters::addNetwork(std::uint64_t bytes) {
    std::lock_guard guard(lock_);
    saturatingAdd(values_.network, values_.networkOverflowed, bytes);
}

void JobCounters::addWasted(std::uint64_t bytes) {
    std::lock_guard guard(lock_);
    saturatingAdd(values_.wasted, values_.wastedOverflowed, bytes);
}

JobCounters::Reading JobCounters::read() const {
    // One lock covers both counters and their flags, so the reading is a consistent snapshot.
    std::lock_guard guard(lock_);
    return values_;
}

bool JobControl::paused() const {
    std::lock_guard guard(lock_);
    return paused_;
}
bool JobControl::cancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}
bool JobControl::persistenceAborted() const {
    std::lock_guard guard(lock_);
    return persistenceAborted_;
}
bool JobControl::keepPartials() const {
    std::lock_guard guard(lock_);
    return keepPartials_;
}
// Expects the lock to be held and returns with it released. Handlers are copied first, so they may
// add or remove handlers themselves.
void JobControl::changed(std::unique_lock<std::mutex>& guard) {
    ++generation_;
    const bool stopping = cancelled_ || persistenceAborted_ || paused_;
    std::vector<std::function<void()>> handlers;
    // Tests the flags as they now stand, not which one changed: setPaused(false) on a cancelled
    // job runs the handlers again, so they must tolerate repeated calls.
    if (stopping) {
        for (const auto& [key, handler] : stopHandlers_) handlers.push_back(handler);
    }
    guard.unlock();
    changes_.notify_all();
    for (const auto& handler : handlers) handler();
}
void JobControl::setPaused(bool value) {
    std::unique_lock guard(lock_);
    paused_ = value;
    changed(guard);
}
void JobControl::cancel(bool keepPartialFiles) {
    std::unique_lock guard(lock_);
    cancelled_ = true;
    keepPartials_ = keepPartialFiles;
    changed(guard);
}
void JobControl::abortPersistence() {
    std::unique_lock guard(lock_);
    persistenceAborted_ = true;
    changed(guard);
}
std::uint64_t JobControl::addStopHandler(std::function<void()> handler) {
    std::unique_lock guard(lock_);
    const auto key = nextHandlerKey_++;
    stopHandlers_.emplace(key, handler);
    // Registration and this check share one lock, so a flag set concurrently is seen either here
    // or by changed().
    const bool stopping = cancelled_ || persistenceAborted_ || paused_;
    guard.unlock();
    if (stopping) handler();
    return key;
}
void JobControl::removeStopHandler(std::uint64_t key) {
    std::lock_guard guard(lock_);
    stopHandlers_.erase(key);
}
bool JobControl::sleep(std::chrono::nanoseconds duration, const CancellationToken& cancellation) const {
    std::unique_lock guard(lock_);
    // Comparing generations also catches a flag that was set and cleared during the wait: pausing
    // and resuming moves 7 to 9, and sleep returns false.
    const auto start = generation_;
    const auto deadline = std::chrono::steady_clock::now() + duration;
    cancellation.waitUntil(changes_, guard, deadline, [&] { return generation_ != start; });
    return generation_ == start && !cancellation.isCancelled() && std::chrono::steady_clock::now() >= deadline;
}
bool JobControl::shouldStop() const {
    std::lock_guard guard(lock_);
    return cancelled_ || persistenceAborted_ || paused_;
}

}  // namespace corvane
