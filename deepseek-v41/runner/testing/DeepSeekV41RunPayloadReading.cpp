/*
 * Fills a payload member by member from a strict reader, starting with what
 * decodePhasedRunDocument takes and ending with the reference comparison. Nested records arrive as
 * sub-readers and go one of three ways: through their own decode, through a JSON conversion, or
 * kept as raw JSON. Optional ones that the document lacks leave the payload's initial value, and a
 * read that throws ends the decoding with no payload returned.
 */
#include "deepseek-v41/runner/testing/DeepSeekV41RunPayloadReading.hpp"

namespace corvane {

namespace {

// Leaves the strict reader and converts its raw JSON through the from_json that nlohmann's library
// finds for T, so the checks inside the record are those of that conversion.
template <typename T>
T decoded(const StrictReader& reader) {
    return reader.json().get<T>();
}

}  // namespace

DeepSeekV41RunPayload decodeDeepSeekV41RunPayload(const StrictReader& r) {
    DeepSeekV41RunPayload p;
    decodePhasedRunDocument(r, p);
    p.inferenceRepository = r.string("inferenceRepository");
    p.inferenceRevision = r.string("inferenceRevision");
    if (const auto plan = r.optionalMember("productMemoryPlan")) {
        p.productMemoryPlan = DeepSeekV41ProductMemoryPlan::decode(*plan);
    }
    p.firstBlockTokens = r.optionalInt64("firstBlockTokens");
    p.prefillPassTokens = r.optionalInt64("prefillPassTokens");
    p.prefillPasses = r.optionalInt64("prefillPasses");
    p.laterBlockTokens = r.optionalInt64("laterBlockTokens");
    p.entryFootprintBytes = r.uint64("entryFootprintBytes");
    p.absolutePeakFootprintBytes = r.uint64("absolutePeakFootprintBytes");
    p.pinnedResidentBytes = r.uint64("pinnedResidentBytes");
    p.pinnedBlockCount = r.int64("pinnedBlockCount");
    p.pinnedOutputHead = r.boolean("pinnedOutputHead");
    // The totals and their prefill and decode shares are each taken as written; none is computed
    // from the others.
    p.expertTileReads = r.int64("expertTileReads");
    p.expertTileHits = r.int64("expertTileHits");
    p.prefillExpertTileReads = r.int64("prefillExpertTileReads");
    p.prefillExpertTileHits = r.int64("prefillExpertTileHits");
    p.decodeExpertTileReads = r.int64("decodeExpertTileReads");
    p.decodeExpertTileHits = r.int64("decodeExpertTileHits");
    p.residentExpertBytes = r.optionalUInt64("residentExpertBytes");
    p.residentExpertTileReads = r.optionalInt64("residentExpertTileReads");
    p.residentExpertTileHits = r.optionalInt64("residentExpertTileHits");
    if (const auto session = r.optionalMember("session")) p.session = DeepSeekV41SessionRecord::decode(*session);
    if (const auto record = r.optionalMember("hostRetainedMemory")) {
        p.hostRetainedMemory = decoded<DeepSeekV41HostRetainedMemoryRecord>(*record);
    }
    if (const auto profile = r.optionalMember("profile")) {
        p.profile = decoded<DeepSeekV41DecodeProfileRecorder::Record>(*profile);
    }
    if (const auto instruments = r.optionalMember("instruments")) {
        p.instruments = decoded<DeepSeekV41InstrumentRecord>(*instruments);
    }
    p.denseReadAheadDepth = r.int64("denseReadAheadDepth");
    p.denseReadAheadBytes = r.uint64("denseReadAheadBytes");
    if (const auto readPipeline = r.optionalMember("readPipeline")) p.readPipeline = readPipeline->json();
    // Read with member and no branch for absence, unlike the optional records above, so the
    // comparison is expected in each document.
    p.referenceComparison = decoded<DeepSeekV41ReferenceCoverage>(r.member("referenceComparison"));
    return p;
}

}  // namespace corvane
