// The figures the budget views read off a plan: whether it runs, its minimum budget, the layer and
// projection counts, and the pinned and expert bytes it holds resident.
#pragma once

#include <cstdint>

#include "conversations/plans/BudgetPlan.hpp"

namespace corvane {

struct BudgetFigures {
    bool runnable = false;
    // The largest of the working-set floor total, the required and the on-record minimum.
    std::uint64_t minimumBudgetBytes = 0;
    std::int64_t layerCount = 0;
    std::int64_t pinnedLayerCount = 0;
    // Dense, final-mixer, head and MTP bytes of a Qwen4 plan, else the pin plan's pinned bytes (saturating).
    std::uint64_t pinnedBytes = 0;
    // A Qwen4 plan's pinned expert bytes, else the pin plan's expert hot set.
    std::uint64_t expertBytes = 0;
    std::int64_t residentProjectionCount = 0;
    std::int64_t projectionCount = 0;

    static BudgetFigures of(const BudgetPlan& plan);
    bool operator==(const BudgetFigures&) const = default;
};

// Whether a plan's stated budget lies below its minimum (the one refusal the tier bar words).
bool isBelowMinimum(const BudgetPlan& plan);

}  // namespace corvane
