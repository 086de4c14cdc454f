/*
 * Picks the earliest window end: windows [10, 15] and [12, 13] give 13, when both items are due.
 */
#include "platform/concurrency/TimerCoalescing.hpp"

namespace corvane {

std::optional<std::chrono::steady_clock::time_point> coalescedWakeTime(std::span<const TimerWindow> windows) {
    std::optional<std::chrono::steady_clock::time_point> wake;
    for (const TimerWindow& window : windows) {
        if (!wake || window.latest() < *wake) wake = window.latest();
    }
    return wake;
}

}  // namespace corvane
