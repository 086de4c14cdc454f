#include "qwen4/run/Qwen4ReadPath.hpp"

#include "storage/core/ByteSize.hpp"

namespace corvane {

std::string Qwen4ReadPath::text() const {
    const std::uint64_t dense = reads.kind(ReadKind::dense).bytesLanded + reads.kind(ReadKind::other).bytesLanded;
    const std::string bytes = "dense " + formatByteCount(dense) + " and expert " +
                              formatByteCount(reads.kind(ReadKind::expert).bytesLanded) + " read";
    const std::string engine = reads.engine + " at queue depth " + std::to_string(reads.queueDepth);
    if (!uncachedRequested) return "page cache: " + bytes + "; " + engine;
    return "uncached: " + bytes + ", " + formatByteCount(reads.directBytes) + " direct + " +
           formatByteCount(reads.cacheDroppedBytes) + " dropped + " + formatByteCount(reads.cachedBytes) +
           " through the cache; " + engine;
}

}  // namespace corvane
