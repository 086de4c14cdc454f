/*
 * Keeps one price for the process's memory steady across small changes. price computes a fresh
 * figure each time but replaces the kept one only on first use, on growth past it, or after a
 * large release. priceNow feeds it a live reading.
 */
#include "runners/peak/PricedProcessHoldings.hpp"

#include <algorithm>
#include <utility>

#include "platform/numbers/CheckedMath.hpp"
#include "platform/process/ProcessMemory.hpp"

namespace corvane {

PricedProcessHoldings::PricedProcessHoldings(std::uint64_t marginBytes, HeldBytes readHeldBytes)
    : margin_(std::max<std::uint64_t>(marginBytes, 1)), read_(std::move(readHeldBytes)) {}

std::uint64_t PricedProcessHoldings::price(std::uint64_t heldBytes, std::uint64_t expectedGrowthBytes) {
    const std::uint64_t expected = checkedAdd(heldBytes, expectedGrowthBytes).value_or(UINT64_MAX);
    const std::uint64_t fresh = firstPrice(expected, margin_);
    const std::uint64_t release = checkedMultiply(margin_, releaseMargins).value_or(UINT64_MAX);
    const std::lock_guard guard(lock_);
    const bool grownPast = priced_ && expected > *priced_;
    // With a 1 MiB margin and 20 MiB priced, the fresh figure must be 12 MiB or less, as 12 + 8 <=
    // 20. Expecting exactly the priced figure keeps it.
    const bool released = priced_ && checkedAdd(fresh, release).value_or(UINT64_MAX) <= *priced_;
    if (!priced_ || grownPast || released) priced_ = fresh;
    return *priced_;
}

std::optional<std::uint64_t> PricedProcessHoldings::priceNow(std::uint64_t expectedGrowthBytes) {
    const std::optional<std::uint64_t> held = read_ ? read_() : std::nullopt;
    if (!held) return std::nullopt;
    return price(*held, expectedGrowthBytes);
}

std::optional<std::uint64_t> PricedProcessHoldings::current() const {
    const std::lock_guard guard(lock_);
    return priced_;
}

// With a 4 MiB margin, 10 MiB held becomes 14 and rounds up to 16. The margin is at least 1, so
// the remainder is defined.
std::uint64_t PricedProcessHoldings::firstPrice(std::uint64_t heldBytes, std::uint64_t marginBytes) {
    const std::uint64_t margin = std::max<std::uint64_t>(marginBytes, 1);
    const std::uint64_t withMargin = checkedAdd(heldBytes, margin).value_or(UINT64_MAX);
    const std::uint64_t rest = withMargin % margin;
    if (rest == 0) return withMargin;
    return checkedAdd(withMargin, margin - rest).value_or(UINT64_MAX);
}

std::optional<std::uint64_t> PricedProcessHoldings::heldBytesNow() {
    const auto status = readProcessStatus();
    if (!status) return std::nullopt;
    if (status->residentBytes) {
        // An unreadable swap figure counts as 0; without resident bytes the footprint stands in.
        return checkedAdd(*status->residentBytes, status->swappedBytes.value_or(0)).value_or(UINT64_MAX);
    }
    return status->footprintBytes();
}

}  // namespace corvane
