// What a model's default memory plan says about the reads it saves per token, the decode speed the
// chats measured for a model, and a model's share of the run history.
#pragma once

#include <optional>
#include <vector>

#include "catalog/ModelID.hpp"
#include "conversations/documents/Conversation.hpp"
#include "conversations/documents/RunRecord.hpp"
#include "conversations/fixtures/CatalogEntry.hpp"
#include "conversations/plans/BudgetPlan.hpp"
#include "storage-locations/assessment/TokenTimeProjection.hpp"

namespace corvane {

// The part of the routed-expert reads per token that the plan's resident experts save, 0 to 1.
double expertCacheFraction(const BudgetPlan& plan);

// Whether the next layer's dense reads are staged while the current one computes: a residency plan
// whose budget fits, with read-ahead on and accepted, and a pin plan that refuses no read-ahead pair.
bool deterministicOverlapsCompute(const BudgetPlan& plan);

// The workload a volume assessment projects token times from: the entry's terms and, when the
// model has a default plan, what that plan saves and overlaps.
TokenWorkload tokenWorkload(const CatalogEntry& entry, const std::optional<BudgetPlan>& defaultPlan);

// 1 / rate of the latest reply of `model` that respected its budget with a finite positive rate
// (equal times: the first met); a reply whose telemetry names no model counts for its chat's model.
std::optional<double> measuredSecondsPerToken(const std::vector<Conversation>& conversations, const ModelID& model);

// The records of `model`, in history order.
std::vector<RunRecord> runRecordsOfModel(const std::vector<RunRecord>& history, const ModelID& model);

}  // namespace corvane
