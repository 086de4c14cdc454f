/*
 * Words the planners' refusals. Constructing a MemoryDialError renders its case to text once
 * through describe(), hands that text to std::runtime_error for what(), and keeps the case so that
 * handlers can branch on it. Unsigned byte counts are printed with grouped digits through G,
 * signed values without grouping through plain.
 */
#include "runs/memory/MemoryDialError.hpp"

#include <string_view>
#include <utility>

#include "platform/types/Overloaded.hpp"

namespace corvane {

std::string groupedDecimalText(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string text;
    text.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Digits still to be written, this one included; a comma goes in front when that is a
        // multiple of three. For 1234567 that happens at i = 1 (six left) and i = 4 (three left).
        // The i > 0 test stops 123456 from starting with a comma.
        const std::size_t fromRight = digits.size() - i;
        if (i > 0 && fromRight % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

namespace {

std::string G(std::uint64_t value) { return groupedDecimalText(value); }
// Takes a signed value, so a negative figure keeps its minus sign.
std::string plain(std::int64_t value) { return std::to_string(value); }

}  // namespace

std::string MemoryDialError::describe(const Case& errorCase) {
    using E = MemoryDialError;
    // The visitor has one lambda for each alternative of Case and no catch-all, so a new
    // alternative does not compile until it gets its sentence here.
    return std::visit(
        Overloaded{
            [](const E::BudgetBelowWorkingFloor& e) {
                // The figures are printed as the thrower filled them in. Nothing here derives the
                // shortfall or checks that layer, pool and reserve add up to the floor.
                return "declared budget " + G(e.budgetBytes) + " B is below the working floor " +
                       G(e.workingFloorBytes) + " B by " + G(e.shortfallBytes) +
                       " B \u2014 refused rather than clamped. The floor is the widest widened layer " +
                       G(e.widestResidentLayerBytes) + " B + expert pool " + G(e.expertPoolBytes) +
                       " B + working reserve " + G(e.workingReserveBytes) +
                       " B, and it is what the run costs with nothing pinned";
            },
            [](const E::CensusDisagreesWithMeasuredTotal& e) {
                // With a census of 1,500 B and a measured 1,200 B, differenceBytes is -300 and the
                // text reads "a difference of -300 B".
                return "the census accounts for " + G(e.censusBytes) + " B per token but the run measured " +
                       G(e.measuredBytes) + " B \u2014 a difference of " + plain(e.differenceBytes) +
                       " B. A census that claims more bytes than the run read describes a different artifact";
            },
            [](const E::LayerTableRagged& e) {
                return "the layer table is ragged: " + plain(e.storedCount) + " stored sizes against " +
                       plain(e.residentCount) + " resident sizes. Both forms of every layer are required";
            },
            [](const E::ExpertHotSetWithoutMeasuredTrace& e) {
                return "an expert hot set of " + plain(e.expertsPerLayer) +
                       "/layer was requested without a measured hit rate and a named trace behind it. M8 measured "
                       "LRU as worse than no cache, so a hot set is admissible only on evidence";
            },
            [](const E::ResidentSmallerThanStored& e) {
                return "layer " + plain(e.layer) + " is " + G(e.stored) + " B stored but only " + G(e.resident) +
                       " B resident \u2014 widening never shrinks a tensor, so the census is wrong";
            },
            [](const E::GlobalUnitResidentSmallerThanRead& e) {
                return e.unit + " reads " + G(e.read) + " B a token but claims only " + G(e.resident) +
                       " B resident \u2014 no loader compresses a table by holding it, so the census is wrong";
            },
            [](const E::InvalidExpertGeometry& e) {
                return "invalid expert geometry: " + plain(e.expertsPerLayer) + " experts/layer, " +
                       plain(e.routedExpertsPerToken) + " routed/token, " + plain(e.moeLayerCount) +
                       " MoE layers. Counts must be nonnegative and routed experts cannot exceed the experts "
                       "available in one layer";
            },
            [](const E::InvalidMaximumNewTokens& e) {
                return "maximum new tokens is " + plain(e.requested) + "; a memory plan requires at least one";
            },
            [](const E::ByteCountUnrepresentable& e) {
                // The context opens the sentence, so it has to be a noun phrase: "the layer total"
                // gives "the layer total exceeds UInt64.max".
                return e.context +
                       " exceeds UInt64.max \u2014 refused because a wrapped byte count would describe a smaller, "
                       "fictitious plan";
            },
            [](const E::RoutedExpertPartRefused& e) { return "routed-expert rung refused: " + e.reason; },
            [](const E::LayerTableEmpty&) {
                // Wrapped in std::string because std::visit needs the same return type from every
                // lambda, and a bare literal would return a const char*.
                return std::string("the layer table is empty: there is nothing to pin and no floor to state");
            },
        },
        errorCase);
}

// The base class is initialised before case_, so describe() reads errorCase while it is still
// whole and the move happens afterwards.
MemoryDialError::MemoryDialError(Case errorCase)
    : std::runtime_error(describe(errorCase)), case_(std::move(errorCase)) {}

void throwUnrepresentable(std::string context) {
    throw MemoryDialError(MemoryDialError::ByteCountUnrepresentable{std::move(context)});
}

}  // namespace corvane
