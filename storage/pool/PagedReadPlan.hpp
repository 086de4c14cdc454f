// PagedReadPlan: slots, read-ahead and evaluation batch of a paged stream, checked so that the
// read-ahead window and a consumer's unevaluated tiles can never deadlock over the pool.
#pragma once

#include <cstdint>

namespace corvane {

struct PagedReadPlan {
    std::int64_t slotCount = 0;   // slots of the pool
    std::int64_t readAhead = 0;   // regions read ahead of the consumer
    std::int64_t evalEveryK = 0;  // regions a consumer leaves unevaluated before it forces evaluation

    // Throws PagerError case configuration naming the first rule the values break.
    static PagedReadPlan validate(std::int64_t slotCount, std::int64_t readAhead, std::int64_t evalEveryK);

    std::int64_t readAheadCapacity() const { return slotCount - evalEveryK; }

    friend bool operator==(const PagedReadPlan&, const PagedReadPlan&) = default;
};

}  // namespace corvane
