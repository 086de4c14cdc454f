// When delayed work becomes due. Each item may run anywhere in [deadline, deadline+leeway];
// a sleeping worker wakes at the earliest window end and then runs every item whose
// deadline has passed, so items with overlapping windows share one wake-up.
#pragma once

#include <chrono>
#include <optional>
#include <span>

namespace corvane {

struct TimerWindow {
    std::chrono::steady_clock::time_point deadline;
    std::chrono::steady_clock::duration leeway{};

    std::chrono::steady_clock::time_point latest() const { return deadline + leeway; }
};

// The time a sleeping worker should wake for `windows`: the earliest window end (none when
// there are no windows).
std::optional<std::chrono::steady_clock::time_point> coalescedWakeTime(std::span<const TimerWindow> windows);

// True when the item may run at `now`.
inline bool isDue(const TimerWindow& window, std::chrono::steady_clock::time_point now) {
    return window.deadline <= now;
}

}  // namespace corvane
