/*
 * Reduces budget plans, catalog terms and chat telemetry to the per-token figures behind a model's
 * speed. tokenWorkload joins the catalog's terms with two judgements of the default plan: the
 * share of expert reads that pinning saves, and whether reading overlaps compute.
 * measuredSecondsPerToken stands apart and looks only at replies already given. The functions work
 * on their arguments alone and share no state.
 */
#include "app/orchestration/Workloads.hpp"

#include <algorithm>
#include <cmath>

namespace corvane {

double expertCacheFraction(const BudgetPlan& plan) {
    // All or nothing for this plan: a single pinned expert byte already counts as the full
    // fraction.
    if (plan.qwen4Plan) return plan.qwen4Plan->pinnedExpertBytes != 0 ? 1.0 : 0.0;
    if (!plan.profile.deepSeekLadder) return 0;
    const std::uint64_t expertBytes = plan.profile.deepSeekLadder->census.expertBytesPerToken();
    if (expertBytes == 0) return 0;
    if (!plan.pinPlan || !plan.pinPlan->residentExperts || plan.pinPlan->residentExperts->empty()) return 0;
    // Summed in floating point: a saturating integer sum would only be capped below again.
    double saved = 0;
    for (const PinDecision& decision : *plan.pinPlan->residentExperts)
        saved += static_cast<double>(decision.bytesSavedPerToken);
    // Savings of 30 and 50 bytes against 200 expert bytes give 0.4, while savings beyond the total
    // are held at 1.
    return std::min(1.0, saved / static_cast<double>(expertBytes));
}

bool deterministicOverlapsCompute(const BudgetPlan& plan) {
    // The budget may equal either bound. One projected refused pair, or a missing pin plan, is
    // enough for false.
    return plan.strategy == BudgetPlan::Strategy::residency && plan.budgetBytes <= plan.deviceCeilingBytes &&
           plan.budgetBytes >= plan.profile.planMinimumBytes() && !plan.readAheadRefusal && plan.readAheadDepth > 0 &&
           plan.pinPlan && plan.pinPlan->projectedRefusedPairCount == 0;
}

TokenWorkload tokenWorkload(const CatalogEntry& entry, const std::optional<BudgetPlan>& defaultPlan) {
    TokenWorkload workload;
    workload.deterministicBytesPerToken = entry.terms.deterministicBytesPerToken;
    workload.expertBytesPerToken = entry.terms.expertBytesPerToken;
    workload.computeSecondsPerToken = entry.terms.computeSecondsPerToken;
    if (defaultPlan) {
        workload.expertCacheFraction = expertCacheFraction(*defaultPlan);
        workload.deterministicOverlapsCompute = deterministicOverlapsCompute(*defaultPlan);
    }
    return workload;
}

std::optional<double> measuredSecondsPerToken(const std::vector<Conversation>& conversations, const ModelID& model) {
    const Message* latest = nullptr;
    for (const Conversation& conversation : conversations) {
        for (const Message& message : conversation.messages) {
            if (message.role != Message::Role::assistant || !message.telemetry) continue;
            const MessageTelemetry& telemetry = *message.telemetry;
            // The model named by the telemetry goes first, since the chat's setting may have
            // changed after that reply.
            const ModelID& ranModel = telemetry.model ? *telemetry.model : conversation.settings.model;
            if (ranModel != model || !telemetry.budgetRespected || !telemetry.tokensPerSecond) continue;
            const double rate = *telemetry.tokensPerSecond;
            if (!std::isfinite(rate) || rate <= 0) continue;
            // Strictly later, so of two replies with the same time the first one met is kept.
            if (!latest || message.createdAt > latest->createdAt) latest = &message;
        }
    }
    if (!latest) return std::nullopt;
    // The loop let through only finite, positive rates, so this cannot divide by zero: 4 tokens
    // per second give 0.25 seconds.
    return 1.0 / *latest->telemetry->tokensPerSecond;
}

std::vector<RunRecord> runRecordsOfModel(const std::vector<RunRecord>& history, const ModelID& model) {
    std::vector<RunRecord> records;
    std::copy_if(history.begin(), history.end(), std::back_inserter(records),
                 [&](const RunRecord& record) { return record.model == model; });
    return records;
}

}  // namespace corvane
