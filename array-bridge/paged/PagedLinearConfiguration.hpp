// The settings of one paged MXFP4 linear run: pool slots, reader threads, read-ahead,
// evaluation batch, cache bypass, the array library's buffer-cache limit for the run, the
// slot wait limit and how tiles reach the array library.
#pragma once

#include <cstdint>
#include <optional>

#include "array-bridge/paged/BufferTransferMode.hpp"
#include "storage/pool/PagedReadPlan.hpp"

namespace corvane {

struct PagedLinearConfiguration {
    std::int64_t slotCount = 0;
    std::int64_t queueDepth = 1;
    std::int64_t readAhead = 1;
    std::int64_t evalEveryK = 1;
    bool noCache = false;
    std::int64_t mlxCacheLimitBytes = 0;
    std::optional<double> slotAcquireTimeout;
    BufferTransferMode transferMode = BufferTransferMode::adopt;

    // The plan of slotCount, readAhead and evalEveryK; throws PagerError (configuration) when
    // the values cannot work together.
    PagedReadPlan readPlan() const { return PagedReadPlan::validate(slotCount, readAhead, evalEveryK); }

    bool operator==(const PagedLinearConfiguration&) const = default;
};

}  // namespace corvane
