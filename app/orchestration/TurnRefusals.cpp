/*
 * Turns a refusal met before a turn does any work into the sentence shown and the typed error
 * behind it. A plan's refusal is judged first and its target kept, so that the later wording can
 * name the needed figure beside the stated one. The final snapshot of a run is judged separately,
 * to tell a turn that never ran from one that stopped midway.
 */
#include "app/orchestration/TurnRefusals.hpp"

#include "display-text/CVFormat.hpp"
#include "run-control/controller/PromptTurns.hpp"

namespace corvane {

std::string budgetRefusalText(std::uint64_t neededBytes, std::uint64_t statedBytes) {
    return "This prompt needs " + CVFormat::bytes(neededBytes) + "; this chat states " + CVFormat::bytes(statedBytes) +
           ".";
}

std::string runningConversationNoticeText(const std::optional<std::string>& runningTitle) {
    return "A turn is already running in \u201c" + runningTitle.value_or("another conversation") + "\u201d.";
}

TurnBudgetRefusal turnBudgetRefusal(const BudgetPlan::Refusal& refusal, const ModelID& model) {
    std::optional<std::uint64_t> target;
    // Above the ceiling a larger budget cannot help, so no target is kept and
    // preparationRefusalText uses the error's own words.
    if (refusal.reason != BudgetPlan::Refusal::Reason::aboveDeviceCeiling) target = refusal.neededBytes;
    return TurnBudgetRefusal{target, refusal.runError(model)};
}

PreparationRefusalText preparationRefusalText(std::exception_ptr error,
                                              const std::optional<std::uint64_t>& budgetTarget,
                                              std::uint64_t statedBytes) {
    // A recorded target wins over whatever was thrown. Past this line `error` must hold an
    // exception, because rethrowing a null pointer is undefined.
    if (budgetTarget) return {budgetRefusalText(*budgetTarget, statedBytes), false};
    try {
        std::rethrow_exception(error);
    } catch (const ConversationLengthRefusal& refusal) {
        return {refusal.message(), true};
    } catch (const RunError& runError) {
        return {runError.description(), false};
    } catch (const std::exception& other) {
        return {other.what(), false};
    } catch (...) {
        return {"The turn could not be prepared.", false};
    }
}

std::optional<RunError> refusalBeforeRunning(const RunSnapshot& snapshot) {
    if (const auto* refused = snapshot.state.as<RunSnapshot::State::Refused>()) return refused->error;
    const auto* halted = snapshot.state.as<RunSnapshot::State::Halted>();
    if (halted == nullptr) return std::nullopt;
    const RunFault& fault = halted->fault;
    const auto* runner = std::get_if<RunFault::Kind::RunnerRefused>(&fault.kind.value);
    if (runner == nullptr) return std::nullopt;
    // An absent byte count is taken as zero. A single byte read or token made means the turn did
    // run, so its end belongs in a reply.
    if (fault.bytesReadSoFar.value_or(0) != 0 || fault.tokensCompleted > 0 || !snapshot.tokens.empty())
        return std::nullopt;
    return runner->error;
}

}  // namespace corvane
