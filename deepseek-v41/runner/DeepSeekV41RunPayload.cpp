/*
 * Applies the rules for which optional figures a V4.1 run document carries, then turns the payload
 * into JSON and bytes. The setters run while the engine fills the payload and leave a figure unset
 * when it would say nothing. The encoder writes the shared fields first and V4.1's own after them,
 * skipping unset optionals, and ends with a check that every number is finite. The byte form wraps
 * that encoder, so a failed check there means no document instead of an exception.
 */
#include "deepseek-v41/runner/DeepSeekV41RunPayload.hpp"

#include <algorithm>

#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

// Each figure is judged by itself. With 1000, 512 and 1 the document gets a first block of 1000,
// passes of 512 and 2 passes, and no later block, because a later block of one id is not worth a
// figure.
void DeepSeekV41RunPayload::setBlockFigures(std::int64_t firstBlockTokenCount, std::int64_t prefillPassTokenCount,
                                            std::int64_t laterBlockTokenCount) {
    // Cleared first so that a second call with smaller counts leaves nothing behind from the
    // earlier one.
    firstBlockTokens.reset();
    prefillPassTokens.reset();
    prefillPasses.reset();
    laterBlockTokens.reset();
    if (firstBlockTokenCount >= 1) firstBlockTokens = firstBlockTokenCount;
    if (prefillPassTokenCount >= 1) {
        prefillPassTokens = prefillPassTokenCount;
        // Rounds up, as a partly filled last pass is still a pass: 1025 ids in passes of 512 take
        // 3. A negative first block is treated as 0 and gives 0 passes.
        prefillPasses = ceilingDivide(std::max<std::int64_t>(firstBlockTokenCount, 0), prefillPassTokenCount);
    }
    if (laterBlockTokenCount >= 2) laterBlockTokens = laterBlockTokenCount;
}

void DeepSeekV41RunPayload::setResidentExperts(std::uint64_t bytes, std::int64_t tileReads, std::int64_t tileHits) {
    residentExpertBytes.reset();
    residentExpertTileReads.reset();
    residentExpertTileHits.reset();
    // The three figures are present or absent together; without bytes the read and hit counts are
    // dropped even when they are not zero.
    if (bytes == 0) return;
    residentExpertBytes = bytes;
    residentExpertTileReads = tileReads;
    residentExpertTileHits = tileHits;
}

nlohmann::json encodeDeepSeekV41RunPayload(const DeepSeekV41RunPayload& p) {
    nlohmann::json json = nlohmann::json::object();
    // Goes first into the empty object; a key assigned below replaces a shared one of the same
    // name.
    encodePhasedRunDocument(p, json);
    json["inferenceRepository"] = p.inferenceRepository;
    json["inferenceRevision"] = p.inferenceRevision;
    // An unset optional leaves its key out entirely instead of writing null, so a reader must
    // treat a missing key as "not applicable". Plain counters are written even at 0.
    if (p.productMemoryPlan) json["productMemoryPlan"] = *p.productMemoryPlan;
    if (p.firstBlockTokens) json["firstBlockTokens"] = *p.firstBlockTokens;
    if (p.prefillPassTokens) json["prefillPassTokens"] = *p.prefillPassTokens;
    if (p.prefillPasses) json["prefillPasses"] = *p.prefillPasses;
    if (p.laterBlockTokens) json["laterBlockTokens"] = *p.laterBlockTokens;
    json["entryFootprintBytes"] = p.entryFootprintBytes;
    json["absolutePeakFootprintBytes"] = p.absolutePeakFootprintBytes;
    json["pinnedResidentBytes"] = p.pinnedResidentBytes;
    json["pinnedBlockCount"] = p.pinnedBlockCount;
    json["pinnedOutputHead"] = p.pinnedOutputHead;
    json["expertTileReads"] = p.expertTileReads;
    json["expertTileHits"] = p.expertTileHits;
    json["prefillExpertTileReads"] = p.prefillExpertTileReads;
    json["prefillExpertTileHits"] = p.prefillExpertTileHits;
    json["decodeExpertTileReads"] = p.decodeExpertTileReads;
    json["decodeExpertTileHits"] = p.decodeExpertTileHits;
    if (p.residentExpertBytes) json["residentExpertBytes"] = *p.residentExpertBytes;
    if (p.residentExpertTileReads) json["residentExpertTileReads"] = *p.residentExpertTileReads;
    if (p.residentExpertTileHits) json["residentExpertTileHits"] = *p.residentExpertTileHits;
    if (p.session) json["session"] = *p.session;
    if (p.hostRetainedMemory) json["hostRetainedMemory"] = *p.hostRetainedMemory;
    if (p.profile) json["profile"] = *p.profile;
    if (p.instruments) json["instruments"] = *p.instruments;
    json["denseReadAheadDepth"] = p.denseReadAheadDepth;
    json["denseReadAheadBytes"] = p.denseReadAheadBytes;
    if (p.readPipeline) json["readPipeline"] = *p.readPipeline;
    json["referenceComparison"] = p.referenceComparison;
    // Nested values written by their own coders are walked too: any NaN or infinity fails the document.
    requireFiniteRunDocument(json);
    return json;
}

std::optional<std::vector<std::uint8_t>> deepSeekV41RunDocumentBytes(const DeepSeekV41RunPayload& payload) {
    // The encoder is passed as a callable so that it runs inside the helper, where its exception
    // for a number that is not finite becomes an absent result.
    return decodeRunDocumentBytes([&] { return encodeDeepSeekV41RunPayload(payload); });
}

}  // namespace corvane
