// What a run measures, as immutable values: the telemetry sample of a run's event stream and
// summary (time, rates, bytes read, budget and memory, thermal and power state, optional expert,
// read-ahead and budget-sentry figures) and the byte-flow sample of the payload-flow stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json/DateText.hpp"
#include "platform/json/StrictReader.hpp"
#include "runs/common/RecordCoding.hpp"

namespace corvane {

enum class ThermalStateName { nominal, fair, serious, critical, unknown };
enum class RunGenerationStage { preparing, prefill, decode, terminal };

std::string_view rawValue(ThermalStateName state);
std::optional<ThermalStateName> thermalStateNameFromRawValue(std::string_view text);
std::string_view rawValue(RunGenerationStage stage);
std::optional<RunGenerationStage> runGenerationStageFromRawValue(std::string_view text);

struct ByteAccounting {
    std::uint64_t totalBytesRead = 0;
    std::optional<std::uint64_t> deterministicBytesRead;
    std::optional<std::uint64_t> expertBytesRead;

    // This (later) count over an earlier one; absent when a count went backwards or the parts do
    // not add up to the total's growth.
    std::optional<ByteAccounting> delta(const ByteAccounting& earlier) const;
    // Total minus both parts; absent when a part is absent or they exceed the total.
    std::optional<std::uint64_t> unattributedBytesRead() const;
    // True without a split; otherwise whether the parts add up to the total exactly.
    bool isSplitConsistent() const;

    bool operator==(const ByteAccounting&) const = default;
};

struct RunExpertTelemetry {
    double phaseSeconds = 0;
    double ioWaitSeconds = 0;
    std::uint64_t bytesRead = 0;
    std::string cachePolicy;
    std::int64_t cacheHits = 0;
    std::int64_t cacheMisses = 0;
    std::int64_t cacheEvictions = 0;
    std::int64_t cacheRejectedAdmissions = 0;
    std::int64_t pinnedExpertCount = 0;
    bool operator==(const RunExpertTelemetry&) const = default;
};

struct RunReadAheadTelemetry {
    std::int64_t depth = 0;
    std::uint64_t stagedBytes = 0;
    std::uint64_t peakStagedBytes = 0;
    std::uint64_t materialisedStagedBytes = 0;
    std::uint64_t discardedStagedBytes = 0;
    std::uint64_t outstandingStagedBytes = 0;
    double prefetchWaitSeconds = 0;
    double stageReadSeconds = 0;
    std::optional<std::int64_t> nonFreeSlots;
    bool operator==(const RunReadAheadTelemetry&) const = default;
};

struct RunBudgetSentryTelemetry {
    std::uint64_t checks = 0;
    std::uint64_t worstOvershootBytes = 0;
    std::uint64_t allowanceBytes = 0;
    bool operator==(const RunBudgetSentryTelemetry&) const = default;
};

struct RunInstrumentationTelemetry {
    std::optional<RunExpertTelemetry> expert;
    std::optional<RunReadAheadTelemetry> readAhead;
    std::optional<RunBudgetSentryTelemetry> budgetSentry;

    // A sample without instrumentation carries an absent instrumentation, not three absent parts.
    static std::optional<RunInstrumentationTelemetry> none() { return std::nullopt; }
    bool operator==(const RunInstrumentationTelemetry&) const = default;
};

struct RunTelemetry {
    SystemTime at;
    double elapsed = 0;
    std::string phase;
    std::optional<RunGenerationStage> generationStage;
    std::optional<double> tokensPerSecond;
    ByteAccounting bytes;
    std::optional<double> bytesPerSecond;
    std::optional<ByteAccounting> completedTokenBytes;
    std::optional<ByteAccounting> prefillBytes;
    std::optional<std::uint64_t> bytesPerToken;
    std::optional<double> prefillSeconds;
    std::optional<double> decodeSeconds;
    std::optional<std::int64_t> decodeTokensCompleted;
    std::optional<bool> byteAccountingReported;
    std::uint64_t declaredBudgetBytes = 0;
    std::uint64_t footprintBytes = 0;
    std::uint64_t peakFootprintBytes = 0;
    std::optional<std::uint64_t> entryFootprintBytes;  // never 0 when present
    std::uint64_t residentBytes = 0;
    std::optional<std::uint64_t> availableBytes;
    std::uint64_t mlxActiveBytes = 0;
    std::uint64_t mlxCacheBytes = 0;
    std::uint64_t mlxPeakBytes = 0;
    ThermalStateName thermalState = ThermalStateName::unknown;
    bool lowPowerMode = false;
    std::optional<float> batteryLevel;
    std::optional<RunInstrumentationTelemetry> instrumentation;

    // An entry footprint of 0 is stored as absent.
    void setEntryFootprintBytes(std::optional<std::uint64_t> bytes) {
        entryFootprintBytes = bytes && *bytes != 0 ? bytes : std::nullopt;
    }

    double peakBudgetFraction() const;
    bool hasEntryFootprint() const { return entryFootprintBytes.has_value(); }
    std::uint64_t footprintGrowthBytes() const;
    std::uint64_t budgetHeadroomBytes() const;
    bool isWithinBudget() const { return peakFootprintBytes <= declaredBudgetBytes; }
    bool isByteAccountingReported() const { return byteAccountingReported.value_or(true); }

    bool operator==(const RunTelemetry&) const = default;
};

struct RunPayloadFlowSample {
    std::uint64_t sequence = 0;
    SystemTime at;
    double intervalSeconds = 0;
    std::uint64_t deterministicBytes = 0;
    std::uint64_t expertBytes = 0;
    bool didOverflow = false;

    std::optional<std::uint64_t> totalBytes() const;
    bool hasUsableRates() const;
    std::optional<double> deterministicBytesPerSecond() const;
    std::optional<double> expertBytesPerSecond() const;

    bool operator==(const RunPayloadFlowSample&) const = default;
};

// JSON objects keyed by the field names; absent optionals left out; non-finite numbers refused
// (JSONEncodingError); dates in the coding's form.
nlohmann::json encodeByteAccounting(const ByteAccounting& value);
ByteAccounting decodeByteAccounting(const StrictReader& reader);
nlohmann::json encodeInstrumentation(const RunInstrumentationTelemetry& value);
RunInstrumentationTelemetry decodeInstrumentation(const StrictReader& reader);
nlohmann::json encodeRunTelemetry(const RunTelemetry& value, const RecordCoding& coding = {});
RunTelemetry decodeRunTelemetry(const StrictReader& reader, const RecordCoding& coding = {});
nlohmann::json encodeRunPayloadFlowSample(const RunPayloadFlowSample& value, const RecordCoding& coding = {});
RunPayloadFlowSample decodeRunPayloadFlowSample(const StrictReader& reader, const RecordCoding& coding = {});

}  // namespace corvane
