#include "platform/concurrency/VirtualClock.hpp"

#include <algorithm>
#include <vector>

namespace corvane {

VirtualClock::Clock::duration VirtualClock::elapsed() const {
    std::lock_guard guard(lock_);
    return elapsed_;
}

void VirtualClock::schedule(Clock::time_point deadline, Work work, Release release) {
    // The deadline was made from the real clock a moment ago; to the nearest millisecond, what is
    // left of it is the delay the caller asked for, so equal delays stay in submission order.
    const Clock::duration delay =
        std::max(Clock::duration::zero(),
                 Clock::duration(std::chrono::round<std::chrono::milliseconds>(deadline - Clock::now())));
    std::lock_guard guard(lock_);
    held_.emplace(std::make_pair(elapsed_ + delay, nextSequence_++), Held{std::move(work), std::move(release)});
}

std::size_t VirtualClock::advance(Clock::duration by) {
    std::vector<Held> due;
    {
        std::lock_guard guard(lock_);
        elapsed_ += std::max(Clock::duration::zero(), by);
        while (!held_.empty() && held_.begin()->first.first <= elapsed_) {
            due.push_back(std::move(held_.begin()->second));
            held_.erase(held_.begin());
        }
    }
    for (Held& held : due) held.release(std::move(held.work));
    return due.size();
}

std::size_t VirtualClock::pendingCount() const {
    std::lock_guard guard(lock_);
    return held_.size();
}

}  // namespace corvane
