// The end of a decode run's holdings once its workload is released: the payload-flow stream's
// last sample, the artifact's storage scope released, the tensor cache cleared and freed heap pages
// handed back (unless the family keeps its cache for its next run); and the record of what the
// teardown did, which the run document keeps under "teardown".
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "runners/cancellation/RunCancellation.hpp"
#include "runs/contract/RunContract.hpp"

namespace corvane {

struct RunTeardownRecord {
    bool workloadWasPrepared = false;
    bool workloadReleased = false;
    bool scopeWasHeld = false;
    bool scopeReleased = false;
    std::uint64_t mlxCacheBytesAfterClear = 0;
    bool operator==(const RunTeardownRecord&) const = default;
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(RunTeardownRecord, workloadWasPrepared, workloadReleased, scopeWasHeld,
                                   scopeReleased, mlxCacheBytesAfterClear)

// After the workload's release: marks it released in `record`, ends the payload flow with a final
// sample, releases the request's scope (when it holds one) and, when `relievesMemory`, clears the
// tensor cache and hands freed heap back, noting each in `record`.
void releaseRunHoldings(RunTeardownRecord& record, const RunRequest& request, const RunCancellation& cancellation,
                        bool relievesMemory = true);

}  // namespace corvane
