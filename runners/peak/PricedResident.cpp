/*
 * Holds a resident-size price with a growth margin, rounded to a grain, and moves it only on
 * growth past it or a large enough release.
 */
#include "runners/peak/PricedResident.hpp"

#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

namespace {

// `grain` must not be 0. For example, 10 bytes at a grain of 4 give 12.
std::uint64_t roundedUp(std::uint64_t bytes, std::uint64_t grain) {
    const std::uint64_t rest = bytes % grain;
    if (rest == 0) return bytes;
    return checkedAdd(bytes, grain - rest).value_or(UINT64_MAX);
}

}  // namespace

std::uint64_t PricedResident::price(std::uint64_t residentBytes, std::uint64_t expectedGrowthBytes) {
    const std::uint64_t expected = checkedAdd(residentBytes, expectedGrowthBytes).value_or(UINT64_MAX);
    const std::uint64_t fresh = roundedUp(checkedAdd(expected, growthMarginBytes).value_or(UINT64_MAX), grainBytes);
    const std::lock_guard guard(lock_);
    // Tests the expected bytes without the margin, so growth inside the margin leaves the price
    // alone.
    const bool grownPast = priced_ && expected > *priced_;
    const bool released = priced_ && checkedAdd(fresh, releaseBytes).value_or(UINT64_MAX) <= *priced_;
    if (!priced_ || grownPast || released) priced_ = fresh;
    return *priced_;
}

std::optional<std::uint64_t> PricedResident::current() const {
    const std::lock_guard guard(lock_);
    return priced_;
}

// One instance for all callers, built on first use; its lock lets threads share it.
PricedResident& PricedResident::ofProcess() {
    static PricedResident process;
    return process;
}

}  // namespace corvane
