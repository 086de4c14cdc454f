// The JSON run record every finished or cancelled K3 run hands back ("k3-decode-run.json"): the
// shared run document's fields (runners/documents; the ids spelled "...TokenIds", the handle as its
// raw value), and K3's own: the translated and globals folders, the phase and layer times, the bytes
// read, read-ahead and pinned-tier figures, the teardown findings and where the verified artifact
// was published. Also the ranking of the final logits (top eight, the gap between the first two, the
// non-finite count) and the record's encoding: pretty-printed, keys sorted, "/" written "\/", dates
// as seconds since 2001-01-01, and no record at all when any number in it is not finite.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "experts/coded/CodedRunRecord.hpp"
#include "kimi-k3/runner/K3RunMeasurements.hpp"
#include "runners/documents/DecodeRunDocument.hpp"
#include "runs/contract/RunPhaseSummary.hpp"
#include "runs/contract/RunRecords.hpp"
#include "runs/memory/PinPlan.hpp"
#include "storage/environment/EnvironmentReport.hpp"
#include "storage/pipeline/ReadPipelineCounters.hpp"

namespace corvane {

struct K3TopLogit {
    std::int64_t id = 0;
    double logit = 0;
    bool operator==(const K3TopLogit&) const = default;
};

struct K3ArtifactPublication {
    std::string repository;
    std::string revision;
    bool published = true;
    std::optional<std::string> developmentSetting;
    bool operator==(const K3ArtifactPublication&) const = default;

    // Unpublished when the repository id, lower-cased, begins with "unpublished/"; such a record
    // names the development setting that binds it.
    static K3ArtifactPublication of(const std::string& repository, const std::string& revision);
};

// The user-defaults key under which the application binds a local, unpublished coded K3 artifact.
inline constexpr const char* k3BindUnpublishedCodedSettingName = "corvane.development.bindUnpublishedCodedKimiK3";

// The final logits' ranking: the first eight in rank order (values descending, NaN after every
// number, equal values by lower token id), the gap between the first two and how many values are
// NaN or infinite.
struct K3LogitFindings {
    std::vector<K3TopLogit> top8;
    std::optional<double> top1Top2Gap;  // in float, then widened; with at least two logits
    std::int64_t nonFiniteLogits = 0;
    bool operator==(const K3LogitFindings&) const = default;

    static K3LogitFindings of(const std::vector<float>& logits);
};

// Which read path a run's weight reads took: whether reads around the page cache were asked for,
// and the bytes read with O_DIRECT and those read normally and then dropped from the page cache,
// for the dense weights and the routed experts.
struct K3ReadPath {
    bool uncachedRequested = false;
    std::uint64_t denseDirectBytes = 0;
    std::uint64_t denseCacheDroppedBytes = 0;
    std::uint64_t expertDirectBytes = 0;
    std::uint64_t expertCacheDroppedBytes = 0;
    bool operator==(const K3ReadPath&) const = default;

    // "page cache", or "uncached: dense <a> direct + <b> dropped, expert <c> direct + <d> dropped".
    std::string text() const;
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(K3ReadPath, uncachedRequested, denseDirectBytes, denseCacheDroppedBytes,
                                   expertDirectBytes, expertCacheDroppedBytes)

// The shared run document's fields (runners/documents) and K3's own. The record always names where
// its peak came from ("VmHWM", the kernel's high-water mark over the run, or "sampled") and the
// largest sample beside it, which were not among its original keys.
struct K3RunPayload : DecodeRunDocument {
    K3RunPayload() {
        runner = "k3-decode";
        budgetRespected = true;
        peakFootprintSource = RunPeak::sampledSource;
        sampledPeakFootprintBytes = 0;
    }

    std::string translatedDirectory;
    std::string globalsDirectory;
    std::string configOrigin;
    std::vector<K3TopLogit> top8;
    std::optional<double> top1Top2Gap;
    std::optional<std::int64_t> nonFiniteLogits;
    std::optional<double> minimumRelativeRoutingMargin;
    std::optional<std::int64_t> routingDecisions;
    double translateSeconds = 0;
    double openSeconds = 0;
    std::vector<RunPhaseSummary> phaseSummaries;
    std::vector<double> layerSeconds;
    ByteAccounting bytes;
    bool bytesBalanced = true;
    std::int64_t expertReadCount = 0;
    std::int64_t gatherCount = 0;
    std::int64_t expertPoolBudgetBytes = 0;
    std::uint64_t mlxPeakBytes = 0;
    DeterministicReadAheadMetrics deterministicReadAhead;
    std::vector<std::int64_t> readAheadSkippedLayers;
    PinnedTierMetrics pinnedTier;
    // At a stated scale: the floor and the working reserve the turn was admitted with.
    std::optional<std::uint64_t> statedFloorBytes;
    std::optional<std::uint64_t> workingReserveBytes;
    K3TeardownRecord teardown;
    bool containerCoded = false;
    std::optional<CodedRunRecord> coding;
    std::optional<K3ArtifactPublication> artifactPublication;
    // Not among the record's original keys: the read path the run actually used.
    K3ReadPath readPath;
    // Not among the record's original keys: the read pipeline's counters at the run's end, and the
    // pages that backed its arena.
    std::optional<ReadPipelineCounters> readPipeline;
    std::optional<ReadBufferPages> readArenaPages;
};

// True without a deterministic or an expert part; otherwise whether the parts add up to the total
// without overflow.
bool bytesBalanced(const ByteAccounting& bytes);

// The record's bytes, or absent when any number in it is not finite.
std::optional<std::vector<std::uint8_t>> k3RunRecordBytes(const K3RunPayload& payload);

void to_json(nlohmann::json& json, const K3TopLogit& value);
void to_json(nlohmann::json& json, const K3ArtifactPublication& value);

}  // namespace corvane
