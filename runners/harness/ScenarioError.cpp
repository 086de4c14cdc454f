/*
 * Builds a scenario error whose what() text comes from its case.
 */
#include "runners/harness/ScenarioError.hpp"

namespace corvane {

// The base is initialized first, so the text is made before the case is moved.
ScenarioError::ScenarioError(Case errorCase) : std::runtime_error(describe(errorCase)), case_(std::move(errorCase)) {}

std::string ScenarioError::describe(const Case& errorCase) {
    if (const auto* notReady = std::get_if<NotReady>(&errorCase)) return "not ready: " + notReady->reason;
    if (const auto* failed = std::get_if<Failed>(&errorCase)) return failed->message;
    return "cancelled";
}

}  // namespace corvane
