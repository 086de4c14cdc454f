// The one error type of the run contract: every refusal of a request and every failure of a
// started run, carrying its facts and worded as one fixed English sentence shown verbatim.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

#include "catalog/ArtifactLayout.hpp"
#include "catalog/ModelID.hpp"

namespace corvane {

// Pairs a message with the facts it was worded from. Code that throws fills a case struct in
// braces and passes it to the explicit constructor; code that catches can branch on errorCase() or
// show what(). The braces are positional, so reordering fields of one type would still compile and
// silently swap values. Comparing errors relies on every case struct having its own equality, so a
// new case needs one as well.
class RunError : public std::runtime_error {
public:
    struct BudgetBelowMinimum {
        std::uint64_t declared = 0;
        std::uint64_t minimum = 0;
        ModelID model;
        bool operator==(const BudgetBelowMinimum&) const = default;
    };
    struct KnobNotSupported {
        std::string name;
        ModelID byModel;
        bool operator==(const KnobNotSupported&) const = default;
    };
    // `value` and `allowed` are finished text, such as "0" and ">= 1", so one case serves knobs of
    // different types.
    struct KnobOutOfRange {
        std::string name;
        std::string value;
        std::string allowed;
        bool operator==(const KnobOutOfRange&) const = default;
    };
    // `reason` follows "this prompt cannot be used: " in the sentence, so it is worded as a
    // clause, such as "the prompt has no tokens".
    struct PromptNotSupported {
        std::string reason;
        bool operator==(const PromptNotSupported&) const = default;
    };
    // Covers only the upper limit; validateRunRequest reports a request below 1 as KnobOutOfRange.
    struct TooManyTokens {
        std::int64_t requested = 0;
        std::int64_t maximum = 0;
        ModelID model;
        bool operator==(const TooManyTokens&) const = default;
    };
    struct ArtifactNotReady {
        std::string reason;
        bool operator==(const ArtifactNotReady&) const = default;
    };
    struct ArtifactLayoutMismatch {
        ArtifactLayout expected = ArtifactLayout::unrecognized;
        std::string atPath;
        bool operator==(const ArtifactLayoutMismatch&) const = default;
    };
    struct ScopeRefused {
        std::string path;
        bool operator==(const ScopeRefused&) const = default;
    };
    struct BudgetExceeded {
        std::uint64_t peakBytes = 0;
        std::uint64_t declaredBytes = 0;
        bool operator==(const BudgetExceeded&) const = default;
    };
    // Raised when the two budgets differ at all, in either direction, before the plan's contents
    // are checked.
    struct PinPlanBudgetMismatch {
        std::uint64_t planBytes = 0;
        std::uint64_t declaredBytes = 0;
        bool operator==(const PinPlanBudgetMismatch&) const = default;
    };
    struct PinPlanInvalid {
        std::string reason;
        bool operator==(const PinPlanInvalid&) const = default;
    };
    struct PinPlanUnitUnsupported {
        std::string unit;
        bool operator==(const PinPlanUnitUnsupported&) const = default;
    };
    struct RunnerUnavailable {
        ModelID model;
        std::string reason;
        bool operator==(const RunnerUnavailable&) const = default;
    };
    // `text` becomes the whole message, with nothing added around it.
    struct Underlying {
        std::string text;
        bool operator==(const Underlying&) const = default;
    };
    // Has no fields, so any two of these compare equal.
    struct PinPlanAccountingMismatch {
        bool operator==(const PinPlanAccountingMismatch&) const = default;
    };
    // Travels as an ordinary RunError, so a catcher must look at the case to tell a cancelled run
    // from a failed one.
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };

    using Case = std::variant<BudgetBelowMinimum, KnobNotSupported, KnobOutOfRange, PromptNotSupported, TooManyTokens,
                              ArtifactNotReady, ArtifactLayoutMismatch, ScopeRefused, BudgetExceeded,
                              PinPlanBudgetMismatch, PinPlanInvalid, PinPlanUnitUnsupported, RunnerUnavailable,
                              Underlying, PinPlanAccountingMismatch, Cancelled>;

    explicit RunError(Case errorCase);

    // The reference is valid only as long as this error object lives.
    const Case& errorCase() const noexcept { return case_; }
    // The sentence, as what() gives it.
    std::string description() const { return what(); }
    static std::string describe(const Case& errorCase);

    // The message is derived from the case, so comparing the cases is enough.
    bool operator==(const RunError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

}  // namespace corvane
