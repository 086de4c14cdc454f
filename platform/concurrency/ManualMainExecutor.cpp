/*
 * Holds main-executor work until a thread pumps it, one item at a time from the front. The pumping
 * thread is recorded while an item runs, which is how isCurrent answers. One mutex guards the
 * queue, that thread id and the clock, and it is released around the work itself so that the work
 * can queue or pump more.
 */
#include "platform/concurrency/ManualMainExecutor.hpp"

#include <algorithm>
#include <utility>

namespace corvane {

bool ManualMainExecutor::isCurrent() const {
    std::lock_guard guard(lock_);
    // The default id, held before anything is pumped, equals no running thread.
    return pumpingThread_ == std::this_thread::get_id();
}

int ManualMainExecutor::drain() {
    int count = 0;
    while (runOne()) ++count;
    return count;
}

bool ManualMainExecutor::runOne() {
    Work work;
    std::thread::id outer;  // the pumping thread of work that pumps in turn
    {
        std::lock_guard guard(lock_);
        if (queue_.empty()) return false;
        work = std::move(queue_.front());
        queue_.pop_front();
        outer = std::exchange(pumpingThread_, std::this_thread::get_id());
    }
    work();
    {
        std::lock_guard guard(lock_);
        // A nested pump puts back the outer pump's id, so the rest of the outer item still counts
        // as current; the outermost puts back the empty id.
        pumpingThread_ = outer;
    }
    return true;
}

bool ManualMainExecutor::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // `done` is asked after every item, so a producer that never stops cannot hold the pump, and
    // at least this often while nothing is queued, as other threads may make it true.
    constexpr auto recheck = std::chrono::milliseconds(5);
    const auto deadline = Clock::now() + limit;
    while (true) {
        // The limit is checked between items and does not interrupt one; even a zero limit runs
        // one queued item and asks `done`.
        const bool ran = runOne();
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        if (ran) continue;
        std::unique_lock guard(lock_);
        queued_.wait_until(guard, std::min(deadline, Clock::now() + recheck), [&] { return !queue_.empty(); });
    }
}

bool ManualMainExecutor::waitForQueued(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    return queued_.wait_for(guard, limit, [&] { return queue_.size() >= count; });
}

std::size_t ManualMainExecutor::queuedCount() const {
    std::lock_guard guard(lock_);
    return queue_.size();
}

void ManualMainExecutor::enqueue(Work work) {
    {
        std::lock_guard guard(lock_);
        queue_.push_back(std::move(work));
    }
    queued_.notify_all();
}

void ManualMainExecutor::useVirtualClock(std::shared_ptr<VirtualClock> clock) {
    std::lock_guard guard(lock_);
    // Applies to delayed work submitted later; null returns to queueing such work at once.
    clock_ = std::move(clock);
}

void ManualMainExecutor::enqueueAt(Clock::time_point deadline, Clock::duration, Work work) {
    std::shared_ptr<VirtualClock> clock;
    {
        // The clock is copied out so that the lock is free for enqueue, which takes it again.
        std::lock_guard guard(lock_);
        clock = clock_;
    }
    if (!clock) {
        enqueue(std::move(work));
        return;
    }
    clock->schedule(deadline, std::move(work), [this](Work due) { enqueue(std::move(due)); });
}

}  // namespace corvane
