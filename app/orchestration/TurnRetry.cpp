// Asking the model to answer a chat's last prompt again: prepared like a sent prompt from the chat
// without its closing reply, which leaves the chat only once the new turn is ready to start.
#include "app/orchestration/TurnRefusals.hpp"
#include "app/state/AppModel.hpp"

namespace corvane {

void AppModel::retryTurn(const Uuid& id) {
    if (run().snapshot().state.isLive()) return;
    const std::optional<Conversation> stored = conversation(id);
    if (!stored || !stored->lastUserMessage()) return;

    // Only a reply that ends the chat is answered again; a chat that ends with its prompt keeps
    // its earlier replies. The digest to compare with is the removed reply's.
    Conversation withoutReply = *stored;
    std::optional<std::string> previousDigest;
    if (!withoutReply.messages.empty() && withoutReply.messages.back().role == Message::Role::assistant) {
        const Message& reply = withoutReply.messages.back();
        if (reply.telemetry) previousDigest = reply.telemetry->logitsDigest;
        withoutReply.messages.pop_back();
    }
    withoutReply.updatedAt = context().now();
    if (!withoutReply.lastUserMessage()) return;
    // After a turn the dial prices the chat's next one; the turn answered again is the last one,
    // so it is priced as it stands before the budget is judged.
    priceTurn(id, withoutReply, 0);
    // A chat that follows a preset answers again at the preset's figure for this turn.
    if (chosenBudgetPreset(id)) {
        followBudgetPreset(id);
        if (const std::optional<Conversation> followed = conversation(id))
            withoutReply.settings.memoryBudgetBytes = followed->settings.memoryBudgetBytes;
    }
    if (!canSend(withoutReply)) {
        // Short of what the turn now needs: worded beside the composer with the budget to raise to,
        // as a refused send is, rather than nothing happening.
        const std::optional<BudgetPlan> plan = budgetPlan(withoutReply);
        const std::optional<BudgetPlan::Refusal> refusal = plan ? plan->refusal() : std::nullopt;
        if (refusal) {
            const TurnBudgetRefusal refused = turnBudgetRefusal(*refusal, withoutReply.settings.model);
            runPreparationBudgetTargets.edit([&](auto& map) {
                if (refused.budgetTarget)
                    map.insert_or_assign(id, *refused.budgetTarget);
                else
                    map.erase(id);
            });
            recordPreparationRefusal(id, std::make_exception_ptr(refused.error),
                                     withoutReply.settings.memoryBudgetBytes);
        }
        return;
    }

    runPreparationBudgetTargets.edit([&](auto& map) { map.erase(id); });
    std::optional<PreparedTurn> turn;
    try {
        turn = prepareTurn(withoutReply, std::move(previousDigest));
    } catch (...) {
        recordPreparationRefusal(id, std::current_exception(), stored->settings.memoryBudgetBytes);
        return;
    }
    if (!turn) return;

    runPreparationErrors.edit([&](auto& map) { map.erase(id); });
    runPreparationBudgetTargets.edit([&](auto& map) { map.erase(id); });
    removeLastReply(id);
    turnRollback_ = TurnRollback{*stored, std::nullopt};
    startPreparedTurn(std::move(*turn), id);
}

}  // namespace corvane
