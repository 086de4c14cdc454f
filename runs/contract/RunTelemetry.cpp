/*
 * Derives byte, budget and rate figures from telemetry samples and codes the samples as JSON. The
 * figures are computed on demand from the stored counts, with guards against unsigned wrap-around
 * and division by zero; where a count can't be trusted to add up, the result is absent instead of
 * approximate. Encoding goes through Writer, which leaves out absent values and refuses non-finite
 * numbers, with nested objects built by writers of their own. Decoding mirrors it key by key
 * through StrictReader, so a key changed on one side must change on the other. Two constant tables
 * serve both directions for the enum names.
 */
#include "runs/contract/RunTelemetry.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "platform/numbers/CheckedMath.hpp"
#include "runs/common/FiniteJSON.hpp"
#include "runs/common/JSONCounts.hpp"

namespace corvane {

namespace {

// One table for both directions, so the written and the accepted names can't drift apart. A new
// state needs a row and a larger size; raising the size alone would add a zero row, pairing
// nominal with an empty name.
constexpr std::array<std::pair<ThermalStateName, std::string_view>, 5> thermalNames{{
    {ThermalStateName::nominal, "nominal"},
    {ThermalStateName::fair, "fair"},
    {ThermalStateName::serious, "serious"},
    {ThermalStateName::critical, "critical"},
    {ThermalStateName::unknown, "unknown"},
}};

// Works like thermalNames; these texts are stored in the JSON, so renaming one makes existing
// records fail to decode.
constexpr std::array<std::pair<RunGenerationStage, std::string_view>, 4> stageNames{{
    {RunGenerationStage::preparing, "preparing"},
    {RunGenerationStage::prefill, "prefill"},
    {RunGenerationStage::decode, "decode"},
    {RunGenerationStage::terminal, "terminal"},
}};

// Writes present optionals only, and refuses non-finite numbers by key.
struct Writer {
    // Starts as an object, so a writer that puts nothing yields {} and not null.
    nlohmann::json json = nlohmann::json::object();

    template <class T>
    void put(const char* key, const T& value) {
        json[key] = value;
    }
    // Doubles belong here and not in put, which stores a value without the finite check; JSON has
    // no form for NaN or infinity.
    void number(const char* key, double value) { json[key] = finiteNumber(key, value); }
    template <class T>
    void optional(const char* key, const std::optional<T>& value) {
        // Has no finite check either, so optional doubles go through optionalNumber.
        if (value) json[key] = *value;
    }
    void optionalNumber(const char* key, const std::optional<double>& value) {
        if (value) number(key, *value);
    }
};

std::optional<double> optionalNumber(const StrictReader& reader, std::string_view key) {
    return reader.optionalNumber(key);
}

}  // namespace

std::string_view rawValue(ThermalStateName state) {
    for (const auto& [value, name] : thermalNames) {
        if (value == state) return name;
    }
    // Reached only for a value without a row in the table, such as an enumerator added without
    // one.
    return "unknown";
}

std::optional<ThermalStateName> thermalStateNameFromRawValue(std::string_view text) {
    for (const auto& [value, name] : thermalNames) {
        if (name == text) return value;
    }
    // Absent means an unrecognised text, while the text "unknown" gives ThermalStateName::unknown;
    // decoders treat only the first as an error.
    return std::nullopt;
}

std::string_view rawValue(RunGenerationStage stage) {
    for (const auto& [value, name] : stageNames) {
        if (value == stage) return name;
    }
    return "preparing";
}

std::optional<RunGenerationStage> runGenerationStageFromRawValue(std::string_view text) {
    for (const auto& [value, name] : stageNames) {
        if (name == text) return value;
    }
    return std::nullopt;
}

// Subtracts an earlier reading of the same counters from this one. From total 100, parts 60 and
// 40, to total 150, parts 90 and 60, the growth is 50 with parts 30 and 20, and 30 + 20 = 50 is
// accepted.
std::optional<ByteAccounting> ByteAccounting::delta(const ByteAccounting& earlier) const {
    // Checked before subtracting, because an unsigned difference below zero would wrap to a huge
    // count.
    if (totalBytesRead < earlier.totalBytesRead) return std::nullopt;
    const std::uint64_t total = totalBytesRead - earlier.totalBytesRead;
    // The split needs both parts on both sides. With any of the four absent only the total's
    // growth is kept: 100 to 150 gives 50 without parts, and the parts that are present are not
    // compared.
    if (!deterministicBytesRead || !expertBytesRead || !earlier.deterministicBytesRead || !earlier.expertBytesRead) {
        return ByteAccounting{total, std::nullopt, std::nullopt};
    }
    if (*deterministicBytesRead < *earlier.deterministicBytesRead || *expertBytesRead < *earlier.expertBytesRead) {
        return std::nullopt;
    }
    const std::uint64_t deterministic = *deterministicBytesRead - *earlier.deterministicBytesRead;
    const std::uint64_t expert = *expertBytesRead - *earlier.expertBytesRead;
    const auto parts = checkedAdd(deterministic, expert);
    // Stricter than unattributedBytesRead: growth of 50 with parts 30 and 15 is refused, not
    // reported with 5 left over. An overflowing sum is refused too.
    if (!parts || *parts != total) return std::nullopt;
    return ByteAccounting{total, deterministic, expert};
}

// For total 100 with parts 60 and 30 this gives 10, while isSplitConsistent is false for the same
// counts. A result of 0 means a complete split, an absent one that no remainder can be stated.
std::optional<std::uint64_t> ByteAccounting::unattributedBytesRead() const {
    if (!deterministicBytesRead || !expertBytesRead) return std::nullopt;
    const auto parts = checkedAdd(*deterministicBytesRead, *expertBytesRead);
    // Keeps the subtraction below from wrapping; a sum that overflows 64 bits must exceed the
    // total as well.
    if (!parts || *parts > totalBytesRead) return std::nullopt;
    return totalBytesRead - *parts;
}

bool ByteAccounting::isSplitConsistent() const {
    // One part alone counts as no split, since there is nothing to compare with the total.
    if (!deterministicBytesRead || !expertBytesRead) return true;
    const auto parts = checkedAdd(*deterministicBytesRead, *expertBytesRead);
    return parts && *parts == totalBytesRead;
}

// Not capped: a peak of 12 against a budget of 8 gives 1.5.
double RunTelemetry::peakBudgetFraction() const {
    // Avoids dividing by zero. A 0 from here therefore doesn't prove the budget was kept: with
    // budget 0 and peak 5, isWithinBudget is false.
    if (declaredBudgetBytes == 0) return 0;
    return static_cast<double>(peakFootprintBytes) / static_cast<double>(declaredBudgetBytes);
}

// Measures the current footprint, not the peak, against the one at entry: 700 now and 500 at entry
// give 200, and 400 now gives 0 instead of wrapping.
std::uint64_t RunTelemetry::footprintGrowthBytes() const {
    // Without an entry reading the whole footprint counts as growth; hasEntryFootprint tells the
    // two cases apart.
    if (!entryFootprintBytes) return footprintBytes;
    return footprintBytes < *entryFootprintBytes ? 0 : footprintBytes - *entryFootprintBytes;
}

// Uses the peak, so headroom doesn't come back when the footprint shrinks. It is 0 both exactly at
// the budget and beyond it; isWithinBudget separates those.
std::uint64_t RunTelemetry::budgetHeadroomBytes() const {
    return peakFootprintBytes > declaredBudgetBytes ? 0 : declaredBudgetBytes - peakFootprintBytes;
}

std::optional<std::uint64_t> RunPayloadFlowSample::totalBytes() const {
    // With the flag set the two counts no longer give a dependable sum, even if adding them would
    // fit.
    if (didOverflow) return std::nullopt;
    return checkedAdd(deterministicBytes, expertBytes);
}

bool RunPayloadFlowSample::hasUsableRates() const {
    // The comparison already rejects zero, negative and NaN intervals; isfinite is there for
    // infinity, which would otherwise turn every count into a rate of 0. The sum must fit as well,
    // so both rates are present or absent together.
    return intervalSeconds > 0 && std::isfinite(intervalSeconds) && !didOverflow &&
           checkedAdd(deterministicBytes, expertBytes).has_value();
}

std::optional<double> RunPayloadFlowSample::deterministicBytesPerSecond() const {
    if (!hasUsableRates()) return std::nullopt;
    // The check above guarantees a positive divisor: 3000 bytes over 1.5 seconds give 2000.
    return static_cast<double>(deterministicBytes) / intervalSeconds;
}

std::optional<double> RunPayloadFlowSample::expertBytesPerSecond() const {
    if (!hasUsableRates()) return std::nullopt;
    return static_cast<double>(expertBytes) / intervalSeconds;
}

nlohmann::json encodeByteAccounting(const ByteAccounting& value) {
    Writer w;
    w.put("totalBytesRead", value.totalBytesRead);
    w.optional("deterministicBytesRead", value.deterministicBytesRead);
    w.optional("expertBytesRead", value.expertBytesRead);
    // A member of a local is not moved implicitly on return, so without std::move the whole JSON
    // tree would be copied.
    return std::move(w.json);
}

ByteAccounting decodeByteAccounting(const StrictReader& r) {
    // Filled by position: the two optional counts share a type, so swapping them would compile and
    // silently exchange the parts.
    return {jsoncount::uint64(r, "totalBytesRead"), jsoncount::optionalUInt64(r, "deterministicBytesRead"),
            jsoncount::optionalUInt64(r, "expertBytesRead")};
}

// Each group is built in its own writer and attached only when present, so an instrumentation
// without any groups becomes an empty object, which decodes back to three absent groups.
nlohmann::json encodeInstrumentation(const RunInstrumentationTelemetry& value) {
    Writer w;
    if (const auto& e = value.expert) {
        Writer x;
        x.number("phaseSeconds", e->phaseSeconds);
        x.number("ioWaitSeconds", e->ioWaitSeconds);
        x.put("bytesRead", e->bytesRead);
        x.put("cachePolicy", e->cachePolicy);
        x.put("cacheHits", e->cacheHits);
        x.put("cacheMisses", e->cacheMisses);
        x.put("cacheEvictions", e->cacheEvictions);
        x.put("cacheRejectedAdmissions", e->cacheRejectedAdmissions);
        x.put("pinnedExpertCount", e->pinnedExpertCount);
        w.put("expert", x.json);
    }
    if (const auto& a = value.readAhead) {
        Writer x;
        x.put("depth", a->depth);
        x.put("stagedBytes", a->stagedBytes);
        x.put("peakStagedBytes", a->peakStagedBytes);
        x.put("materialisedStagedBytes", a->materialisedStagedBytes);
        x.put("discardedStagedBytes", a->discardedStagedBytes);
        x.put("outstandingStagedBytes", a->outstandingStagedBytes);
        x.number("prefetchWaitSeconds", a->prefetchWaitSeconds);
        x.number("stageReadSeconds", a->stageReadSeconds);
        // The one optional figure in this group; absent leaves no key, which differs from a
        // written 0.
        x.optional("nonFreeSlots", a->nonFreeSlots);
        w.put("readAhead", x.json);
    }
    if (const auto& s = value.budgetSentry) {
        Writer x;
        x.put("checks", s->checks);
        x.put("worstOvershootBytes", s->worstOvershootBytes);
        x.put("allowanceBytes", s->allowanceBytes);
        w.put("budgetSentry", x.json);
    }
    return std::move(w.json);
}

RunInstrumentationTelemetry decodeInstrumentation(const StrictReader& r) {
    RunInstrumentationTelemetry value;
    if (const auto e = r.optionalMember("expert")) {
        // Positional again, with long runs of equal types: the order must follow the fields of
        // RunExpertTelemetry, and the compiler won't notice two swapped counts.
        value.expert = RunExpertTelemetry{e->number("phaseSeconds"),
                                          e->number("ioWaitSeconds"),
                                          jsoncount::uint64(*e, "bytesRead"),
                                          e->string("cachePolicy"),
                                          jsoncount::int64(*e, "cacheHits"),
                                          jsoncount::int64(*e, "cacheMisses"),
                                          jsoncount::int64(*e, "cacheEvictions"),
                                          jsoncount::int64(*e, "cacheRejectedAdmissions"),
                                          jsoncount::int64(*e, "pinnedExpertCount")};
    }
    if (const auto a = r.optionalMember("readAhead")) {
        // The byte counts are unsigned, while depth and nonFreeSlots are signed, so each reader
        // call has to match its field's type as well as its place.
        value.readAhead = RunReadAheadTelemetry{jsoncount::int64(*a, "depth"),
                                                jsoncount::uint64(*a, "stagedBytes"),
                                                jsoncount::uint64(*a, "peakStagedBytes"),
                                                jsoncount::uint64(*a, "materialisedStagedBytes"),
                                                jsoncount::uint64(*a, "discardedStagedBytes"),
                                                jsoncount::uint64(*a, "outstandingStagedBytes"),
                                                a->number("prefetchWaitSeconds"),
                                                a->number("stageReadSeconds"),
                                                jsoncount::optionalInt64(*a, "nonFreeSlots")};
    }
    if (const auto s = r.optionalMember("budgetSentry")) {
        value.budgetSentry =
            RunBudgetSentryTelemetry{jsoncount::uint64(*s, "checks"), jsoncount::uint64(*s, "worstOvershootBytes"),
                                     jsoncount::uint64(*s, "allowanceBytes")};
    }
    return value;
}

// Writes absent figures by leaving out their keys, so a reader can tell "not measured" from zero.
// The first non-finite number ends the encoding, and no partial object is returned.
nlohmann::json encodeRunTelemetry(const RunTelemetry& t, const RecordCoding& coding) {
    Writer w;
    w.put("at", coding.encodeDate(t.at));
    w.number("elapsed", t.elapsed);
    w.put("phase", t.phase);
    if (t.generationStage) w.put("generationStage", std::string(rawValue(*t.generationStage)));
    w.optionalNumber("tokensPerSecond", t.tokensPerSecond);
    w.put("bytes", encodeByteAccounting(t.bytes));
    w.optionalNumber("bytesPerSecond", t.bytesPerSecond);
    if (t.completedTokenBytes) w.put("completedTokenBytes", encodeByteAccounting(*t.completedTokenBytes));
    if (t.prefillBytes) w.put("prefillBytes", encodeByteAccounting(*t.prefillBytes));
    w.optional("bytesPerToken", t.bytesPerToken);
    w.optionalNumber("prefillSeconds", t.prefillSeconds);
    w.optionalNumber("decodeSeconds", t.decodeSeconds);
    w.optional("decodeTokensCompleted", t.decodeTokensCompleted);
    // Kept as three states: absent is not written as true, although isByteAccountingReported reads
    // it that way.
    w.optional("byteAccountingReported", t.byteAccountingReported);
    w.put("declaredBudgetBytes", t.declaredBudgetBytes);
    w.put("footprintBytes", t.footprintBytes);
    w.put("peakFootprintBytes", t.peakFootprintBytes);
    w.optional("entryFootprintBytes", t.entryFootprintBytes);
    w.put("residentBytes", t.residentBytes);
    w.optional("availableBytes", t.availableBytes);
    w.put("mlxActiveBytes", t.mlxActiveBytes);
    w.put("mlxCacheBytes", t.mlxCacheBytes);
    w.put("mlxPeakBytes", t.mlxPeakBytes);
    w.put("thermalState", std::string(rawValue(t.thermalState)));
    w.put("lowPowerMode", t.lowPowerMode);
    // Widening float to double is exact, so the cast back to float in decodeRunTelemetry restores
    // the same value.
    if (t.batteryLevel) w.number("batteryLevel", static_cast<double>(*t.batteryLevel));
    if (t.instrumentation) w.put("instrumentation", encodeInstrumentation(*t.instrumentation));
    return std::move(w.json);
}

// Fields are assigned by name, so the order of the statements only decides which problem is
// reported first.
RunTelemetry decodeRunTelemetry(const StrictReader& r, const RecordCoding& coding) {
    RunTelemetry t;
    t.at = coding.decodeDate(r.member("at"));
    t.elapsed = r.number("elapsed");
    t.phase = r.string("phase");
    if (const auto stage = r.optionalMember("generationStage")) {
        t.generationStage = runGenerationStageFromRawValue(stage->string());
        // An absent stage is fine, but a present one with an unrecognised name is an error;
        // without this line it would pass as absent.
        if (!t.generationStage) stage->fail("a generation stage");
    }
    t.tokensPerSecond = optionalNumber(r, "tokensPerSecond");
    t.bytes = decodeByteAccounting(r.member("bytes"));
    t.bytesPerSecond = optionalNumber(r, "bytesPerSecond");
    if (const auto m = r.optionalMember("completedTokenBytes")) t.completedTokenBytes = decodeByteAccounting(*m);
    if (const auto m = r.optionalMember("prefillBytes")) t.prefillBytes = decodeByteAccounting(*m);
    t.bytesPerToken = jsoncount::optionalUInt64(r, "bytesPerToken");
    t.prefillSeconds = optionalNumber(r, "prefillSeconds");
    t.decodeSeconds = optionalNumber(r, "decodeSeconds");
    t.decodeTokensCompleted = jsoncount::optionalInt64(r, "decodeTokensCompleted");
    t.byteAccountingReported = r.optionalBoolean("byteAccountingReported");
    t.declaredBudgetBytes = jsoncount::uint64(r, "declaredBudgetBytes");
    t.footprintBytes = jsoncount::uint64(r, "footprintBytes");
    t.peakFootprintBytes = jsoncount::uint64(r, "peakFootprintBytes");
    t.entryFootprintBytes = jsoncount::optionalUInt64(r, "entryFootprintBytes");
    t.residentBytes = jsoncount::uint64(r, "residentBytes");
    t.availableBytes = jsoncount::optionalUInt64(r, "availableBytes");
    t.mlxActiveBytes = jsoncount::uint64(r, "mlxActiveBytes");
    t.mlxCacheBytes = jsoncount::uint64(r, "mlxCacheBytes");
    t.mlxPeakBytes = jsoncount::uint64(r, "mlxPeakBytes");
    const auto thermal = r.member("thermalState");
    const auto state = thermalStateNameFromRawValue(thermal.string());
    // Needed before the dereference below, which has no value to read for an unrecognised name.
    if (!state) thermal.fail("a thermal state name");
    t.thermalState = *state;
    t.lowPowerMode = r.boolean("lowPowerMode");
    if (const auto battery = optionalNumber(r, "batteryLevel")) t.batteryLevel = static_cast<float>(*battery);
    // An absent key leaves the optional empty, while an empty object gives a present
    // instrumentation with no groups; equality treats these as different.
    if (const auto m = r.optionalMember("instrumentation")) t.instrumentation = decodeInstrumentation(*m);
    return t;
}

// Stores the raw counts and the interval only; the rates are derived again after decoding. An
// infinite or NaN interval is refused here, whereas a zero one is written and merely gives no
// rates.
nlohmann::json encodeRunPayloadFlowSample(const RunPayloadFlowSample& s, const RecordCoding& coding) {
    Writer w;
    w.put("sequence", s.sequence);
    w.put("at", coding.encodeDate(s.at));
    w.number("intervalSeconds", s.intervalSeconds);
    w.put("deterministicBytes", s.deterministicBytes);
    w.put("expertBytes", s.expertBytes);
    w.put("didOverflow", s.didOverflow);
    return std::move(w.json);
}

RunPayloadFlowSample decodeRunPayloadFlowSample(const StrictReader& r, const RecordCoding& coding) {
    // The order follows the fields of RunPayloadFlowSample; the braces also fix evaluation from
    // left to right, so sequence is read first.
    return {jsoncount::uint64(r, "sequence"),    coding.decodeDate(r.member("at")),
            r.number("intervalSeconds"),         jsoncount::uint64(r, "deterministicBytes"),
            jsoncount::uint64(r, "expertBytes"), r.boolean("didOverflow")};
}

}  // namespace corvane
