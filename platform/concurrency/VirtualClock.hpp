// A clock that tests move by hand, for delayed work on a manually pumped main executor: work
// submitted to run after a delay is held until the clock has been advanced by that delay.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "platform/concurrency/Executor.hpp"

namespace corvane {

class VirtualClock {
public:
    using Clock = Executor::Clock;
    using Work = Executor::Work;
    using Release = std::function<void(Work)>;

    // The virtual time; it starts at the clock's epoch and moves only by advance().
    Clock::duration elapsed() const;

    // Holds `work` until the virtual time has moved by the delay between now (real) and `deadline`,
    // taken to the nearest millisecond (no delay for a deadline already past), then hands it to
    // `release`.
    void schedule(Clock::time_point deadline, Work work, Release release);
    // Moves the virtual time forward and releases the work that fell due, earliest due first (ties
    // in submission order), outside the clock's lock; returns how many were released.
    std::size_t advance(Clock::duration by);
    std::size_t pendingCount() const;

private:
    struct Held {
        Work work;
        Release release;
    };
    mutable std::mutex lock_;
    Clock::duration elapsed_{0};
    std::uint64_t nextSequence_ = 0;
    std::map<std::pair<Clock::duration, std::uint64_t>, Held> held_;
};

}  // namespace corvane
