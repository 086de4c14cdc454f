/*
 * Decides at a layer boundary whether to trim, from footprint readings kept between calls. The
 * call operator first folds the latest rise into largestRise_, then asks wantsTrim, and after a
 * trim reads the footprint again. trimmedFootprint_ is the base of the growth test, while
 * leftFootprint_ is the base of the rise over one layer.
 */
#include "kimi-k3/forward/K3LayerReclaim.hpp"

#include <algorithm>

#include "platform/numbers/CheckedMath.hpp"
#include "platform/process/ProcessMemory.hpp"

namespace corvane {

K3LayerReclaim::Policy K3LayerReclaim::Policy::forBudget(std::optional<std::uint64_t> budgetBytes,
                                                         std::uint64_t reservedFreeBytes) {
    constexpr std::uint64_t least = 4ull << 20;
    constexpr std::uint64_t most = 64ull << 20;
    Policy policy;
    policy.budgetBytes = budgetBytes;
    // A budget of 1 GiB gives a share of 32 MiB; with 40 MiB reserved the bound becomes 20 MiB.
    // The halved reserve is applied last, so it can take the bound below 4 MiB.
    const std::uint64_t share = budgetBytes ? std::clamp<std::uint64_t>(*budgetBytes / 32, least, most) : most;
    policy.growthBoundBytes = std::min(share, reservedFreeBytes / 2);
    return policy;
}

K3LayerReclaim::K3LayerReclaim(Policy policy, FootprintReader footprint, Trim trim)
    : policy_(policy), footprint_(std::move(footprint)), trim_(std::move(trim)) {}

std::uint64_t K3LayerReclaim::riseSinceLastBoundary(std::optional<std::uint64_t> footprint) const {
    // A fall counts as no rise, which also keeps the unsigned subtraction from wrapping.
    if (!footprint || !leftFootprint_ || *footprint <= *leftFootprint_) return 0;
    return *footprint - *leftFootprint_;
}

bool K3LayerReclaim::wantsTrim(std::optional<std::uint64_t> footprint) const {
    if (!footprint || !trimmedFootprint_) return true;
    const std::uint64_t bound = policy_.growthBoundBytes;
    if (*footprint > *trimmedFootprint_ && *footprint - *trimmedFootprint_ > bound) return true;
    if (policy_.budgetBytes) {
        // Near the budget: the next layer may rise as far as the largest rise seen, over what the
        // process holds beyond its live memory.
        const std::uint64_t rise = std::max(largestRise_, riseSinceLastBoundary(footprint));
        const std::optional<std::uint64_t> reach = checkedAdd(checkedAdd(*footprint, rise), bound);
        // A sum that overflows counts as reaching the budget.
        if (!reach || *reach >= *policy_.budgetBytes) return true;
    }
    return false;
}

bool K3LayerReclaim::operator()() {
    ++boundaries_;
    const std::optional<std::uint64_t> footprint = footprint_ ? footprint_() : std::nullopt;
    largestRise_ = std::max(largestRise_, riseSinceLastBoundary(footprint));
    if (!wantsTrim(footprint)) {
        leftFootprint_ = footprint;
        return false;
    }
    if (trim_) trim_();
    ++trims_;
    // Both bases restart from the level after the trim, so memory just returned does not count as
    // growth.
    trimmedFootprint_ = footprint_ ? footprint_() : std::nullopt;
    leftFootprint_ = trimmedFootprint_;
    return true;
}

std::optional<std::uint64_t> K3LayerReclaim::processFootprint() {
    const std::optional<ProcessStatus> status = readProcessStatus();
    if (!status) return std::nullopt;
    return status->footprintBytes();
}

}  // namespace corvane
