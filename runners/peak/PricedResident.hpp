// The resident bytes a run's price starts from. What a process holds moves by a fraction of a
// MiB from one run to the next (heap kept by the allocator, thread stacks, pages faulted in), so a
// price read straight from VmRSS would admit a turn at some budget and refuse the same turn at
// that budget a moment later. Every price therefore takes the process's holdings with a margin
// for that growth, rounded up to a whole grain, and keeps that figure while what the process holds
// stays under it: reruns of one turn are priced alike, and the stated least budget is admitted
// again. The figure follows the process up past it at once, and down only after a large release.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace corvane {

class PricedResident {
public:
    // Beside what the process holds when a run is priced, what it may come to hold more by the
    // next run's price without changing that price.
    static constexpr std::uint64_t growthMarginBytes = 1ull << 20;
    static constexpr std::uint64_t grainBytes = 1ull << 20;
    // A price lowered only once the process holds this much less than it was priced with.
    static constexpr std::uint64_t releaseBytes = 8ull << 20;

    // The holdings to price a run with when the process holds `residentBytes` and expects to come
    // to hold `expectedGrowthBytes` more before the run begins (what a verification and an
    // admission add, for a price taken before them). Saturating.
    std::uint64_t price(std::uint64_t residentBytes, std::uint64_t expectedGrowthBytes = 0);
    // The last figure priced with; absent before the first price.
    std::optional<std::uint64_t> current() const;

    // The one figure of this process: every family's prices share it, as they share its memory.
    static PricedResident& ofProcess();

private:
    mutable std::mutex lock_;
    std::optional<std::uint64_t> priced_;
};

}  // namespace corvane
