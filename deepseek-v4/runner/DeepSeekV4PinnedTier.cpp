#include "deepseek-v4/runner/DeepSeekV4PinnedTier.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "deepseek-v4/runner/DeepSeekV4MemoryDialInputs.hpp"
#include "deepseek-v4/runner/DeepSeekV4ProductMemoryPlan.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "runs/memory/LeastBudget.hpp"
#include "storage/core/ByteSize.hpp"

namespace corvane {

namespace {

std::string bytesText(std::uint64_t bytes) { return ByteSize::format(bytes) + " (" + std::to_string(bytes) + " B)"; }

std::size_t decisionCount(const PinPlan& plan) {
    return plan.pinnedLayers.size() + (plan.pinnedGlobals ? 1 : 0) +
           (plan.residentExperts ? plan.residentExperts->size() : 0);
}

bool pinsOutputHead(const PinPlan& plan) {
    return plan.pinnedGlobals && plan.pinnedGlobals->unit.as<PinUnit::OutputHead>() != nullptr;
}

std::set<std::int64_t> pinnedLayerSet(const PinPlan& plan) {
    std::set<std::int64_t> layers;
    for (const PinDecision& decision : plan.pinnedLayers) {
        if (const auto* layer = decision.unit.as<PinUnit::DeterministicLayer>()) layers.insert(layer->index);
    }
    return layers;
}

// The plan at one budget, or none below its floor.
struct Attempt {
    std::optional<PinPlan> plan;
    std::optional<WorkingSetFloor> floor;
};

Attempt attempt(const DeepSeekV4PinnedTierInputs& inputs, std::uint64_t budget) {
    const DeepSeekV4ProductMemoryPlan provisional = DeepSeekV4ProductMemoryPlan::price(
        std::numeric_limits<std::uint64_t>::max(), inputs.configuration, inputs.promptTokens, inputs.newTokens,
        inputs.readArenaBytes,
        budget == inputs.budgetBytes || !inputs.cacheBytesAt ? inputs.cacheBytes : inputs.cacheBytesAt(budget), 0);
    Attempt result;
    result.floor = DeepSeekV4MemoryDialInputs::workingSetFloor(provisional);
    if (!result.floor || budget < result.floor->totalBytes()) return result;
    result.plan = DeepSeekV4MemoryDial::plan(budget, *inputs.census, *result.floor, inputs.newTokens, std::nullopt);
    return result;
}

}  // namespace

DeepSeekV4PinnedTier DeepSeekV4PinnedTier::off(std::string reason) {
    DeepSeekV4PinnedTier tier;
    tier.unplannedReason = std::move(reason);
    return tier;
}

DeepSeekV4PinnedTier DeepSeekV4PinnedTier::make(const DeepSeekV4PinnedTierInputs& inputs) {
    if (!inputs.census) return off("the artifact gives no byte census for the memory dial");
    Attempt first = attempt(inputs, inputs.budgetBytes);
    DeepSeekV4PinnedTier tier;
    tier.floor = first.floor;
    if (!first.floor) return off("the memory dial's working-set floor exceeds UInt64.max");
    if (!first.plan) {
        const WorkingSetFloor& floor = *first.floor;
        // The floor rises with the budget (the cache follows it), so the budget to name is the
        // least at which this same function pins a unit, not this budget's floor.
        const std::optional<std::uint64_t> pinsFrom = leastBudgetWhere(floor.totalBytes(), [&](std::uint64_t budget) {
            const Attempt at = attempt(inputs, budget);
            return at.plan && decisionCount(*at.plan) > 0;
        });
        tier.unplannedReason = (pinsFrom ? "the memory dial pins from " + bytesText(*pinsFrom) + "; this budget of "
                                         : "the memory dial pins at no budget; this budget of ") +
                               bytesText(inputs.budgetBytes) + " is below its working-set floor of " +
                               bytesText(floor.totalBytes()) + " (transient execution " +
                               ByteSize::format(floor.widestResidentLayerBytes) + ", read arena " +
                               ByteSize::format(floor.expertPoolBytes) + ", working reserve " +
                               ByteSize::format(floor.workingReserveBytes) + ")";
        return tier;
    }
    tier.plan = std::move(first.plan);

    // The fill's next pin stands on this budget's floor; a larger budget may raise the floor (the
    // cache grows with the budget), so the next pin is where this function really pins more.
    if (tier.plan->nextPinBudgetBytes) {
        const std::size_t count = decisionCount(*tier.plan);
        const auto pinsMore = [&](std::uint64_t budget) {
            const Attempt at = attempt(inputs, budget);
            return at.plan && decisionCount(*at.plan) > count ? at.plan : std::optional<PinPlan>();
        };
        std::uint64_t low = inputs.budgetBytes;  // pins no more
        std::uint64_t high = *tier.plan->nextPinBudgetBytes;
        std::optional<PinPlan> found = pinsMore(high);
        while (!found && high < std::numeric_limits<std::uint64_t>::max()) {
            low = high;
            high = checkedAdd(high, high - inputs.budgetBytes).value_or(std::numeric_limits<std::uint64_t>::max());
            found = pinsMore(high);
        }
        if (!found) {
            tier.plan->nextPinBudgetBytes.reset();
            tier.plan->nextPinUnit.reset();
        } else {
            while (high - low > 1) {
                const std::uint64_t middle = low + (high - low) / 2;
                if (auto at = pinsMore(middle)) {
                    high = middle;
                    found = std::move(at);
                } else {
                    low = middle;
                }
            }
            tier.plan->nextPinBudgetBytes = high;
            // The unit that budget adds: the first decision this plan does not hold.
            std::vector<PinDecision> added = found->pinnedLayers;
            if (found->pinnedGlobals) added.push_back(*found->pinnedGlobals);
            for (const PinDecision& decision : added) {
                const bool held = std::any_of(tier.plan->pinnedLayers.begin(), tier.plan->pinnedLayers.end(),
                                              [&](const PinDecision& d) { return d.unit == decision.unit; }) ||
                                  (tier.plan->pinnedGlobals && tier.plan->pinnedGlobals->unit == decision.unit);
                if (!held) {
                    tier.plan->nextPinUnit = decision.unit;
                    break;
                }
            }
        }
    }
    return tier;
}

std::string DeepSeekV4PinnedTier::line() const {
    if (!plan) return "V4 memory dial: nothing pinned: " + unplannedReason;
    return "V4 memory dial: " + std::to_string(plan->pinnedLayers.size()) + " of " +
           std::to_string(plan->layerCount.value_or(0)) + " layers" + (pinsOutputHead(*plan) ? " + output head" : "") +
           " pinned, " + ByteSize::format(plan->pinnedBytes) + " resident, " +
           ByteSize::format(plan->projectedBytesPerTokenSaved) + " saved per later pass";
}

std::optional<std::uint64_t> DeepSeekV4PinnedTier::projectedDenseBytesPerPass(
    const DeepSeekV4MemoryDial::Census* census) const {
    if (!census) return std::nullopt;
    const SaturatingSum total = saturatingSum(
        std::initializer_list<std::uint64_t>{census->layerReadBytesTotal(), census->globalsReadBytesPerToken()});
    if (total.didOverflow) return std::nullopt;
    std::uint64_t saved = 0;
    if (plan) {
        for (const PinDecision& decision : plan->pinnedLayers) saved += decision.bytesSavedPerToken;
        if (plan->pinnedGlobals) saved += plan->pinnedGlobals->bytesSavedPerToken;
    }
    return total.value - std::min(saved, total.value);
}

std::vector<std::string> DeepSeekV4PinnedTierOutcome::departures(
    const DeepSeekV4PinnedTier& tier, std::optional<std::uint64_t> projectedDenseBytesPerPass) const {
    std::vector<std::string> found;
    if (tier.plan && tier.plan->pinnedBytes > 0) {
        const std::set<std::int64_t> planned = pinnedLayerSet(*tier.plan);
        if (!metrics) {
            found.push_back("no pinned tier was installed");
        } else {
            const std::set<std::int64_t> held(metrics->pinnedLayers.begin(), metrics->pinnedLayers.end());
            for (const std::int64_t layer : planned) {
                if (!held.contains(layer)) found.push_back("layer " + std::to_string(layer) + " was not held");
            }
            for (const std::int64_t layer : held) {
                if (!planned.contains(layer)) found.push_back("layer " + std::to_string(layer) + " was held unplanned");
            }
            if (pinsOutputHead(*tier.plan) && !metrics->pinsOutputHead) found.push_back("the output head was not held");
            if (metrics->refusedFillCount > 0) {
                found.push_back("the tier refused " + std::to_string(metrics->refusedFillCount) + " fills");
            }
        }
    }
    if (laterPasses > 0 && projectedDenseBytesPerPass) {
        const double perPass = static_cast<double>(denseBytesRead) / static_cast<double>(laterPasses);
        const auto projected = static_cast<double>(*projectedDenseBytesPerPass);
        if (std::abs(perPass - projected) > tolerance * projected) {
            found.push_back("the dense read of " + ByteSize::format(static_cast<std::uint64_t>(perPass)) +
                            " per later pass is off the planned " + ByteSize::format(*projectedDenseBytesPerPass));
        }
    }
    return found;
}

std::string DeepSeekV4PinnedTierOutcome::line(const DeepSeekV4PinnedTier& tier,
                                              std::optional<std::uint64_t> projectedDenseBytesPerPass) const {
    const std::vector<std::string> off = departures(tier, projectedDenseBytesPerPass);
    std::string text = off.empty() ? "V4 memory dial held: " : "V4 memory dial not applied as planned: ";
    for (std::size_t i = 0; i < off.size(); ++i) text += (i ? "; " : "") + off[i];
    if (!off.empty()) text += "; ";
    if (metrics && (metrics->pinnedLayerCount > 0 || metrics->pinsOutputHead)) {
        text += std::to_string(metrics->pinnedLayerCount) + " layers" +
                (metrics->pinsOutputHead ? " + output head" : "") + " resident, " +
                ByteSize::format(metrics->residentBytes) + "; ";
    } else {
        text += "nothing resident; ";
    }
    const auto perPass = [this](std::uint64_t bytes) {
        return ByteSize::format(laterPasses > 0 ? bytes / static_cast<std::uint64_t>(laterPasses) : 0);
    };
    text +=
        "over " + std::to_string(laterPasses) + " later passes, dense read " + perPass(denseBytesRead) + " per pass";
    if (projectedDenseBytesPerPass) text += " against " + ByteSize::format(*projectedDenseBytesPerPass) + " planned";
    text += ", routed experts " + perPass(expertBytesRead) + " per pass (not planned by the V4 dial)";
    if (kernelBytesRead) text += "; the process's kernel read count " + perPass(*kernelBytesRead) + " per pass";
    return text;
}

}  // namespace corvane
