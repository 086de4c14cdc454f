/*
 * Words each error case as a sentence and builds the exception around it. The constructor has
 * describe() write the sentence, gives that to std::runtime_error to keep for what(), and stores
 * the case beside it. Because describe() is static and needs only a case, the wording can also be
 * had without creating an error.
 */
#include "runs/contract/RunError.hpp"

#include <utility>

#include "platform/types/Overloaded.hpp"

namespace corvane {

std::string RunError::describe(const Case& errorCase) {
    using std::to_string;
    // There is no catch-all lambda, so an alternative added to Case does not compile until it gets
    // its own sentence here.
    return std::visit(
        Overloaded{
            [](const BudgetBelowMinimum& e) {
                return e.model.rawValue + " asked for " + to_string(e.declared) +
                       " bytes; this runtime requires at least " + to_string(e.minimum);
            },
            [](const KnobNotSupported& e) { return e.byModel.rawValue + "'s runner cannot honour '" + e.name + "'"; },
            [](const KnobOutOfRange& e) { return e.name + " is " + e.value + "; allowed: " + e.allowed; },
            [](const PromptNotSupported& e) { return "this prompt cannot be used: " + e.reason; },
            [](const TooManyTokens& e) {
                return e.model.rawValue + "'s runner produces at most " + to_string(e.maximum) + " tokens; " +
                       to_string(e.requested) + " were asked for";
            },
            [](const ArtifactNotReady& e) { return "the artifact is not ready: " + e.reason; },
            [](const ArtifactLayoutMismatch& e) {
                return "'" + e.atPath + "' is not a " + std::string(rawValue(e.expected)) + " artifact";
            },
            [](const ScopeRefused& e) { return "access to '" + e.path + "' was refused"; },
            [](const BudgetExceeded& e) {
                // Byte counts are printed as plain digits without scaling, so 5368709120 appears
                // in full.
                return "peak footprint " + to_string(e.peakBytes) + " exceeded the declared budget " +
                       to_string(e.declaredBytes);
            },
            [](const PinPlanBudgetMismatch& e) {
                return "the memory plan is for " + to_string(e.planBytes) + " bytes, but this run declares " +
                       to_string(e.declaredBytes);
            },
            [](const PinPlanInvalid& e) { return "the memory plan is invalid: " + e.reason; },
            [](const PinPlanUnitUnsupported& e) {
                return "this runner cannot honour the memory plan's " + e.unit + " tier";
            },
            [](const RunnerUnavailable& e) { return "no runner for " + e.model.rawValue + ": " + e.reason; },
            [](const Underlying& e) { return e.text; },
            [](const PinPlanAccountingMismatch&) {
                // std::visit needs the same return type from every lambda, so the literal has to
                // become a std::string.
                return std::string("the memory plan does not balance its residency and per-token byte accounts");
            },
            [](const Cancelled&) { return std::string("cancelled"); },
        },
        errorCase);
}

// The base class is initialised before the member, so describe() reads `errorCase` before its
// contents are moved away.
RunError::RunError(Case errorCase) : std::runtime_error(describe(errorCase)), case_(std::move(errorCase)) {}

}  // namespace corvane
