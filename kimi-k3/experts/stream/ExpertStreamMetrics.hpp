// The report of one expert stream engine run: what ran (build, device, system, configuration,
// thermal state), the workload, the deterministic and expert byte streams, the expert pool as a
// cache, memory, who waited for whom, per-window timing, the routing locality of the trace and of
// the selections the run made, and notes. Plain values; JSON with sorted keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "experts/routing/RoutingTrace.hpp"
#include "storage/environment/DeviceInfo.hpp"
#include "storage/pool/BufferPoolStatistics.hpp"
#include "storage/reader/TileReaderStatistics.hpp"
#include "storage/stats/LatencyStatistics.hpp"

namespace corvane {

class StrictReader;

struct ExpertStreamMetrics {
    struct Run {
        std::int64_t schemaVersion = 1;
        std::string timestamp;  // ISO 8601 UTC to the second, "Z"
        std::string gitRevision;
        DeviceInfo device;
        OSInfo os;
        std::string configuration;
        std::string thermalState;
        friend bool operator==(const Run&, const Run&) = default;
    };

    struct Workload {
        std::int64_t tokens = 0;
        std::vector<std::int64_t> layers;
        std::int64_t expertsPerToken = 0;
        std::int64_t expertsPerLayer = 0;
        std::string trace;
        std::string traceDistribution;
        std::uint64_t traceSeed = 0;
        bool routedByRealRouter = false;
        std::string granularity;
        std::string readsPerExpert;
        std::vector<std::string> computedDeterministicRoles;
        std::vector<std::string> streamedOnlyDeterministicRoles;
        std::string gatherProgram;
        std::int64_t expertsPerDispatch = 1;
        std::int64_t expertGatherDispatches = 0;
        double expertGatherDispatchesPerToken = 0;
        friend bool operator==(const Workload&, const Workload&) = default;
    };

    struct StreamIO {
        std::uint64_t bytesRequested = 0;
        std::uint64_t bytesRead = 0;
        bool byteAccountingOverflowed = false;
        std::int64_t readCount = 0;
        std::int64_t shortReadCount = 0;
        std::int64_t errorCount = 0;
        std::optional<std::string> firstError;
        std::optional<LatencyStatistics> latency;
        double bytesPerToken = 0;
        double throughputMBPerSecond = 0;
        // Only when the readers keep bytes out of the page cache: the routes the reads took. Written
        // under "uncachedReads" with "uncachedReadPath" beside it; left out otherwise.
        std::optional<UncachedReadRoutes> uncachedReads;

        // bytesRequested - bytesRead, or 0 when more was read.
        std::uint64_t unreadBytes() const { return bytesRequested > bytesRead ? bytesRequested - bytesRead : 0; }
        bool byteAccountingBalances() const { return !byteAccountingOverflowed && bytesRequested == bytesRead; }
        friend bool operator==(const StreamIO&, const StreamIO&) = default;
    };

    struct Cache {
        std::string policy;
        std::int64_t budgetBytes = 0;
        double budgetExpertsEquivalent = 0;
        std::int64_t slotCount = 0;
        std::int64_t slotBytes = 0;
        std::int64_t pinnedRegionCount = 0;
        std::int64_t pinnedExpertCount = 0;
        std::int64_t hits = 0;
        std::int64_t misses = 0;
        double hitRate = 0;
        std::int64_t evictions = 0;
        std::int64_t admissions = 0;
        std::int64_t rejectedAdmissions = 0;
        friend bool operator==(const Cache&, const Cache&) = default;
    };

    struct Memory {
        std::int64_t expertPoolBudgetBytes = 0;
        std::int64_t expertPoolPeakBytes = 0;
        std::int64_t expertPoolPeakSlots = 0;
        std::int64_t deterministicPoolBudgetBytes = 0;
        std::int64_t deterministicPoolPeakBytes = 0;
        std::int64_t totalPagerBudgetBytes = 0;
        std::int64_t mlxPeakBytes = 0;
        std::int64_t mlxCacheLimitBytes = 0;
        std::optional<std::uint64_t> processPeakResidentBytes;
        std::optional<std::uint64_t> processResidentBytes;
        std::vector<std::string> poolFaults;
        // True only when a memory budget was stated and the process's peak footprint plus the array
        // library's peak stayed within it; the notes say which figures were compared.
        bool budgetRespected = false;
        SlotCensus finalCensus;
        friend bool operator==(const Memory&, const Memory&) = default;
    };

    struct Stalls {
        double computeWaitedOnIOSeconds = 0;
        double readerWaitedOnSlotSeconds = 0;
        double computeSeconds = 0;
        double wallSeconds = 0;
        double ioWaitFraction = 0;
        double overlapFraction = 0;
        friend bool operator==(const Stalls&, const Stalls&) = default;
    };

    struct Window {
        std::string label;  // "tokens <first>..<<end>"
        std::int64_t firstToken = 0;
        std::int64_t tokenCount = 0;
        double seconds = 0;
        double tokensPerSecond = 0;
        std::uint64_t bytesRead = 0;
        bool byteAccountingOverflowed = false;
        double throughputMBPerSecond = 0;
        std::string thermalState;
        friend bool operator==(const Window&, const Window&) = default;
    };

    Run run;
    Workload workload;
    StreamIO deterministic;
    StreamIO expert;
    double combinedThroughputMBPerSecond = 0;
    double deterministicToExpertByteRatio = 0;
    bool timingAccountingOverflowed = false;
    Cache cache;
    Memory memory;
    Stalls stalls;
    std::vector<Window> timing;
    double tokensPerSecond = 0;
    double secondsPerToken = 0;
    double wallSeconds = 0;
    std::vector<RoutingTrace::Locality> localityByLayer;
    std::vector<RoutingTrace::Locality> realizedLocality;
    std::vector<std::string> notes;

    static constexpr const char* saturationNote =
        "byte accounting saturated; byte-derived conclusions are indeterminate";

    // Pretty-printed, keys sorted at every level; the four optional keys left out when absent.
    // Throws JSONEncodingError for a number that is not finite.
    std::string jsonData() const;
    // jsonData written to the file (created or replaced; a plain write). Encoding and file errors
    // propagate; nothing is written when encoding fails.
    void write(const std::string& path) const;
    // Every key required except firstError, latency and the two process sizes. Throws StrictReadError.
    static ExpertStreamMetrics read(const StrictReader& object);

    friend bool operator==(const ExpertStreamMetrics&, const ExpertStreamMetrics&) = default;
};

void to_json(nlohmann::json& json, const ExpertStreamMetrics& metrics);
void from_json(const nlohmann::json& json, ExpertStreamMetrics& metrics);

}  // namespace corvane
