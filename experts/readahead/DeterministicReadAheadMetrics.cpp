/*
 * Derives two ratios and a balance check from the stored counters, and carries the account to and
 * from JSON. Both to_json overloads go through one template, so the ordered and the plain form
 * hold the same keys and refuse the same numbers. The ratios are written for readers of the JSON
 * but not read back: after decoding they are computed again from the stored fields.
 */
#include "experts/readahead/DeterministicReadAheadMetrics.hpp"

#include <algorithm>

#include "platform/numbers/CheckedMath.hpp"
#include "runs/common/FiniteJSON.hpp"

namespace corvane {

double DeterministicReadAheadMetrics::overlapEfficiency() const {
    // Written as a negated comparison so that a NaN read time also gives 0, as zero and negative
    // times do.
    if (!(stageReadSeconds > 0)) return 0;
    // Waiting 2 s for 8 s of reading gives 0.75. Waiting 10 s for the same reading would give
    // -0.25 and is raised to 0.
    return std::max(0.0, 1.0 - prefetchWaitSeconds / stageReadSeconds);
}

double DeterministicReadAheadMetrics::stagedByteUtilisation() const {
    if (stagedBytes == 0) return 0;
    // Both counts become doubles before the division, since an integer division would cut 300 of
    // 400 bytes to 0 instead of 0.75.
    return static_cast<double>(materialisedStagedBytes) / static_cast<double>(stagedBytes);
}

// Holds when each staged byte has exactly one end: 60 materialised, 30 discarded and 10
// outstanding balance 100 staged. An overflowed account is never balanced, because its counters
// can no longer be compared.
bool DeterministicReadAheadMetrics::isAccountingBalanced() const {
    if (accountingOverflowed) return false;
    // A sum too large for the type leaves no value, which reads as unbalanced instead of wrapping
    // round to a chance match.
    const auto ended = checkedAdd(checkedAdd(materialisedStagedBytes, discardedStagedBytes), outstandingStagedBytes);
    return ended && *ended == stagedBytes;
}

namespace {

template <typename Json>
void encodeDeterministicReadAheadMetrics(Json& target, const DeterministicReadAheadMetrics& m) {
    // Built apart and moved in at the end: a refused number leaves the target as it was (and
    // nothing half-built inside a JSON value under construction).
    Json json = Json::object();
    // The order of these assignments is the key order in the ordered form; the plain
    // nlohmann::json sorts its keys.
    json["depth"] = m.depth;
    json["declaredBudgetBytes"] = m.declaredBudgetBytes;
    json["reserveBytes"] = m.reserveBytes;
    json["stagedLayerCount"] = m.stagedLayerCount;
    json["skippedLayerCount"] = m.skippedLayerCount;
    json["pinnedSkippedLayerCount"] = m.pinnedSkippedLayerCount;
    json["missedLayerCount"] = m.missedLayerCount;
    json["missedTensorCount"] = m.missedTensorCount;
    json["unusedStagedTensorCount"] = m.unusedStagedTensorCount;
    json["stagedBytes"] = m.stagedBytes;
    json["peakStagedBytes"] = m.peakStagedBytes;
    json["outstandingStagedBytes"] = m.outstandingStagedBytes;
    json["materialisedStagedBytes"] = m.materialisedStagedBytes;
    json["discardedStagedBytes"] = m.discardedStagedBytes;
    json["accountingOverflowed"] = m.accountingOverflowed;
    // JSON has no NaN or infinity, so each floating-point field passes through finiteNumber, which
    // gets the key as its label.
    json["prefetchWaitSeconds"] = finiteNumber("prefetchWaitSeconds", m.prefetchWaitSeconds);
    json["stageReadSeconds"] = finiteNumber("stageReadSeconds", m.stageReadSeconds);
    json["serialReadSeconds"] = finiteNumber("serialReadSeconds", m.serialReadSeconds);
    Json waits = Json::array();
    for (std::size_t i = 0; i < m.waitSecondsByLayer.size(); ++i) {
        // The label carries the index, so the wait of layer 3 is checked as waitSecondsByLayer/3.
        waits.push_back(finiteNumber("waitSecondsByLayer/" + std::to_string(i), m.waitSecondsByLayer[i]));
    }
    json["waitSecondsByLayer"] = std::move(waits);
    json["errorCount"] = m.errorCount;
    // Without an error the key is left out, not written as null.
    if (m.firstError) json["firstError"] = *m.firstError;
    // Computed from the fields at this moment, so the ratios agree with the counters written
    // above.
    json["overlapEfficiency"] = finiteNumber("overlapEfficiency", m.overlapEfficiency());
    json["stagedByteUtilisation"] = finiteNumber("stagedByteUtilisation", m.stagedByteUtilisation());
    target = std::move(json);
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const DeterministicReadAheadMetrics& metrics) {
    encodeDeterministicReadAheadMetrics(json, metrics);
}
void to_json(nlohmann::json& json, const DeterministicReadAheadMetrics& metrics) {
    encodeDeterministicReadAheadMetrics(json, metrics);
}

DeterministicReadAheadMetrics decodeDeterministicReadAheadMetrics(const StrictReader& reader) {
    DeterministicReadAheadMetrics m;
    m.depth = reader.int64("depth");
    m.declaredBudgetBytes = reader.uint64("declaredBudgetBytes");
    m.reserveBytes = reader.uint64("reserveBytes");
    m.stagedLayerCount = reader.int64("stagedLayerCount");
    m.skippedLayerCount = reader.int64("skippedLayerCount");
    m.pinnedSkippedLayerCount = reader.int64("pinnedSkippedLayerCount");
    m.missedLayerCount = reader.int64("missedLayerCount");
    m.missedTensorCount = reader.int64("missedTensorCount");
    m.unusedStagedTensorCount = reader.int64("unusedStagedTensorCount");
    m.stagedBytes = reader.uint64("stagedBytes");
    m.peakStagedBytes = reader.uint64("peakStagedBytes");
    m.outstandingStagedBytes = reader.uint64("outstandingStagedBytes");
    m.materialisedStagedBytes = reader.uint64("materialisedStagedBytes");
    m.discardedStagedBytes = reader.uint64("discardedStagedBytes");
    // The one counter-side field with a default: an account stored without this key decodes as not
    // overflowed.
    m.accountingOverflowed = reader.optionalBoolean("accountingOverflowed").value_or(false);
    m.prefetchWaitSeconds = reader.number("prefetchWaitSeconds");
    m.stageReadSeconds = reader.number("stageReadSeconds");
    m.serialReadSeconds = reader.number("serialReadSeconds");
    for (const StrictReader& wait : reader.member("waitSecondsByLayer").elements()) {
        m.waitSecondsByLayer.push_back(wait.number());
    }
    m.errorCount = reader.int64("errorCount");
    m.firstError = reader.optionalString("firstError");
    return m;
}

void from_json(const nlohmann::json& json, DeterministicReadAheadMetrics& metrics) {
    // The assignment happens only after the whole decode succeeds, so a throw leaves the caller's
    // metrics unchanged.
    metrics = decodeDeterministicReadAheadMetrics(StrictReader(json));
}

}  // namespace corvane
