/*
 * Lets go of what a run still holds after its workload and notes each step in the caller's record.
 */
#include "runners/engine/RunTeardown.hpp"

#include "runners/memory/RunMemoryRelief.hpp"
#include "storage-locations/manager/StorageScope.hpp"
#include "tensor/memory/Allocator.hpp"

namespace corvane {

void releaseRunHoldings(RunTeardownRecord& record, const RunRequest& request, const RunCancellation& cancellation,
                        bool relievesMemory) {
    record.workloadReleased = true;
    cancellation.payloadFlow()->emitSample(true);
    if (request.artifact.scope) {
        record.scopeWasHeld = true;
        request.artifact.scope->release();
        record.scopeReleased = request.artifact.scope->isReleased();
    }
    if (relievesMemory) relieveRunMemory();
    // Read after the relief; when relief is skipped, this is whatever the cache still holds.
    record.mlxCacheBytesAfterClear = static_cast<std::uint64_t>(tensor::get_cache_memory());
}

}  // namespace corvane
