// A run's weight reads as its read pipeline counted them, in the read accounting's two figures:
// the dense bytes are the dense and other reads that landed (layers or blocks, output head,
// embedding and table rows), the expert bytes the routed-expert reads that landed.
#pragma once

#include <cstdint>

#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "storage/pipeline/ReadPipelineCounters.hpp"

namespace corvane {

// The landed figures beside `pinnedServedBytes` (what the pinned tier served, which the pipeline
// does not see). A dense sum past UInt64.max saturates and marks the accounting overflowed, as
// does `didOverflow`.
DeepSeekV4ReadAccountingSnapshot pipelineReadAccounting(const ReadPipelineCounters& counters,
                                                        std::uint64_t pinnedServedBytes, bool didOverflow = false);

}  // namespace corvane
