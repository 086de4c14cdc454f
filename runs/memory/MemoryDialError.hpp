// The memory dial's refusals: every census, floor, budget or byte count the planners will not
// plan with is one case, worded as a complete sentence with grouped byte counts.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

namespace corvane {

// Decimal digits with "," between groups of three counted from the right ("1,234,567").
std::string groupedDecimalText(std::uint64_t value);

// One exception type for all refusals: the alternative held in Case says which one, and its fields
// carry the figures. A new refusal needs a struct with operator==, an entry in Case and a lambda
// in describe(). Without the operator, comparing two errors would not compile.
class MemoryDialError : public std::runtime_error {
public:
    // The shortfall is floor minus budget: a budget of 700 against a floor of 1,000 gives 300. The
    // last three fields are the parts the floor is made of.
    struct BudgetBelowWorkingFloor {
        std::uint64_t budgetBytes = 0;
        std::uint64_t workingFloorBytes = 0;
        std::uint64_t shortfallBytes = 0;
        std::uint64_t widestResidentLayerBytes = 0;
        std::uint64_t expertPoolBytes = 0;
        std::uint64_t workingReserveBytes = 0;
        bool operator==(const BudgetBelowWorkingFloor&) const = default;
    };
    struct CensusDisagreesWithMeasuredTotal {
        std::uint64_t censusBytes = 0;
        std::uint64_t measuredBytes = 0;
        std::int64_t differenceBytes = 0;  // measured minus census
        bool operator==(const CensusDisagreesWithMeasuredTotal&) const = default;
    };
    // Each layer needs both a stored and a resident size, so the two counts have to match.
    struct LayerTableRagged {
        std::int64_t storedCount = 0;
        std::int64_t residentCount = 0;
        bool operator==(const LayerTableRagged&) const = default;
    };
    struct ExpertHotSetWithoutMeasuredTrace {
        std::int64_t expertsPerLayer = 0;
        bool operator==(const ExpertHotSetWithoutMeasuredTrace&) const = default;
    };
    struct ResidentSmallerThanStored {
        std::int64_t layer = 0;
        std::uint64_t stored = 0;
        std::uint64_t resident = 0;
        bool operator==(const ResidentSmallerThanStored&) const = default;
    };
    // The unit opens the sentence in describe(), so it reads best as a noun phrase.
    struct GlobalUnitResidentSmallerThanRead {
        std::string unit;
        std::uint64_t read = 0;
        std::uint64_t resident = 0;
        bool operator==(const GlobalUnitResidentSmallerThanRead&) const = default;
    };
    // Covers a negative count as well as more routed experts than a layer has, such as 9 routed
    // out of 8.
    struct InvalidExpertGeometry {
        std::int64_t expertsPerLayer = 0;
        std::int64_t routedExpertsPerToken = 0;
        std::int64_t moeLayerCount = 0;
        bool operator==(const InvalidExpertGeometry&) const = default;
    };
    struct InvalidMaximumNewTokens {
        std::int64_t requested = 0;
        bool operator==(const InvalidMaximumNewTokens&) const = default;
    };
    struct ByteCountUnrepresentable {
        std::string context;
        bool operator==(const ByteCountUnrepresentable&) const = default;
    };
    // The reason is appended after "routed-expert rung refused: ", so it should continue that
    // sentence.
    struct RoutedExpertPartRefused {
        std::string reason;
        bool operator==(const RoutedExpertPartRefused&) const = default;
    };
    // Has no figures to carry, so any two of these compare equal.
    struct LayerTableEmpty {
        bool operator==(const LayerTableEmpty&) const = default;
    };

    using Case = std::variant<BudgetBelowWorkingFloor, CensusDisagreesWithMeasuredTotal, LayerTableRagged,
                              ExpertHotSetWithoutMeasuredTrace, ResidentSmallerThanStored,
                              GlobalUnitResidentSmallerThanRead, InvalidExpertGeometry, InvalidMaximumNewTokens,
                              ByteCountUnrepresentable, RoutedExpertPartRefused, LayerTableEmpty>;

    // A single case struct can be passed directly, since it converts to Case;
    // throwUnrepresentable() does this.
    explicit MemoryDialError(Case errorCase);

    // The reference points into the exception object, so copy the case if it must outlive the
    // handler.
    const Case& errorCase() const noexcept { return case_; }
    // Compares the kind of refusal and its fields, not the wording.
    bool operator==(const MemoryDialError& other) const { return case_ == other.case_; }

    // The sentence of a case, as what() gives it.
    static std::string describe(const Case& errorCase);

private:
    Case case_;
};

// Shorthand for the overflow refusal that names the quantity.
[[noreturn]] void throwUnrepresentable(std::string context);

}  // namespace corvane
