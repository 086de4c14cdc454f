#include "qwen4/run/Qwen4ReadPath.hpp"

#include "storage/core/ByteSize.hpp"

namespace corvane {

namespace {

std::uint64_t since(std::uint64_t now, std::uint64_t before) { return now >= before ? now - before : 0; }

}  // namespace

std::string Qwen4ReadPath::text() const {
    if (!uncachedRequested) return "page cache";
    return "uncached: dense " + formatByteCount(dense.directBytes) + " direct + " +
           formatByteCount(dense.cacheDroppedBytes) + " dropped, expert " + formatByteCount(expert.directBytes) +
           " direct + " + formatByteCount(expert.cacheDroppedBytes) + " dropped; n-gram rows through the page cache";
}

UncachedRouteCounts qwen4RoutesSince(const UncachedRouteCounts& now, const UncachedRouteCounts& before) {
    return {since(now.directRequests, before.directRequests), since(now.directBytes, before.directBytes),
            since(now.cacheDroppedRequests, before.cacheDroppedRequests),
            since(now.cacheDroppedBytes, before.cacheDroppedBytes)};
}

}  // namespace corvane
