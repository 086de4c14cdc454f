/*
 * Builds a new chat's settings from the stored defaults; fields not assigned here, such as the
 * reasoning effort, stay absent.
 */
#include "conversations/documents/NewChatDefaults.hpp"

namespace corvane {

ConversationSettings NewChatDefaults::settings(const ModelID& forModel, std::uint64_t fallbackBudgetBytes,
                                               std::int64_t maximumNewTokens) const {
    ConversationSettings result;
    result.model = forModel;
    // Budgets are looked up per model, and a stated one wins even when it is 0.
    const auto stated = budgetBytes.find(forModel.rawValue);
    result.memoryBudgetBytes = stated != budgetBytes.end() ? stated->second : fallbackBudgetBytes;
    result.maximumNewTokens = maximumNewTokens;
    result.deterministicReadAheadLayers = deterministicReadAheadLayers;
    result.telemetryDensity = telemetryDensity;
    return result;
}

}  // namespace corvane
