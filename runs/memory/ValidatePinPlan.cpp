// The pin-plan check: every identity of a plan re-derived, the first inconsistency named.
#include <cmath>
#include <set>
#include <utility>

#include "runs/memory/ByteArithmetic.hpp"
#include "runs/memory/PinPlan.hpp"

namespace corvane {

namespace {

// A SHA-256 digest is 32 bytes, hence 64 hex digits. Uppercase digits are refused, which leaves
// one spelling per digest and lets digests be compared as text.
bool isLowercaseHexDigest(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Sums that answer absent at the first overflow.
struct CheckedSum {
    // Starts at zero, or at the amount given in braces. Once absent it stays absent, so a chain of
    // adds needs only one test at its end.
    std::optional<std::uint64_t> value = 0;
    CheckedSum& add(std::uint64_t amount) {
        if (value) value = bytes::checkedAdd(*value, amount);
        return *this;
    }
};

// Infinity would pass the >= 0 test alone, so finiteness is tested as well. Zero is accepted.
bool isUsableSeconds(double seconds) { return std::isfinite(seconds) && seconds >= 0.0; }

}  // namespace

// The order of the rules matters: early ones prove that optionals are present and counts are in
// range, and later ones dereference and cast on that basis. Moving a rule up can therefore break
// it, and it also changes which sentence a plan with several faults gets.
std::optional<std::string> validatePinPlan(const PinPlan& plan) {
    if (!plan.layerTableSHA256 || !isLowercaseHexDigest(*plan.layerTableSHA256)) {
        return "the plan has no valid deterministic layer-census SHA-256";
    }
    // This count becomes the exclusive upper bound for the layer indices checked below, and the
    // total that pinned and streamed layers must reach.
    if (!plan.layerCount || *plan.layerCount < 1) return "the plan has no positive deterministic layer count";
    const std::int64_t layerCount = *plan.layerCount;
    if (!plan.readAheadDepth || (*plan.readAheadDepth != 0 && *plan.readAheadDepth != 1)) {
        return "the plan does not name a supported read-ahead depth";
    }
    if (!plan.requestedMaximumNewTokens || *plan.requestedMaximumNewTokens < 1) {
        return "the plan has no positive response-token limit";
    }
    if (!plan.projectedFirstPassPinnedLayerFillBytes || !plan.projectedPinnedLayerBytesServedAtTokenLimit) {
        return "the plan does not account for first-pass pin fill and later-token reuse";
    }
    // Uses the checked total, because a saturated one could pass for a real sum. The same value
    // feeds the peak check further down.
    const auto floorTotal = plan.floor.checkedTotalBytes();
    if (!floorTotal) return "the plan's working-set floor exceeds UInt64.max";
    const auto residency =
        CheckedSum{*floorTotal}.add(plan.pinnedBytes).add(plan.expertHotSetBytes).add(plan.unusedBudgetBytes).value;
    if (!residency || *residency != plan.budgetBytes) return "the plan's residency buckets do not sum to its budget";
    const auto buckets =
        CheckedSum{plan.pinnedBytesPerToken}.add(plan.stagedBytesPerToken).add(plan.inlineBytesPerToken).value;
    const auto projected = CheckedSum{plan.projectedBytesPerTokenRead}.add(plan.projectedBytesPerTokenSaved).value;
    if (!buckets || !projected || *buckets != *projected ||
        plan.pinnedBytesPerToken != plan.projectedBytesPerTokenSaved) {
        return "the plan's per-token byte buckets do not balance";
    }
    if (plan.projectedStagedLayerCount < 0 || plan.projectedInlineLayerCount < 0 ||
        plan.projectedRefusedPairCount < 0) {
        return "the plan contains a negative layer count";
    }
    // The negative counts are already refused, so the cast to unsigned keeps the value.
    if (plan.projectedRefusedPairCount > plan.projectedInlineLayerCount ||
        static_cast<std::uint64_t>(plan.projectedRefusedPairCount) != plan.refusedPairs.size()) {
        return "the plan's refused read-ahead count disagrees with its decisions";
    }

    // One set serves all tiers, so a layer and the globals cannot share a rank. Gaps between ranks
    // are allowed.
    std::set<std::int64_t> ranks;
    // Records the rank as it tests it, so it must be called once per decision; a second call for
    // the same decision would report a duplicate.
    const auto rankIsFresh = [&](const PinDecision& decision) {
        return decision.rank >= 0 && ranks.insert(decision.rank).second;
    };
    const char* const rankFailure = "the memory plan contains an invalid or duplicate pin rank";

    std::set<std::int64_t> pinnedIndices;
    for (const auto& decision : plan.pinnedLayers) {
        const auto* layer = decision.unit.as<PinUnit::DeterministicLayer>();
        if (!layer || layer->index < 0 || layer->index >= layerCount) {
            return "the pinned-layer tier contains an invalid layer unit";
        }
        // Besides naming the repeated layer, uniqueness lets the coverage rule below count list
        // entries as distinct layers.
        if (!pinnedIndices.insert(layer->index).second) {
            return "the memory plan pins layer " + std::to_string(layer->index) + " more than once";
        }
        if (!rankIsFresh(decision)) return rankFailure;
        if (decision.budgetRemainingAfterBytes > plan.budgetBytes) {
            return "a pin decision claims more remaining bytes than the plan budget";
        }
    }

    if (plan.pinnedGlobals) {
        if (!plan.pinnedGlobals->unit.as<PinUnit::GlobalsBundle>() &&
            !plan.pinnedGlobals->unit.as<PinUnit::OutputHead>()) {
            return "the globals tier contains a non-globals unit";
        }
        if (!rankIsFresh(*plan.pinnedGlobals)) return rankFailure;
    }

    // An empty list counts as no resident experts, the same as an absent one.
    const bool hasResidentExperts = plan.residentExperts && !plan.residentExperts->empty();
    if (plan.expertHotSet) {
        // Both forms account for their bytes in expertHotSetBytes, so only one of them can be in
        // use at a time.
        if (hasResidentExperts) return "the plan holds both a measured hot set and whole expert projections";
        const auto* hotSet = plan.expertHotSet->unit.as<PinUnit::ExpertHotSet>();
        if (!hotSet || hotSet->expertsPerLayer < 1) return "the expert tier contains an invalid expert-hot-set unit";
        if (!rankIsFresh(*plan.expertHotSet)) return rankFailure;
        if (plan.expertHotSet->residentBytes != plan.expertHotSetBytes) {
            return "the expert hot-set decision disagrees with its resident byte total";
        }
    } else if (!hasResidentExperts && plan.expertHotSetBytes != 0) {
        return "the plan reserves expert hot-set bytes without an expert decision";
    }
    if (hasResidentExperts) {
        // Keyed by layer and projection together: (3,0) and (3,1) may both be held, while a second
        // (3,0) is refused.
        std::set<std::pair<std::int64_t, std::int64_t>> held;
        CheckedSum resident;
        for (const auto& decision : *plan.residentExperts) {
            const auto* experts = decision.unit.as<PinUnit::RoutedExperts>();
            if (!experts || experts->layer < 0 || experts->layer >= layerCount || experts->projection < 0) {
                return "the resident expert tier contains an invalid routed-expert unit";
            }
            if (!held.insert({experts->layer, experts->projection}).second) {
                return "the memory plan holds layer " + std::to_string(experts->layer) +
                       "'s routed experts more than once";
            }
            if (!rankIsFresh(decision)) return rankFailure;
            resident.add(decision.residentBytes);
        }
        if (!resident.value || *resident.value != plan.expertHotSetBytes) {
            return "the resident expert decisions disagree with their resident byte total";
        }
    }

    // Neither count is negative here, so this sum can overflow only upward.
    std::int64_t streamed = 0;
    if (__builtin_add_overflow(plan.projectedStagedLayerCount, plan.projectedInlineLayerCount, &streamed)) {
        return "the plan's streamed layer count exceeds Int.max";
    }
    // Each layer is pinned, staged or inline: 8 pinned, 20 staged and 4 inline cover a table of
    // 32.
    std::int64_t covered = 0;
    if (__builtin_add_overflow(streamed, static_cast<std::int64_t>(plan.pinnedLayers.size()), &covered) ||
        covered != layerCount) {
        return "the plan's pinned, staged, and inline layers do not cover its layer table";
    }

    // Layer residency is kept apart from the globals because the first-pass fill counts the pinned
    // layers alone, while pinnedBytes counts both.
    CheckedSum layerResidency;
    for (const auto& decision : plan.pinnedLayers) layerResidency.add(decision.residentBytes);
    CheckedSum pinnedResidency = layerResidency;
    if (plan.pinnedGlobals) pinnedResidency.add(plan.pinnedGlobals->residentBytes);
    if (!pinnedResidency.value || *pinnedResidency.value != plan.pinnedBytes) {
        return "the pin decisions disagree with the plan's resident byte total";
    }
    // Dereferencing layerResidency is sound at this point: pinnedResidency began as its copy and
    // would be absent too if the layers had overflowed.
    if (*plan.projectedFirstPassPinnedLayerFillBytes != *layerResidency.value) {
        return "the first-pass pin fill does not equal the pinned-layer residency";
    }
    // The first pass fills the pins and the remaining tokens reuse them: a fill of 100 bytes with
    // a limit of 5 tokens gives 400 served. The limit is at least 1, so the subtraction cannot go
    // negative, and a limit of 1 gives zero.
    const auto served = bytes::checkedMul(*plan.projectedFirstPassPinnedLayerFillBytes,
                                          static_cast<std::uint64_t>(*plan.requestedMaximumNewTokens - 1));
    if (!served || *served != *plan.projectedPinnedLayerBytesServedAtTokenLimit) {
        return "the pinned-layer reuse bound disagrees with the response-token limit";
    }

    // Unlike the residency sum above, this one takes in the expert tiers as well. At most one of
    // the two expert forms contributes, by the earlier rule.
    CheckedSum saved;
    for (const auto& decision : plan.pinnedLayers) saved.add(decision.bytesSavedPerToken);
    if (plan.pinnedGlobals) saved.add(plan.pinnedGlobals->bytesSavedPerToken);
    if (plan.expertHotSet) saved.add(plan.expertHotSet->bytesSavedPerToken);
    if (plan.residentExperts) {
        for (const auto& decision : *plan.residentExperts) saved.add(decision.bytesSavedPerToken);
    }
    if (!saved.value || *saved.value != plan.pinnedBytesPerToken) {
        return "the pin decisions disagree with the projected bytes saved per token";
    }

    // Takes only the expert pool and working reserve from the floor, where the peak below takes
    // the whole floor total.
    const auto reserve = CheckedSum{plan.floor.expertPoolBytes}
                             .add(plan.floor.workingReserveBytes)
                             .add(plan.pinnedBytes)
                             .add(plan.expertHotSetBytes)
                             .value;
    if (!reserve || *reserve != plan.readAheadReserveBytes) {
        return "the read-ahead reserve does not equal pool + working + pinned residency";
    }
    // Together with the residency rule this makes the peak equal to budget minus unused: floor 40,
    // pinned 30, experts 10 and unused 20 give a peak of 80 under 100.
    const auto peak = CheckedSum{*floorTotal}.add(plan.pinnedBytes).add(plan.expertHotSetBytes).value;
    if (!peak || *peak != plan.projectedPeakBytes) {
        return "the projected peak does not equal floor + pinned residency";
    }

    // Runs after the reserve has been proved, since each pair is compared with it. A refused pair
    // must really fail to fit, and one whose sum overflows counts as not fitting. The staged layer
    // has to come after the resident one, though not directly after it.
    for (const auto& pair : plan.refusedPairs) {
        const bool describesPlan = pair.budgetBytes == plan.budgetBytes &&
                                   pair.reserveBytes == plan.readAheadReserveBytes && pair.residentLayer >= 0 &&
                                   pair.residentLayer < pair.stagedLayer && pair.stagedLayer < layerCount;
        if (!describesPlan || pair.fits()) return "a refused read-ahead decision does not describe this plan";
    }
    // At depth 0 nothing is read ahead, so the layers that are not pinned must all be counted as
    // inline.
    if (*plan.readAheadDepth == 0 && (plan.projectedStagedLayerCount != 0 || !plan.refusedPairs.empty())) {
        return "a serial plan contains read-ahead decisions";
    }

    if (plan.nextPinBudgetBytes.has_value() != plan.nextPinUnit.has_value()) {
        return "the next pin budget and unit are not both present or both absent";
    }
    // Strictly above: with a budget of 100, a next pin budget of 100 is refused and 101 passes.
    if (plan.nextPinBudgetBytes && *plan.nextPinBudgetBytes <= plan.budgetBytes) {
        return "the next pin budget is not above the current budget";
    }

    // The label and the two times come as a set, so the count must be 0 or 3. Testing for 3 first
    // is what allows the dereferences in the last rule.
    const int calibratedFields = int(plan.projectedTokenSeconds.has_value()) + int(plan.calibrationLabel.has_value()) +
                                 int(plan.baselineTokenSeconds.has_value());
    if (calibratedFields != 0 && calibratedFields != 3) return "the calibrated time fields are only partially present";
    if (calibratedFields == 3 && (!isUsableSeconds(*plan.projectedTokenSeconds) ||
                                  !isUsableSeconds(*plan.baselineTokenSeconds) || plan.calibrationLabel->empty())) {
        return "the plan contains an invalid calibrated time projection";
    }
    return std::nullopt;
}

}  // namespace corvane
