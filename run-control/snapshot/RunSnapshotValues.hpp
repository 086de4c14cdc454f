// The small values a run snapshot is built from and the instrument panel draws: byte-flow samples,
// read-ahead and stall figures, the layer ladder's cells, why a run halted and whether a measured
// figure can be trusted. Equality is field by field; doubles compare numerically, so a value holding
// a NaN is unequal even to itself and assigning it always counts as a change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/json/DateText.hpp"
#include "runs/contract/RunError.hpp"
#include "runs/contract/RunRecords.hpp"
#include "runs/contract/RunTelemetry.hpp"

namespace corvane {

struct FlowSample {
    std::optional<std::uint64_t> sequence;
    SystemTime at;
    double deterministicBytesPerSecond = 0;
    double expertBytesPerSecond = 0;

    // The sequence number's decimal text, or "legacy-" and the time in seconds since 2001-01-01
    // (shortest round-tripping text) for a sample without one.
    std::string id() const;
    // The payload-flow sample's rates; absent when the sample has no usable rates.
    static std::optional<FlowSample> fromPayloadFlow(const RunPayloadFlowSample& sample);

    bool operator==(const FlowSample&) const = default;
};

// The read-ahead stager's counters as last reported: the telemetry's read-ahead figures as they
// arrive, byte counts in their unsigned type.
using ReadAheadAccounting = RunReadAheadTelemetry;

struct StallAccounting {
    double computeSeconds = 0;
    double computeWaitedOnIOSeconds = 0;
    double wallSeconds = 0;
    double achievedBytesPerSecond = 0;

    // Compute is wall minus waiting (never below 0); the rate is expert bytes over the waiting
    // seconds, 0 without waiting.
    static StallAccounting fromExpertTelemetry(const RunExpertTelemetry& expert);
    bool operator==(const StallAccounting&) const = default;
};

struct LayerCell {
    enum class Status { pending, staged, computing, done };

    std::int64_t index = 0;
    Status status = Status::pending;
    std::int64_t storedBytes = 0;
    std::int64_t widenedBytes = 0;
    std::optional<double> wallSeconds;
    bool wasStaged = false;

    std::int64_t id() const { return index; }
    bool operator==(const LayerCell&) const = default;
};

std::string_view rawValue(LayerCell::Status status);
// Exactly "pending", "staged", "computing" or "done"; any other text (other case, spaces) is absent.
std::optional<LayerCell::Status> layerCellStatusFromRawValue(std::string_view text);

struct RunFault {
    struct Kind {
        struct StoragePOSIX {
            std::string operation;
            std::string path;
            std::int32_t code = 0;
            std::int64_t layer = 0;
            bool operator==(const StoragePOSIX&) const = default;
        };
        struct ShortRead {
            std::string operation;
            std::string path;
            std::uint64_t offset = 0;
            std::int64_t expected = 0;
            std::int64_t actual = 0;
            bool operator==(const ShortRead&) const = default;
        };
        struct StorageInvalidArgument {
            std::string text;
            bool operator==(const StorageInvalidArgument&) const = default;
        };
        struct StorageEnvironmentUnavailable {
            std::string text;
            bool operator==(const StorageEnvironmentUnavailable&) const = default;
        };
        // Peak and declared bytes as the run reports them: unsigned 64-bit, never narrowed.
        struct BudgetExceeded {
            std::uint64_t peakBytes = 0;
            std::uint64_t declaredBytes = 0;
            bool operator==(const BudgetExceeded&) const = default;
        };
        struct Thermal {
            ThermalStateName state = ThermalStateName::unknown;
            bool operator==(const Thermal&) const = default;
        };
        struct RunnerRefused {
            RunError error;
            bool operator==(const RunnerRefused&) const = default;
        };
        using Value = std::variant<StoragePOSIX, ShortRead, StorageInvalidArgument, StorageEnvironmentUnavailable,
                                   BudgetExceeded, Thermal, RunnerRefused>;

        Value value;

        template <class Case>
        const Case* as() const {
            return std::get_if<Case>(&value);
        }
        bool operator==(const Kind&) const = default;
    };

    Kind kind;
    SystemTime at;
    std::optional<std::int64_t> bytesReadSoFar;
    std::int64_t tokensCompleted = 0;

    bool operator==(const RunFault&) const = default;
};

struct MetricEvidenceStatus {
    struct Failed {
        std::string reason;
        bool operator==(const Failed&) const = default;
    };
    struct NotReported {
        bool operator==(const NotReported&) const = default;
    };
    struct Valid {
        bool operator==(const Valid&) const = default;
    };
    std::variant<Failed, NotReported, Valid> value;

    static MetricEvidenceStatus failed(std::string reason) { return {Failed{std::move(reason)}}; }
    static MetricEvidenceStatus notReported() { return {NotReported{}}; }
    static MetricEvidenceStatus valid() { return {Valid{}}; }
    bool operator==(const MetricEvidenceStatus&) const = default;
};

struct CacheStrip {
    std::optional<std::string> policy;
    std::optional<std::int64_t> hits;
    std::optional<std::int64_t> misses;
    std::optional<std::int64_t> evictions;
    std::optional<std::int64_t> rejectedAdmissions;
    std::optional<std::int64_t> pinnedExpertCount;
    bool operator==(const CacheStrip&) const = default;
};

struct ReproducibilityFooter {
    std::string samplingMode;
    std::int64_t tokenID = 0;
    std::optional<double> top1Top2Gap;
    std::string logitsDigest;
    std::optional<bool> matchesPreviousRun;
    bool operator==(const ReproducibilityFooter&) const = default;
};

}  // namespace corvane
