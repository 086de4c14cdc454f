/*
 * Folds the pipeline's landed bytes per read kind into one accounting snapshot.
 */
#include "runners/engine/PipelineReadAccounting.hpp"

#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

DeepSeekV4ReadAccountingSnapshot pipelineReadAccounting(const ReadPipelineCounters& counters,
                                                        std::uint64_t pinnedServedBytes, bool didOverflow) {
    // Empty when the sum does not fit 64 bits; that one result then gives both the saturated
    // figure and the overflow mark.
    const auto dense =
        checkedAdd(counters.kind(ReadKind::dense).bytesLanded, counters.kind(ReadKind::other).bytesLanded);
    return DeepSeekV4ReadAccountingSnapshot(dense.value_or(UINT64_MAX), counters.kind(ReadKind::expert).bytesLanded,
                                            pinnedServedBytes, didOverflow || !dense);
}

}  // namespace corvane
