// A kind of memory plan and what it supplies to a chat's budget plan: which models it plans, the
// plan it makes of an admitted budget, the budget each dial preset stands for, the floor and spare
// figures the dial shows and the words for each preset. The three kinds are fixed and immutable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversations/plans/BudgetPlan.hpp"

namespace corvane {

class PlanKind {
public:
    virtual ~PlanKind() = default;

    // "residency", "bounded layer streaming", "rung ladder": the kind in messages.
    virtual std::string_view name() const noexcept = 0;
    // The strategy a plan of this kind states.
    virtual BudgetPlan::Strategy strategy() const noexcept = 0;
    // Whether the kind plans `model` with `profile`; the kinds are asked in planKinds' order and the
    // first that answers yes plans the model.
    virtual bool plans(const ModelID& model, const MemoryProfile& profile) const = 0;
    // Whether the kind cannot honour a saved read-ahead depth.
    virtual bool refusesReadAhead(std::int64_t depth) const = 0;

    // Makes the pin or rung plan of `plan`, whose budget is neither refused nor above the ceiling.
    virtual void makePlan(BudgetPlan& plan) const = 0;
    // The budget a dial preset stands for; it may lie above the device ceiling.
    virtual std::uint64_t presetBudgetBytes(const BudgetPlan& plan, BudgetPlan::Preset preset) const = 0;
    virtual std::uint64_t executionFloorBytes(const BudgetPlan& plan) const = 0;
    virtual std::uint64_t spareBudgetBytes(const BudgetPlan& plan) const = 0;
    // The longest conversation in tokens the plan's budget admits; none when the kind does not plan
    // by conversation length or no length fits.
    virtual std::optional<std::int64_t> longestConversationTokens(const BudgetPlan& plan) const = 0;
    // What the next budget step pins ("+<bytes> pins <unit>."); none when no step within the device
    // ceiling pins more. By default the pin plan's next pin unit.
    virtual std::optional<std::string> nextPinText(const BudgetPlan& plan) const;
    // What the preset buys, as the dial says it.
    virtual std::string rungDescription(const BudgetPlan& plan, BudgetPlan::Preset preset) const = 0;
};

const PlanKind& residencyPlanKind();
const PlanKind& boundedStreamingPlanKind();
const PlanKind& rungLadderPlanKind();

// The kinds in the order a model's kind is chosen: the rung ladder (a profile that has one), bounded
// streaming (its models), then residency (any other model).
const std::vector<const PlanKind*>& planKinds();
// The kind that plans `model` with `profile`.
const PlanKind& planKindFor(const ModelID& model, const MemoryProfile& profile);
// The kind stating `strategy`.
const PlanKind& planKindOf(BudgetPlan::Strategy strategy);

// a - b, or 0 when b is larger.
inline std::uint64_t planDifferenceBytes(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
// The pin plan of the profile's DeepSeek dial inputs at the plan's budget; none when the profile has
// no dial inputs or the dial refuses the budget.
std::optional<PinPlan> deepSeekDialPinPlan(const BudgetPlan& plan);

}  // namespace corvane
