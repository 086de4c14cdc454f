/*
 * Decides what a V4 run may keep pinned under its budget, then judges the finished run against
 * that decision. make prices the turn's working-set floor first and asks the dial for a plan only
 * at a budget that reaches it; otherwise the tier has no plan and carries a reason instead.
 * projectedDenseBytesPerPass turns the plan into the dense read expected of a later pass. The
 * outcome's departures compares the run's counters with the plan and that projection, and its line
 * puts the verdict and the figures into one sentence.
 */
#include "deepseek-v4/runner/DeepSeekV4PinnedTier.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "deepseek-v4/runner/DeepSeekV4MemoryDialInputs.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "runs/memory/LeastBudget.hpp"
#include "storage/core/ByteSize.hpp"

namespace corvane {

namespace {

// Gives the exact count beside the formatted size, so that a budget named in a message can be set
// to the byte.
std::string bytesText(std::uint64_t bytes) { return ByteSize::format(bytes) + " (" + std::to_string(bytes) + " B)"; }

// Counts units, not bytes: four layers and the globals make 5. make uses it to tell a plan that
// grew from one that only swapped a unit.
std::size_t decisionCount(const PinPlan& plan) {
    return plan.pinnedLayers.size() + (plan.pinnedGlobals ? 1 : 0) +
           (plan.residentExperts ? plan.residentExperts->size() : 0);
}

// The first decision of `larger` that `plan` does not hold.
std::optional<PinUnit> firstUnitBeyond(const PinPlan& larger, const PinPlan& plan) {
    // Layers are tried in the larger plan's own order and the globals last, so the globals are
    // named only when every layer is already held.
    std::vector<PinDecision> decisions = larger.pinnedLayers;
    if (larger.pinnedGlobals) decisions.push_back(*larger.pinnedGlobals);
    for (const PinDecision& decision : decisions) {
        const bool held = std::any_of(plan.pinnedLayers.begin(), plan.pinnedLayers.end(),
                                      [&](const PinDecision& d) { return d.unit == decision.unit; }) ||
                          (plan.pinnedGlobals && plan.pinnedGlobals->unit == decision.unit);
        if (!held) return decision.unit;
    }
    return std::nullopt;
}

}  // namespace

DeepSeekV4PinnedTier DeepSeekV4PinnedTier::off(std::string reason) {
    // Plan and floor both stay empty here. make returns through this only before it has a floor to
    // record.
    DeepSeekV4PinnedTier tier;
    tier.unplannedReason = std::move(reason);
    return tier;
}

DeepSeekV4PinnedTier DeepSeekV4PinnedTier::make(const DeepSeekV4PinnedTierInputs& inputs) {
    if (!inputs.census) return off("the artifact gives no byte census for the memory dial");
    const std::optional<WorkingSetFloor> floor = DeepSeekV4MemoryDialInputs::turnFloor(
        inputs.configuration, inputs.readArenaBytes, inputs.cacheBytes, inputs.promptTokens, inputs.newTokens);
    if (!floor) return off("the memory dial's working-set floor exceeds UInt64.max");
    DeepSeekV4PinnedTier tier;
    // Set before the budget is tested, so that a tier without a plan for want of budget still
    // carries the floor it missed.
    tier.floor = floor;
    const std::uint64_t floorBytes = floor->totalBytes();
    const auto planAt = [&](std::uint64_t budget) {
        return DeepSeekV4MemoryDial::plan(budget, *inputs.census, *floor, inputs.newTokens, std::nullopt);
    };
    if (inputs.budgetBytes >= floorBytes) {
        tier.plan = planAt(inputs.budgetBytes);
        // The fill's next pin may only trade a unit for a better one; the next pin named is the
        // least larger budget at which the plan holds one more unit.
        if (tier.plan->nextPinBudgetBytes) {
            // Taken before the search, as the mark to beat. With 3 units held, a larger budget
            // whose plan still holds 3, one of them different, does not qualify; the first whose
            // plan holds 4 does.
            const std::size_t count = decisionCount(*tier.plan);
            const std::optional<std::uint64_t> more =
                leastBudgetWhere(*tier.plan->nextPinBudgetBytes,
                                 [&](std::uint64_t budget) { return decisionCount(planAt(budget)) > count; });
            tier.plan->nextPinBudgetBytes = more;
            // Cleared even when the search finds no budget, or the dial's earlier unit would be
            // left standing without a budget beside it.
            tier.plan->nextPinUnit.reset();
            if (more) tier.plan->nextPinUnit = firstUnitBeyond(planAt(*more), *tier.plan);
        }
        return tier;
    }
    // The floor is one figure at every budget, so the plan at the floor names the least budget
    // that pins a unit.
    const PinPlan atFloor = planAt(floorBytes);
    // A plan at the floor that already pins makes the floor itself the answer. One that pins
    // nothing has no unit to trade away, so its next pin is bound to add one and needs no search
    // as above.
    const std::optional<std::uint64_t> pinsFrom =
        decisionCount(atFloor) > 0 ? std::optional<std::uint64_t>(floorBytes) : atFloor.nextPinBudgetBytes;
    tier.unplannedReason = (pinsFrom ? "the memory dial pins from " + bytesText(*pinsFrom) + "; this budget of "
                                     : "the memory dial pins at no budget; this budget of ") +
                           bytesText(inputs.budgetBytes) + " is below its working-set floor of " +
                           bytesText(floorBytes) + " (transient execution " +
                           ByteSize::format(floor->widestResidentLayerBytes) + ", read arena " +
                           ByteSize::format(floor->expertPoolBytes) + ", working reserve " +
                           ByteSize::format(floor->workingReserveBytes) + ")";
    return tier;
}

std::string DeepSeekV4PinnedTier::line() const {
    // Tests for a plan, not for pinned units: a plan that pins nothing still takes the form below
    // and reads as 0 layers.
    if (!plan) return "V4 memory dial: nothing pinned: " + unplannedReason;
    return "V4 memory dial: " + std::to_string(plan->pinnedLayers.size()) + " of " +
           std::to_string(plan->layerCount.value_or(0)) + " layers" + (plan->pinsOutputHead() ? " + output head" : "") +
           " pinned, " + ByteSize::format(plan->pinnedBytes) + " resident, " +
           ByteSize::format(plan->projectedBytesPerTokenSaved) + " saved per later pass";
}

std::optional<std::uint64_t> DeepSeekV4PinnedTier::projectedDenseBytesPerPass(
    const DeepSeekV4MemoryDial::Census* census) const {
    if (!census) return std::nullopt;
    // Starts from the cost of a pass with nothing pinned. A total beyond 64 bits gives no
    // projection, and departures then leaves out its read check.
    const SaturatingSum total = saturatingSum(
        std::initializer_list<std::uint64_t>{census->layerReadBytesTotal(), census->globalsReadBytesPerToken()});
    if (total.didOverflow) return std::nullopt;
    std::uint64_t saved = 0;
    if (plan) {
        for (const PinDecision& decision : plan->pinnedLayers) saved += decision.bytesSavedPerToken;
        if (plan->pinnedGlobals) saved += plan->pinnedGlobals->bytesSavedPerToken;
    }
    // The cap keeps the unsigned subtraction from wrapping: a total of 100 with 30 saved gives 70,
    // with 120 saved it gives 0.
    return total.value - std::min(saved, total.value);
}

std::vector<std::string> DeepSeekV4PinnedTierOutcome::departures(
    const DeepSeekV4PinnedTier& tier, std::optional<std::uint64_t> projectedDenseBytesPerPass) const {
    std::vector<std::string> found;
    // What was held is compared only for a plan that pins bytes; the read check further down
    // stands apart and also runs without a plan.
    if (tier.plan && tier.plan->pinnedBytes > 0) {
        const std::set<std::int64_t> planned = tier.plan->pinnedLayerIndices();
        if (!metrics) {
            found.push_back("no pinned tier was installed");
        } else {
            // Compared as sets in both directions, because equal counts can hide a swap: planned 0
            // and 1 against held 0 and 2 reports layer 1 as not held and layer 2 as held
            // unplanned. The sets also put the messages in ascending layer order.
            const std::set<std::int64_t> held(metrics->pinnedLayers.begin(), metrics->pinnedLayers.end());
            for (const std::int64_t layer : planned) {
                if (!held.contains(layer)) found.push_back("layer " + std::to_string(layer) + " was not held");
            }
            for (const std::int64_t layer : held) {
                if (!planned.contains(layer)) found.push_back("layer " + std::to_string(layer) + " was held unplanned");
            }
            if (tier.plan->pinsOutputHead() && !metrics->pinsOutputHead)
                found.push_back("the output head was not held");
            if (metrics->refusedFillCount > 0) {
                found.push_back("the tier refused " + std::to_string(metrics->refusedFillCount) + " fills");
            }
        }
    }
    // Without a later pass there is no average to form, and the division below would be by zero.
    if (laterPasses > 0 && projectedDenseBytesPerPass) {
        const double perPass = static_cast<double>(denseBytesRead) / static_cast<double>(laterPasses);
        const auto projected = static_cast<double>(*projectedDenseBytesPerPass);
        // Both too much and too little read count. Against a projection of 1000 bytes, 985 per
        // pass is accepted and 975 is reported; against a projection of 0, any read is reported.
        if (std::abs(perPass - projected) > tolerance * projected) {
            found.push_back("the dense read of " + ByteSize::format(static_cast<std::uint64_t>(perPass)) +
                            " per later pass is off the planned " + ByteSize::format(*projectedDenseBytesPerPass));
        }
    }
    return found;
}

std::string DeepSeekV4PinnedTierOutcome::line(const DeepSeekV4PinnedTier& tier,
                                              std::optional<std::uint64_t> projectedDenseBytesPerPass) const {
    // The verdict rests on departures alone, so the opening words and the list after them cannot
    // disagree.
    const std::vector<std::string> off = departures(tier, projectedDenseBytesPerPass);
    std::string text = off.empty() ? "V4 memory dial held: " : "V4 memory dial not applied as planned: ";
    for (std::size_t i = 0; i < off.size(); ++i) text += (i ? "; " : "") + off[i];
    if (!off.empty()) text += "; ";
    // Taken from the metrics and not from the plan, so the line states what was resident even
    // where that differs from what was planned.
    if (metrics && (metrics->pinnedLayerCount > 0 || metrics->pinsOutputHead)) {
        text += std::to_string(metrics->pinnedLayerCount) + " layers" +
                (metrics->pinsOutputHead ? " + output head" : "") + " resident, " +
                ByteSize::format(metrics->residentBytes) + "; ";
    } else {
        text += "nothing resident; ";
    }
    // Whole-byte division, rounded down: 1005 bytes over 10 passes show as 100. With no later pass
    // it shows 0 instead of dividing by zero.
    const auto perPass = [this](std::uint64_t bytes) {
        return ByteSize::format(laterPasses > 0 ? bytes / static_cast<std::uint64_t>(laterPasses) : 0);
    };
    text +=
        "over " + std::to_string(laterPasses) + " later passes, dense read " + perPass(denseBytesRead) + " per pass";
    if (projectedDenseBytesPerPass) text += " against " + ByteSize::format(*projectedDenseBytesPerPass) + " planned";
    text +=
        ", routed experts " + perPass(expertBytesRead) + " per pass (read every pass: the dial pins no routed expert)";
    if (kernelBytesRead) text += "; the process's kernel read count " + perPass(*kernelBytesRead) + " per pass";
    return text;
}

}  // namespace corvane
