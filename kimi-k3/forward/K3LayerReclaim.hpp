// When a layer boundary gives freed memory back to the system. Trimming the allocator after every
// layer costs a walk over every arena and the page faults of refilling them; instead a boundary
// trims only once the process footprint has grown by more than a bound since the last trim (freed
// tensor buffers and allocator pages the process still holds), or when the footprint plus the
// largest rise seen over one layer plus that bound would reach the budget. The first boundary
// always trims; near the budget every boundary trims, as before. A pass whose working memory the
// budget prices as a whole (a prefill) may raise the bound to that price for its own boundaries, so
// that each layer takes the pages the one before it freed instead of fresh ones.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "runners/memory/RunMemoryRelief.hpp"

namespace corvane {

class K3LayerReclaim {
public:
    struct Policy {
        // Growth of the footprint over its level after the last trim that a boundary lets pass.
        std::uint64_t growthBoundBytes = 32ull << 20;
        // The declared budget; absent: only the growth bound decides.
        std::optional<std::uint64_t> budgetBytes;

        // The bound for a budget: a 32nd of it, between 4 MiB and 64 MiB, and at most half of the
        // freed-buffer allowance the budget's working reserve already holds (the tensor cache
        // limit), so that what a skipped trim leaves held is memory the budget counted.
        static Policy forBudget(std::optional<std::uint64_t> budgetBytes, std::uint64_t reservedFreeBytes);
    };
    // The process footprint in bytes now (absent when it cannot be read: every boundary trims).
    using FootprintReader = std::function<std::optional<std::uint64_t>()>;
    // Returns freed memory to the system.
    using Trim = std::function<void()>;

    explicit K3LayerReclaim(Policy policy, FootprintReader footprint = processFootprint, Trim trim = relieveRunMemory);

    // At a layer boundary: trims when the policy asks for it; returns whether it did.
    bool operator()();
    // The growth bound of the boundaries from now on (the budget's rule stays as it is).
    void setGrowthBound(std::uint64_t bytes) noexcept { policy_.growthBoundBytes = bytes; }
    // Whether a boundary at `footprint` trims, given what earlier boundaries saw.
    bool wantsTrim(std::optional<std::uint64_t> footprint) const;

    std::int64_t boundaryCount() const noexcept { return boundaries_; }
    std::int64_t trimCount() const noexcept { return trims_; }
    const Policy& policy() const noexcept { return policy_; }

    // RssAnon + RssShmem + VmSwap of this process.
    static std::optional<std::uint64_t> processFootprint();

private:
    std::uint64_t riseSinceLastBoundary(std::optional<std::uint64_t> footprint) const;

    Policy policy_;
    FootprintReader footprint_;
    Trim trim_;
    std::optional<std::uint64_t> trimmedFootprint_;  // after the last trim
    std::optional<std::uint64_t> leftFootprint_;     // as the last boundary left it
    std::uint64_t largestRise_ = 0;
    std::int64_t boundaries_ = 0;
    std::int64_t trims_ = 0;
};

}  // namespace corvane
