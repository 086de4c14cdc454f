/*
 * Turns one snapshot of phase counts and seconds into derived sums, differences, text lines and
 * JSON, and reads it back from JSON. The table in numericFields() drives encoding, decoding,
 * subtraction and the sign check, so those four handle the same fields in the same order. A
 * typical path subtracts an earlier snapshot from a later one, attaches the pass time with
 * withPassSeconds, and then asks for a summary, a line or JSON. Without a pass time, results that
 * depend on it are empty or worded as unknown. Derived sums are computed on demand from the stored
 * fields, and the methods leave the object they are called on unchanged.
 */
#include "experts/accounting/DeepSeekV4PhaseMetrics.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "experts/common/SummaryText.hpp"
#include "platform/text/NumberText.hpp"
#include "runs/common/FiniteJSON.hpp"

namespace corvane {

namespace {

using M = DeepSeekV4PhaseMetrics;

// In seconds, so one microsecond. Remainders are found by subtracting many rounded doubles and may
// fall slightly below zero even when the brackets fit.
constexpr double consistencyTolerance = 1e-6;
// Stored fields before passSeconds in the key order; the rest follow it.
constexpr std::size_t fieldsBeforePassSeconds = 20;

// These two helpers build table entries with exactly one member pointer set. Loops over the table
// test one pointer and take the other as set when it is null.
M::Field count(std::string_view key, std::int64_t M::*member) { return {key, member, nullptr}; }
M::Field seconds(std::string_view key, double M::*member) { return {key, nullptr, member}; }

// Keys that must be present when decoding. Other numeric keys may be missing and then read as
// zero, so adding a key here makes documents without it unreadable.
const std::set<std::string_view>& requiredKeys() {
    static const std::set<std::string_view> keys{
        "deterministicReadCount",   "tileDigestCount",           "expertGatherCallCount",
        "expertAcquireCount",       "outputHeadWindowCount",     "reclaimCount",
        "deterministicReadSeconds", "tileDigestSeconds",         "expertPhaseSeconds",
        "outputHeadReadSeconds",    "outputHeadComputeSeconds",  "reclaimSeconds",
        "expertIOWaitSeconds",      "expertGatherComputeSeconds"};
    return keys;
}

std::string secondsText(double value, int digits) { return fixedText(value, digits); }
std::string countText(std::int64_t value) { return summaryText::decimal(value); }

// Fills a local object and moves it into `out` only when every number was finite: a refusal thrown
// while `out` is being constructed from the metrics would otherwise leave its half-built object
// unreleased (a converting constructor that throws never runs its destructor).
template <typename Json>
void encodePhaseMetrics(Json& out, const M& m) {
    Json json = Json::object();
    const auto& fields = M::numericFields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // The twentieth entry of the table is gpuSubmitCount, so passSeconds lands between the
        // counts and deterministicReadSeconds. An entry inserted among those first twenty needs
        // the constant raised too. The position shows only in ordered_json; plain nlohmann::json
        // sorts its keys.
        if (i == fieldsBeforePassSeconds && m.passSeconds) {
            json["passSeconds"] = finiteNumber("passSeconds", *m.passSeconds);
        }
        const M::Field& field = fields[i];
        const std::string key(field.key);
        if (field.count != nullptr) {
            json[key] = m.*field.count;
        } else {
            json[key] = finiteNumber(key, m.*field.seconds);
        }
    }
    json["timingAccountingOverflowed"] = m.timingAccountingOverflowed;
    json["eventAccountingOverflowed"] = m.eventAccountingOverflowed;
    // The key is left out when there is no census, which lets decoding tell an absent census from
    // an empty one.
    if (m.evalCensus) {
        Json census;
        to_json(census, *m.evalCensus);
        json["evalCensus"] = std::move(census);
    }
    // The values from here on are derived. They are written for readers of the JSON, but decoding
    // skips them and the methods compute them again from the stored fields.
    json["attributedSeconds"] = finiteNumber("attributedSeconds", m.attributedSeconds());
    // Without a pass time there is no remainder to state, so the key is omitted rather than
    // written as zero.
    if (const auto unattributed = m.unattributedSeconds()) {
        json["unattributedSeconds"] = finiteNumber("unattributedSeconds", *unattributed);
    }
    json["expertUnattributedSeconds"] = finiteNumber("expertUnattributedSeconds", m.expertUnattributedSeconds());
    json["storageWaitSeconds"] = finiteNumber("storageWaitSeconds", m.storageWaitSeconds());
    json["residualBracketSeconds"] = finiteNumber("residualBracketSeconds", m.residualBracketSeconds());
    json["hostSyncSeconds"] = finiteNumber("hostSyncSeconds", m.hostSyncSeconds());
    json["blockingGPUWaitSeconds"] = finiteNumber("blockingGPUWaitSeconds", m.blockingGPUWaitSeconds());
    json["expertGatherHostSeconds"] = finiteNumber("expertGatherHostSeconds", m.expertGatherHostSeconds());
    out = std::move(json);
}

}  // namespace

// The order here is the key order of the ordered JSON. A new numeric field needs an entry, or it
// is silently missing from encoding, decoding, subtraction and the sign check; the array size in
// both places must grow with it. The table is built once, on first use.
const std::array<M::Field, 59>& DeepSeekV4PhaseMetrics::numericFields() {
    static const std::array<Field, 59> fields{
        count("deterministicReadCount", &M::deterministicReadCount),
        count("tileDigestCount", &M::tileDigestCount),
        count("tileDigestSkippedUnderAuthorityCount", &M::tileDigestSkippedUnderAuthorityCount),
        count("pinnedServedCount", &M::pinnedServedCount),
        count("expertGatherCallCount", &M::expertGatherCallCount),
        count("expertAcquireCount", &M::expertAcquireCount),
        count("outputHeadWindowCount", &M::outputHeadWindowCount),
        count("engramPageReadCount", &M::engramPageReadCount),
        count("reclaimCount", &M::reclaimCount),
        count("expertBackendLifecycleCount", &M::expertBackendLifecycleCount),
        count("layerArtifactSetupCount", &M::layerArtifactSetupCount),
        count("tileAdoptionCount", &M::tileAdoptionCount),
        count("packedFinitenessMemoHitCount", &M::packedFinitenessMemoHitCount),
        count("activationScaleSyncCount", &M::activationScaleSyncCount),
        count("finitenessSweepCount", &M::finitenessSweepCount),
        count("routingSelectCount", &M::routingSelectCount),
        count("sparseAttentionCount", &M::sparseAttentionCount),
        count("lightningIndexerCount", &M::lightningIndexerCount),
        count("gpuWaitCount", &M::gpuWaitCount),
        count("gpuSubmitCount", &M::gpuSubmitCount),
        seconds("deterministicReadSeconds", &M::deterministicReadSeconds),
        seconds("tileDigestSeconds", &M::tileDigestSeconds),
        seconds("expertPhaseSeconds", &M::expertPhaseSeconds),
        seconds("engramPageReadSeconds", &M::engramPageReadSeconds),
        seconds("outputHeadReadSeconds", &M::outputHeadReadSeconds),
        seconds("outputHeadComputeSeconds", &M::outputHeadComputeSeconds),
        seconds("reclaimSeconds", &M::reclaimSeconds),
        seconds("expertBackendLifecycleSeconds", &M::expertBackendLifecycleSeconds),
        seconds("layerArtifactSetupSeconds", &M::layerArtifactSetupSeconds),
        seconds("tileAdoptionSeconds", &M::tileAdoptionSeconds),
        seconds("activationScaleSyncSeconds", &M::activationScaleSyncSeconds),
        seconds("finitenessSweepSeconds", &M::finitenessSweepSeconds),
        seconds("routingSelectSeconds", &M::routingSelectSeconds),
        seconds("sparseAttentionSeconds", &M::sparseAttentionSeconds),
        seconds("lightningIndexerSeconds", &M::lightningIndexerSeconds),
        seconds("gpuWaitSeconds", &M::gpuWaitSeconds),
        seconds("gpuSubmitSeconds", &M::gpuSubmitSeconds),
        seconds("expertIOWaitSeconds", &M::expertIOWaitSeconds),
        seconds("expertGatherComputeSeconds", &M::expertGatherComputeSeconds),
        seconds("expertRouteSeconds", &M::expertRouteSeconds),
        seconds("expertPrefetchSeconds", &M::expertPrefetchSeconds),
        seconds("expertStackCopySeconds", &M::expertStackCopySeconds),
        seconds("expertStackAllocationSeconds", &M::expertStackAllocationSeconds),
        seconds("expertOperandBuildSeconds", &M::expertOperandBuildSeconds),
        seconds("expertActivationRoundSeconds", &M::expertActivationRoundSeconds),
        seconds("expertExpressionSeconds", &M::expertExpressionSeconds),
        count("expertRouteCount", &M::expertRouteCount),
        count("expertPrefetchCount", &M::expertPrefetchCount),
        count("expertStackCopyCount", &M::expertStackCopyCount),
        count("expertStackAllocationCount", &M::expertStackAllocationCount),
        count("expertStackFreshAllocationCount", &M::expertStackFreshAllocationCount),
        count("expertOperandBuildCount", &M::expertOperandBuildCount),
        count("expertOperandAdoptedCount", &M::expertOperandAdoptedCount),
        count("expertActivationRoundCount", &M::expertActivationRoundCount),
        count("expertExpressionCount", &M::expertExpressionCount),
        count("expertTileCollisionCount", &M::expertTileCollisionCount),
        count("expertRoutedSetCount", &M::expertRoutedSetCount),
        seconds("scaleExpansionSeconds", &M::scaleExpansionSeconds),
        count("scaleExpansionCount", &M::scaleExpansionCount),
    };
    return fields;
}

// Sums the top-level brackets only. The expert sub-times, such as I/O wait and stack copy, already
// lie within expertPhaseSeconds and would be counted twice. Scale expansion is left out as well
// and is reported on its own in gatherLine.
double DeepSeekV4PhaseMetrics::attributedSeconds() const {
    double sum = 0;
    for (const double value :
         {deterministicReadSeconds, tileDigestSeconds, expertPhaseSeconds, engramPageReadSeconds, outputHeadReadSeconds,
          outputHeadComputeSeconds, reclaimSeconds, expertBackendLifecycleSeconds, layerArtifactSetupSeconds,
          tileAdoptionSeconds, activationScaleSyncSeconds, finitenessSweepSeconds, routingSelectSeconds,
          sparseAttentionSeconds, lightningIndexerSeconds, gpuWaitSeconds, gpuSubmitSeconds}) {
        sum += value;
    }
    return sum;
}

std::optional<double> DeepSeekV4PhaseMetrics::unattributedSeconds() const {
    if (!passSeconds) return std::nullopt;
    // A pass of 10 s with 9.25 s attributed leaves 0.75. The result is not clipped: it goes
    // negative when brackets add up to more than the pass, and isConsistent relies on seeing that.
    return *passSeconds - attributedSeconds();
}

// The seven parts of the expert phase other than waiting for I/O and for the gather.
// expertUnattributedSeconds subtracts them as one block, so a new sub-time added here also shrinks
// that remainder.
double DeepSeekV4PhaseMetrics::expertGatherHostSeconds() const {
    return expertRouteSeconds + expertPrefetchSeconds + expertStackAllocationSeconds + expertStackCopySeconds +
           expertOperandBuildSeconds + expertActivationRoundSeconds + expertExpressionSeconds;
}

double DeepSeekV4PhaseMetrics::expertUnattributedSeconds() const {
    // For a 10 s phase with 4 s of I/O wait, 3 s of gather compute and 2.5 s of host work, 0.5 s
    // remains. Like the pass remainder it may be negative.
    return expertPhaseSeconds - expertIOWaitSeconds - expertGatherComputeSeconds - expertGatherHostSeconds();
}

double DeepSeekV4PhaseMetrics::storageWaitSeconds() const {
    // Mixes top-level brackets with the I/O wait inside the expert phase, so it is a cross-cut of
    // the pass and cannot be added to attributedSeconds. Digest time is not included.
    return deterministicReadSeconds + expertIOWaitSeconds + outputHeadReadSeconds + engramPageReadSeconds;
}

double DeepSeekV4PhaseMetrics::residualBracketSeconds() const {
    // Takes part of the attributed brackets again under another grouping. Activation scale sync,
    // finiteness, routing and indexer time also appear in hostSyncSeconds, so the two sums
    // overlap.
    return expertBackendLifecycleSeconds + layerArtifactSetupSeconds + tileAdoptionSeconds +
           activationScaleSyncSeconds + finitenessSweepSeconds + routingSelectSeconds + sparseAttentionSeconds +
           lightningIndexerSeconds;
}

double DeepSeekV4PhaseMetrics::hostSyncSeconds() const {
    return activationScaleSyncSeconds + finitenessSweepSeconds + routingSelectSeconds + lightningIndexerSeconds +
           gpuWaitSeconds;
}

// gpuWaitSeconds is counted in hostSyncSeconds too; the gather compute added here lies inside the
// expert phase.
double DeepSeekV4PhaseMetrics::blockingGPUWaitSeconds() const { return gpuWaitSeconds + expertGatherComputeSeconds; }

bool DeepSeekV4PhaseMetrics::isConsistent() const {
    // A saturated total is smaller than the real time, so no comparison based on it would mean
    // anything. An overflow of the event counts does not matter here, since only times are
    // checked.
    if (timingAccountingOverflowed) return false;
    for (const Field& field : numericFields()) {
        // Written as a negated comparison so that NaN is refused too; `< 0` would let it pass.
        if (field.seconds != nullptr && !(this->*field.seconds >= 0)) return false;
    }
    // A remainder of -0.0000005 s passes as rounding, while -0.00001 s means the sub-times exceed
    // the phase that contains them. The pass remainder gets the same slack, and is skipped when
    // the pass time is unknown.
    if (expertUnattributedSeconds() < -consistencyTolerance) return false;
    if (const auto unattributed = unattributedSeconds()) return *unattributed >= -consistencyTolerance;
    return true;
}

std::optional<DeepSeekV4PhaseMetrics> DeepSeekV4PhaseMetrics::subtracting(const DeepSeekV4PhaseMetrics& earlier) const {
    // Once a total has stopped at its limit, later growth is lost and a difference would come out
    // too small, so one flag on either side refuses the whole subtraction.
    if (timingAccountingOverflowed || eventAccountingOverflowed || earlier.timingAccountingOverflowed ||
        earlier.eventAccountingOverflowed) {
        return std::nullopt;
    }
    DeepSeekV4PhaseMetrics difference;
    for (const Field& field : numericFields()) {
        if (field.seconds != nullptr) {
            const double later = this->*field.seconds;
            const double before = earlier.*field.seconds;
            // Totals only grow within one accounting, so a smaller later value means the snapshots
            // are swapped or unrelated. The negated form refuses NaN as well. For 12.5 s after 10
            // s the difference is 2.5.
            if (!(later >= before)) return std::nullopt;
            difference.*field.seconds = later - before;
        } else {
            const std::int64_t later = this->*field.count;
            const std::int64_t before = earlier.*field.count;
            if (later < before) return std::nullopt;
            // Being in order is not enough when the earlier count is negative: the largest int64
            // minus -1 does not fit, and signed overflow would be undefined.
            if (__builtin_sub_overflow(later, before, &(difference.*field.count))) return std::nullopt;
        }
    }
    // A census on one side only cannot be subtracted, and dropping it would hide the mismatch. Two
    // absent censuses are fine and leave the result without one.
    if (evalCensus.has_value() != earlier.evalCensus.has_value()) return std::nullopt;
    if (evalCensus) {
        difference.evalCensus = evalCensus->subtracting(*earlier.evalCensus);
        if (!difference.evalCensus) return std::nullopt;
    }
    // passSeconds of either side is not carried over, because it does not describe the interval
    // between them; the caller sets it with withPassSeconds.
    return difference;
}

// Works on a copy, so one snapshot can be paired with different pass times.
DeepSeekV4PhaseMetrics DeepSeekV4PhaseMetrics::withPassSeconds(double seconds) const {
    DeepSeekV4PhaseMetrics copy = *this;
    copy.passSeconds = seconds;
    return copy;
}

std::vector<RunPhaseTerm> DeepSeekV4PhaseMetrics::runPhaseTerms() const {
    namespace N = RunPhaseTermName;
    const auto term = [](std::string_view name, double seconds, std::optional<std::int64_t> count) {
        return RunPhaseTerm{std::string(name), seconds, count, true};
    };
    const double expertOther = expertUnattributedSeconds();
    // The expert phase is not listed as one term; its I/O wait, gather compute and remainder stand
    // separately. The gather compute term carries the number of gather calls, which the accounting
    // takes from the expert phase's events.
    return {
        term(N::deterministicRead, deterministicReadSeconds, deterministicReadCount),
        term(N::tileDigest, tileDigestSeconds, tileDigestCount),
        term(N::expertIOWait, expertIOWaitSeconds, expertAcquireCount),
        term(N::expertGatherCompute, expertGatherComputeSeconds, expertGatherCallCount),
        term(N::expertOther, expertOther > 0 ? expertOther : 0, std::nullopt),
        term(N::engramPageRead, engramPageReadSeconds, engramPageReadCount),
        term(N::outputHeadRead, outputHeadReadSeconds, outputHeadWindowCount),
        term(N::outputHeadCompute, outputHeadComputeSeconds, std::nullopt),
        term(N::reclaim, reclaimSeconds, reclaimCount),
        term(N::expertBackendLifecycle, expertBackendLifecycleSeconds, expertBackendLifecycleCount),
        term(N::layerArtifactSetup, layerArtifactSetupSeconds, layerArtifactSetupCount),
        term(N::tileAdoption, tileAdoptionSeconds, tileAdoptionCount),
        term(N::activationScaleSync, activationScaleSyncSeconds, activationScaleSyncCount),
        term(N::finitenessSweep, finitenessSweepSeconds, finitenessSweepCount),
        term(N::routingSelect, routingSelectSeconds, routingSelectCount),
        term(N::sparseAttention, sparseAttentionSeconds, sparseAttentionCount),
        term(N::lightningIndexer, lightningIndexerSeconds, lightningIndexerCount),
        term(N::gpuWait, gpuWaitSeconds, gpuWaitCount),
        term(N::gpuSubmit, gpuSubmitSeconds, gpuSubmitCount),
    };
}

std::optional<RunPhaseSummary> DeepSeekV4PhaseMetrics::runPhaseSummary(RunPassKind passKind,
                                                                       std::optional<std::int64_t> passIndex) const {
    // The summary needs a pass length, so there is none without it. An absent passIndex is handed
    // on as it is.
    if (!passSeconds) return std::nullopt;
    return RunPhaseSummary(passKind, passIndex, 1, *passSeconds, runPhaseTerms());
}

std::string DeepSeekV4PhaseMetrics::phaseLine() const {
    const auto s = [](double value) { return secondsText(value, 1); };
    const auto c = [](std::int64_t value) { return countText(value); };
    const auto unattributed = unattributedSeconds();
    // Times have one decimal, so the printed parts may not add up exactly to the printed pass. The
    // io and gather figures in brackets are parts of the expert time, not further addends. A
    // missing pass time prints as "unstated" and its remainder as "unknown", so the line is
    // produced either way.
    std::string line = "[v4 phase] ";
    line += passSeconds ? s(*passSeconds) + " s" : std::string("unstated");
    line += " pass = " + s(deterministicReadSeconds) + " s det read + " + s(tileDigestSeconds) + " s digest + " +
            s(expertPhaseSeconds) + " s expert (" + s(expertIOWaitSeconds) + " io / " + s(expertGatherComputeSeconds) +
            " gather) + " + s(outputHeadReadSeconds) + " s head read + " + s(outputHeadComputeSeconds) +
            " s head compute + " + s(reclaimSeconds) + " s reclaim + " + s(expertBackendLifecycleSeconds) +
            " s backend + " + s(layerArtifactSetupSeconds) + " s layer setup + " + s(tileAdoptionSeconds) +
            " s adoption + " + s(activationScaleSyncSeconds) + " s scale sync + " + s(finitenessSweepSeconds) +
            " s finiteness + " + s(routingSelectSeconds) + " s routing + " + s(sparseAttentionSeconds) +
            " s sparse attn + " + s(lightningIndexerSeconds) + " s indexer + " + s(engramPageReadSeconds) +
            " s engram pages + " + s(gpuWaitSeconds) + " s gpu wait + " + s(gpuSubmitSeconds) + " s gpu submit + ";
    line += unattributed ? s(*unattributed) + " s" : std::string("unknown");
    line += " other; " + c(deterministicReadCount) + " det reads, " + c(pinnedServedCount) + " pinned, " +
            c(tileDigestCount) + " digests, " + c(tileDigestSkippedUnderAuthorityCount) + " loads trusted, " +
            c(expertGatherCallCount) + " gathers, " + c(expertAcquireCount) + " acquires, " + c(outputHeadWindowCount) +
            " head windows, " + c(reclaimCount) + " reclaims, " + c(expertBackendLifecycleCount) + " backends, " +
            c(layerArtifactSetupCount) + " layer setups, " + c(tileAdoptionCount) + " adoptions (" +
            c(packedFinitenessMemoHitCount) + " finiteness memo hits), " + c(activationScaleSyncCount) +
            " scale syncs, " + c(finitenessSweepCount) + " sweeps, " + c(routingSelectCount) + " routes, " +
            c(sparseAttentionCount) + " sparse attns, " + c(lightningIndexerCount) + " indexer selects, " +
            c(gpuWaitCount) + " gpu waits, " + c(gpuSubmitCount) + " gpu submits, " + c(engramPageReadCount) +
            " engram pages";
    return line;
}

std::optional<std::string> DeepSeekV4PhaseMetrics::gatherLine() const {
    // The line appears once either count is above zero. Runs that built no operands and recorded
    // no expressions would otherwise print a row of zeros.
    if (expertExpressionCount <= 0 && expertOperandBuildCount <= 0) return std::nullopt;
    const auto s = [](double value) { return secondsText(value, 2); };
    const auto c = [](std::int64_t value) { return countText(value); };
    // The times after the equals sign add up to the expert phase before rounding, because "other"
    // is computed as what the rest leaves over. It is printed unclipped and may show a negative
    // value, unlike the expertOther term of runPhaseTerms. Scale expansion stands outside that sum
    // and gets three decimals.
    return "[v41 gather] expert phase " + s(expertPhaseSeconds) + " s = " + s(expertIOWaitSeconds) + " s io wait + " +
           s(expertRouteSeconds) + " s route + " + s(expertPrefetchSeconds) + " s prefetch + " +
           s(expertStackAllocationSeconds) + " s stack alloc + " + s(expertStackCopySeconds) + " s stack copy + " +
           s(expertOperandBuildSeconds) + " s operand build + " + s(expertActivationRoundSeconds) +
           " s activation round + " + s(expertExpressionSeconds) + " s expression + " + s(expertGatherComputeSeconds) +
           " s gather wait + " + s(expertUnattributedSeconds()) + " s other; " + c(expertRouteCount) + " routes, " +
           c(expertPrefetchCount) + " prefetches, " + c(expertStackAllocationCount) + " stack allocs (" +
           c(expertStackFreshAllocationCount) + " fresh), " + c(expertStackCopyCount) + " copies, " +
           c(expertOperandBuildCount) + " operands (" + c(expertOperandAdoptedCount) + " adopted), " +
           c(expertActivationRoundCount) + " activation rounds, " + c(expertExpressionCount) +
           " tokens expressed; tile collisions " + c(expertTileCollisionCount) + " of " + c(expertRoutedSetCount) +
           " routed sets; scale expansion " + secondsText(scaleExpansionSeconds, 3) + " s over " +
           c(scaleExpansionCount) + " matrices";
}

std::optional<std::string> DeepSeekV4PhaseMetrics::censusLine() const {
    if (!evalCensus) return std::nullopt;
    return evalCensus->summaryLine();
}

std::optional<double> DeepSeekV4PhaseMetrics::passShare(double seconds) const {
    // The negated test covers zero, negative and NaN pass times, so the division has a positive
    // divisor.
    if (!passSeconds || !(*passSeconds > 0)) return std::nullopt;
    // A fraction, not a percentage: 2.5 s of a 10 s pass gives 0.25. It is not capped and exceeds
    // 1 when `seconds` is longer than the pass.
    return seconds / *passSeconds;
}

// nlohmann finds these overloads by argument-dependent lookup. Both share one template, so the two
// JSON types carry the same keys and differ only in key order.
void to_json(nlohmann::ordered_json& json, const DeepSeekV4PhaseMetrics& metrics) { encodePhaseMetrics(json, metrics); }
void to_json(nlohmann::json& json, const DeepSeekV4PhaseMetrics& metrics) { encodePhaseMetrics(json, metrics); }

DeepSeekV4PhaseMetrics decodeDeepSeekV4PhaseMetrics(const StrictReader& reader) {
    DeepSeekV4PhaseMetrics m;
    for (const M::Field& field : M::numericFields()) {
        // A missing optional field becomes 0 and cannot afterwards be told from a stored zero. The
        // required ones are read without a fallback.
        const bool required = requiredKeys().contains(field.key);
        if (field.count != nullptr) {
            m.*field.count = required ? reader.int64(field.key) : reader.optionalInt64(field.key).value_or(0);
        } else {
            m.*field.seconds = required ? reader.number(field.key) : reader.optionalNumber(field.key).value_or(0);
        }
    }
    // Stays empty when missing instead of becoming 0, because an unknown pass time and a zero one
    // lead to different results in unattributedSeconds and phaseLine.
    m.passSeconds = reader.optionalNumber("passSeconds");
    // Missing flags count as no overflow, which allows subtracting and consistency checks on such
    // documents.
    m.timingAccountingOverflowed = reader.optionalBoolean("timingAccountingOverflowed").value_or(false);
    m.eventAccountingOverflowed = reader.optionalBoolean("eventAccountingOverflowed").value_or(false);
    if (const auto census = reader.optionalMember("evalCensus")) m.evalCensus = decodeDeepSeekV4EvalCensus(*census);
    return m;
}

void from_json(const nlohmann::json& json, DeepSeekV4PhaseMetrics& metrics) {
    // The assignment happens after decoding has returned, so an exception on the way leaves
    // `metrics` with its previous values.
    metrics = decodeDeepSeekV4PhaseMetrics(StrictReader(json));
}

}  // namespace corvane
