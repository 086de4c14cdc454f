/*
 * Formats one log line from two reads of the pipeline, its counters and its arena's pages.
 */
#include "runners/admission/ReadPipelineLine.hpp"

#include "storage/core/ByteSize.hpp"

namespace corvane {

std::string readPipelineLine(const ReadPipeline& pipeline, const std::string& terms) {
    const ReadPipelineCounters counters = pipeline.counters();
    const ReadBufferPages pages = pipeline.arenaPages();
    // The arena's count is cast to unsigned for formatByteCount. Without a fallback reason the
    // backing stands alone, with no empty parentheses after it.
    return "read pipeline: " + counters.engine + ", queue depth " + std::to_string(counters.queueDepth) + ", arena " +
           formatByteCount(static_cast<std::uint64_t>(counters.arenaBytes)) + " (" + terms + "), " + pages.backing +
           (pages.fallbackReason ? " (" + *pages.fallbackReason + ")" : std::string()) +
           (counters.registeredArena ? ", registered with the ring" : "");
}

}  // namespace corvane
