// The words of the budget dial: what each preset buys, what is held resident, how the first token
// fills the pinned layers, what the next budget step pins, and why a read-ahead depth or full
// expert residency is out of reach.
#include <string>

#include "conversations/plans/BudgetPlan.hpp"
#include "conversations/plans/PlanKind.hpp"
#include "display-text/CVFormat.hpp"

namespace corvane {

namespace {

// Tests the unit's alternatives one by one, and whatever matches none is called the output head. A
// new kind of pin unit needs its own branch before the last return, or it would be shown under
// that name.
std::string budgetPlanPinUnitName(const PinUnit& unit) {
    if (const auto* layer = unit.as<PinUnit::DeterministicLayer>()) return "layer " + std::to_string(layer->index);
    if (const auto* hotSet = unit.as<PinUnit::ExpertHotSet>()) {
        return "an expert hot set of " + std::to_string(hotSet->expertsPerLayer) + "/layer";
    }
    if (const auto* experts = unit.as<PinUnit::RoutedExperts>()) {
        return "every routed expert of layer " + std::to_string(experts->layer) + ", projection " +
               std::to_string(experts->projection + 1) + " of 3";
    }
    if (unit.as<PinUnit::GlobalsBundle>()) return "the globals bundle";
    return "the output head";
}

}  // namespace

std::string ReadAheadRefusal::message() const {
    return "Saved read-ahead depth " + std::to_string(requestedDepth) +
           " is unavailable. Corvane currently supports Auto (one layer) or Off. Choose Auto or Off before running.";
}

std::string BudgetPlan::projectionSummary() const {
    const std::int64_t layers = pinnedLayerCount();
    const std::int64_t experts = pinnedExpertCount();
    const bool head = pinsOutputHead();
    // "None" needs all three to be absent. A pinned head without layers still gives a line such as
    // "0 of 10 + output head"; with 3 layers, the head and 4 of 30 projections it reads "3 of 10 +
    // output head + experts 4/30".
    if (layers == 0 && !head && experts == 0) return "None";
    std::string text = std::to_string(layers) + " of " + std::to_string(layerCount());
    if (head) text += " + output head";
    if (experts > 0) text += " + experts " + std::to_string(experts) + "/" + std::to_string(projectionCount());
    return text;
}

std::string BudgetPlan::rungDescriptions(Preset preset) const {
    return planKindOf(strategy).rungDescription(*this, preset);
}

std::optional<std::string> BudgetPlan::firstTokenFillText() const {
    if (pinnedLayerCount() < 1) return std::nullopt;
    const std::string fill = CVFormat::bytes(pinPlan ? pinPlan->projectedFirstPassPinnedLayerFillBytes.value_or(0) : 0);
    // The first token pays for the fill and only later tokens gain from it, so a limit below 2 has
    // no reuse to report.
    if (maximumNewTokens < 2) return "The first token fills " + fill + "; a one-token response cannot reuse it.";
    const std::string reused =
        CVFormat::bytes(pinPlan ? pinPlan->projectedPinnedLayerBytesServedAtTokenLimit.value_or(0) : 0);
    // Reuse begins with token 2, so a limit of 8 is shown as tokens 2–8.
    return "The first token fills " + fill + ". Up to " + reused + " can be reused across tokens 2–" +
           std::to_string(maximumNewTokens) + ".";
}

// Looks up the kind from the model and profile, as the constructor does. The bounded streaming
// kind does not define nextPinText itself and so gets the text below.
std::optional<std::string> BudgetPlan::pinUnitText() const { return planKindFor(model, profile).nextPinText(*this); }

std::optional<std::string> PlanKind::nextPinText(const BudgetPlan& plan) const {
    const auto& pinPlan = plan.pinPlan;
    // The strict comparison does two jobs: it drops a step the budget has already reached, and it
    // keeps the unsigned subtraction below from wrapping. A budget of 40 with the next pin at 55
    // gives a step of 15; a next pin at 40 gives no text.
    if (!pinPlan || !pinPlan->nextPinBudgetBytes || *pinPlan->nextPinBudgetBytes <= plan.budgetBytes ||
        !pinPlan->nextPinUnit) {
        return std::nullopt;
    }
    return "+" + CVFormat::bytes(*pinPlan->nextPinBudgetBytes - plan.budgetBytes) + " pins " +
           budgetPlanPinUnitName(*pinPlan->nextPinUnit) + ".";
}

std::string BudgetPlan::gpuResidencyText(const FullExpertResidency& shortfall) const {
    if (const auto* above = std::get_if<FullExpertResidency::AboveResidencyCeiling>(&shortfall.value)) {
        return "Every routed expert would fit in this share, but this device's GPU keeps at most " +
               CVFormat::bytes(above->ceilingBytes) + " resident.";
    }
    // Any shortfall other than the residency ceiling gets this wording. It suits the results of
    // fullExpertResidencyShortfall, which returns only that case or experts that were not all
    // offered; another value passed in would be described wrongly.
    return "Every routed expert would fit in this share, but some of their arrays are larger than the largest buffer "
           "this device's GPU allocates.";
}

}  // namespace corvane
