/*
 * Counts outstanding work under one mutex and acts when the count returns to zero. The leave that
 * reaches zero wakes the waiters and takes the stored notifications, then submits them after
 * unlocking. A group can be filled and emptied again.
 */
#include "platform/concurrency/DispatchGroup.hpp"

#include <stdexcept>

namespace corvane {

void DispatchGroup::enter() {
    std::lock_guard lock(mutex_);
    ++outstanding_;
}

void DispatchGroup::leave() {
    std::vector<Pending> due;
    {
        std::lock_guard lock(mutex_);
        if (outstanding_ == 0) throw std::logic_error("DispatchGroup::leave without enter");
        if (--outstanding_ != 0) return;
        due.swap(notifications_);
        // Under the lock: a woken waiter may destroy the group as soon as it is released.
        empty_.notify_all();
    }
    // Only the local list is used from here on, since a woken waiter may already have destroyed
    // the group.
    for (Pending& pending : due) pending.executor->async(std::move(pending.work));
}

void DispatchGroup::async(Executor& executor, std::function<void()> work) {
    enter();
    executor.async([this, work = std::move(work)] {
        // Leaving in a destructor makes the count drop even when the work throws.
        struct Leave {
            DispatchGroup* group;
            ~Leave() { group->leave(); }
        } leave{this};
        work();
    });
}

void DispatchGroup::wait() {
    std::unique_lock lock(mutex_);
    empty_.wait(lock, [&] { return outstanding_ == 0; });
}

bool DispatchGroup::waitUntil(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return empty_.wait_until(lock, deadline, [&] { return outstanding_ == 0; });
}

void DispatchGroup::wait(const CancellationToken& token) {
    std::unique_lock lock(mutex_);
    if (!token.wait(empty_, lock, [&] { return outstanding_ == 0; })) throw CancellationError();
}

void DispatchGroup::notify(Executor& executor, std::function<void()> work) {
    {
        // The same lock covers the last decrement, so a notification is either stored in time to
        // be collected there or submitted below.
        std::lock_guard lock(mutex_);
        if (outstanding_ != 0) {
            notifications_.push_back(Pending{&executor, std::move(work)});
            return;
        }
    }
    executor.async(std::move(work));
}

}  // namespace corvane
