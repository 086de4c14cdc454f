/*
 * Reads the monotonic clock as a single count of nanoseconds and converts between such counts and
 * seconds.
 */
#include "storage/core/MonotonicClock.hpp"

#include <cmath>
#include <ctime>

#include "platform/text/NumberText.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane::MonotonicClock {

std::uint64_t nowNanoseconds() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // 2 s and 5 ns become 2,000,000,005.
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

double secondsSince(std::uint64_t startNanoseconds) noexcept {
    return secondsBetween(startNanoseconds, nowNanoseconds());
}

double secondsBetween(std::uint64_t startNanoseconds, std::uint64_t endNanoseconds) noexcept {
    // Subtracting as integers first keeps short intervals exact: a double holds whole numbers
    // exactly only up to 2^53, about 104 days of nanoseconds.
    return static_cast<double>(endNanoseconds - startNanoseconds) / 1e9;
}

std::uint64_t nanoseconds(double seconds) {
    // The product is what gets checked, because a finite but huge number of seconds can become
    // infinite here.
    const double rounded = std::round(seconds * 1e9);
    // 2^64 is exactly representable; every double below it converts without overflow.
    if (!std::isfinite(rounded) || rounded < 0 || rounded >= 18446744073709551616.0) {
        throw StorageCoreError::invalidArgument(shortestText(seconds) +
                                                " seconds cannot be expressed as unsigned 64-bit nanoseconds");
    }
    return static_cast<std::uint64_t>(rounded);
}

}  // namespace corvane::MonotonicClock
