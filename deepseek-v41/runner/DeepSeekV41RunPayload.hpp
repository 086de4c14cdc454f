// The JSON run document every finished or cancelled V4.1 run hands back
// ("deepseek-v41-decode-run.json"): what was asked and produced, the time each pass took, memory
// against the budget, the plan or pin plan honoured, expert tile traffic, the teardown findings,
// what the run did with its conversation's session, retained host memory, the instruments in force
// and the reach into the reference comparison. Encoded
// as the other run documents are: pretty-printed, keys sorted, "/" written "\/", dates as seconds
// since 2001-01-01, absent values left out, and no document at all when a number is not finite.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deepseek-v41/profile/DeepSeekV41DecodeProfileRecorder.hpp"
#include "deepseek-v41/runner-session/DeepSeekV41SessionRecord.hpp"
#include "deepseek-v41/runner/DeepSeekV41HostRetainedMemoryRecord.hpp"
#include "deepseek-v41/runner/DeepSeekV41Instruments.hpp"
#include "deepseek-v41/runner/DeepSeekV41ProductMemoryPlan.hpp"
#include "deepseek-v41/runner/DeepSeekV41ReferenceCoverage.hpp"
#include "deepseek-v41/session/DeepSeekV41UpstreamInference.hpp"
#include "platform/json/StrictReader.hpp"
#include "runners/documents/PhasedRunDocument.hpp"

namespace corvane {

inline constexpr const char* deepSeekV41RunDocumentFilename = "deepseek-v41-decode-run.json";

// The shared fields (runners/documents) and V4.1's own.
struct DeepSeekV41RunPayload : PhasedRunDocument {
    DeepSeekV41RunPayload() {
        runner = "deepseek-v41-decode";
        byteAccountingReported = true;
        budgetRespected = true;
    }

    std::string inferenceRepository{DeepSeekV41UpstreamInference::repository};
    std::string inferenceRevision{DeepSeekV41UpstreamInference::revision};
    std::optional<DeepSeekV41ProductMemoryPlan> productMemoryPlan;
    std::optional<std::int64_t> firstBlockTokens;
    std::optional<std::int64_t> prefillPassTokens;
    std::optional<std::int64_t> prefillPasses;
    std::optional<std::int64_t> laterBlockTokens;
    std::uint64_t entryFootprintBytes = 0;
    std::uint64_t absolutePeakFootprintBytes = 0;
    std::uint64_t pinnedResidentBytes = 0;
    std::int64_t pinnedBlockCount = 0;
    bool pinnedOutputHead = false;
    std::int64_t expertTileReads = 0;
    std::int64_t expertTileHits = 0;
    std::int64_t prefillExpertTileReads = 0;
    std::int64_t prefillExpertTileHits = 0;
    std::int64_t decodeExpertTileReads = 0;
    std::int64_t decodeExpertTileHits = 0;
    std::optional<std::uint64_t> residentExpertBytes;
    std::optional<std::int64_t> residentExpertTileReads;
    std::optional<std::int64_t> residentExpertTileHits;
    // Present when the run kept a session account (it was given session options).
    std::optional<DeepSeekV41SessionRecord> session;
    std::optional<DeepSeekV41HostRetainedMemoryRecord> hostRetainedMemory;
    std::optional<DeepSeekV41DecodeProfileRecorder::Record> profile;
    std::optional<DeepSeekV41InstrumentRecord> instruments;
    std::int64_t denseReadAheadDepth = 0;
    std::uint64_t denseReadAheadBytes = 0;
    // The read pipeline over the decode passes: its queue depth, arena, counters and the shares of
    // the passes' time (an object as the engine writes it); absent before decoding.
    std::optional<nlohmann::json> readPipeline;
    DeepSeekV41ReferenceCoverage referenceComparison;

    // The prompt's block figures, each written only when it says something: the first block from 1
    // id, the pass size (with the passes the first block takes) from 1, later blocks from 2.
    void setBlockFigures(std::int64_t firstBlockTokenCount, std::int64_t prefillPassTokenCount,
                         std::int64_t laterBlockTokenCount);
    // The resident expert pools' figures, written only when they hold bytes.
    void setResidentExperts(std::uint64_t bytes, std::int64_t tileReads, std::int64_t tileHits);
};

// The document's JSON value; throws JSONEncodingError naming the first number that is not finite.
nlohmann::json encodeDeepSeekV41RunPayload(const DeepSeekV41RunPayload& payload);
// The document's bytes, or absent when any number in it is not finite.
std::optional<std::vector<std::uint8_t>> deepSeekV41RunDocumentBytes(const DeepSeekV41RunPayload& payload);

}  // namespace corvane
