/*
 * Formats a run's read counters as one line of text.
 */
#include "qwen4/run/Qwen4ReadPath.hpp"

#include "runners/engine/PipelineReadAccounting.hpp"
#include "storage/core/ByteSize.hpp"

namespace corvane {

std::string Qwen4ReadPath::text() const {
    // The dense and expert sums come from the shared accounting, so this line agrees with other
    // figures built on it.
    const DeepSeekV4ReadAccountingSnapshot landed = pipelineReadAccounting(reads, 0);
    const std::string bytes = "dense " + formatByteCount(landed.deterministicBytesRead) + " and expert " +
                              formatByteCount(landed.expertBytesRead) + " read";
    const std::string engine = reads.engine + " at queue depth " + std::to_string(reads.queueDepth);
    // The split by route is told only for a run that asked for uncached reads.
    if (!uncachedRequested) return "page cache: " + bytes + "; " + engine;
    return "uncached: " + bytes + ", " + formatByteCount(reads.directBytes) + " direct + " +
           formatByteCount(reads.cacheDroppedBytes) + " dropped + " + formatByteCount(reads.cachedBytes) +
           " through the cache; " + engine;
}

}  // namespace corvane
