/*
 * Decides whether a run request may go ahead and keeps the flag that cancels a run.
 * RunRequest::validate fetches the runner's capabilities and passes them to validateRunRequest,
 * which throws at the first broken rule, so the order of the checks decides which error a caller
 * sees. The latch is independent of these checks.
 */
#include "runs/contract/RunContract.hpp"

#include "platform/numbers/CheckedMath.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {

bool RunCancellationLatch::isCancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}

void RunCancellationLatch::cancel() {
    std::lock_guard guard(lock_);
    cancelled_ = true;
}

// The lock is already released when this throws. That is harmless because nothing sets the flag
// back to false.
void RunCancellationLatch::throwIfCancelled() const {
    if (isCancelled()) throw RunError(RunError::Cancelled{});
}

void RunRequest::validate(const RunnerFacade& runner) const { validateRunRequest(*this, runner.capabilities()); }

namespace {

// The plan's two balance identities, every addition checked (an overflow fails the identity).
bool planBalances(const PinPlan& plan, std::uint64_t declaredBudgetBytes) {
    // A failed addition leaves an empty optional. With a floor of 60, 25 pinned, 10 in the hot set
    // and 5 unused, the declared budget must be exactly 100.
    const auto residency =
        checkedAdd(checkedAdd(checkedAdd(plan.floor.totalBytes(), plan.pinnedBytes), plan.expertHotSetBytes),
                   plan.unusedBudgetBytes);
    if (!residency || *residency != declaredBudgetBytes) return false;
    // For example, 3 pinned, 2 staged and 5 inline bytes per token balance against 3 saved and 7
    // read.
    const auto buckets =
        checkedAdd(checkedAdd(plan.pinnedBytesPerToken, plan.stagedBytesPerToken), plan.inlineBytesPerToken);
    const auto projected = checkedAdd(plan.projectedBytesPerTokenSaved, plan.projectedBytesPerTokenRead);
    return buckets && projected && *buckets == *projected &&
           plan.projectedBytesPerTokenSaved == plan.pinnedBytesPerToken;
}

}  // namespace

void validateRunRequest(const RunRequest& request, const RunnerCapabilities& caps) {
    using E = RunError;
    if (request.model != caps.model) {
        throw E(E::RunnerUnavailable{request.model, "this runner runs " + caps.model.rawValue});
    }
    // A budget equal to the minimum is accepted.
    if (request.memoryBudgetBytes < caps.minimumBudgetBytes) {
        throw E(E::BudgetBelowMinimum{request.memoryBudgetBytes, caps.minimumBudgetBytes, caps.model});
    }
    if (request.maximumNewTokens < 1) {
        throw E(E::KnobOutOfRange{"maximumNewTokens", std::to_string(request.maximumNewTokens), ">= 1"});
    }
    if (request.maximumNewTokens > caps.maximumNewTokens) {
        throw E(E::TooManyTokens{request.maximumNewTokens, caps.maximumNewTokens, caps.model});
    }
    if (std::holds_alternative<Prompt::Text>(request.prompt.value)) {
        if (!caps.acceptsTextPrompts) {
            throw E(E::PromptNotSupported{caps.model.rawValue +
                                          "'s runner carries no tokenizer vocabulary, so it takes token ids"});
        }
    } else if (std::get<Prompt::TokenIDs>(request.prompt.value).ids.empty()) {
        throw E(E::PromptNotSupported{"the prompt has no tokens"});
    }
    if (const auto& plan = request.pinPlan) {
        if (!caps.supportsPinPlan) throw E(E::PinPlanUnitUnsupported{caps.model.rawValue + " runtime"});
        if (plan->budgetBytes != request.memoryBudgetBytes) {
            throw E(E::PinPlanBudgetMismatch{plan->budgetBytes, request.memoryBudgetBytes});
        }
        // The balance test runs only once validatePinPlan has refused the plan; it replaces the
        // general reason with the accounting error when the sums are at fault.
        if (const auto reason = validatePinPlan(*plan)) {
            if (!planBalances(*plan, request.memoryBudgetBytes)) throw E(E::PinPlanAccountingMismatch{});
            throw E(E::PinPlanInvalid{*reason});
        }
        // An empty optional is unequal to every number, so a plan that names no token count is
        // refused too, and the message shows 0.
        if (plan->requestedMaximumNewTokens != request.maximumNewTokens) {
            throw E(E::PinPlanInvalid{"the plan is for " + std::to_string(plan->requestedMaximumNewTokens.value_or(0)) +
                                      " new tokens, but this run requests " +
                                      std::to_string(request.maximumNewTokens)});
        }
    }
    validateRunKnobs(caps, request.knobs);
}

}  // namespace corvane
