// Runners that also stream instrument samples of a run (layer ladder, byte flow, stalls, cache and
// read-ahead figures), which the run controller applies to the snapshot as they come.
#pragma once

#include <optional>
#include <vector>

#include "platform/concurrency/AsyncStream.hpp"
#include "platform/json/DateText.hpp"
#include "run-control/snapshot/RunSnapshotValues.hpp"
#include "runs/contract/RunContract.hpp"

namespace corvane {

struct InstrumentSample {
    SystemTime at;
    std::optional<std::vector<LayerCell>> ladder;
    std::optional<FlowSample> flow;
    std::optional<StallAccounting> stalls;
    std::optional<CacheStrip> cache;
    std::optional<ReadAheadAccounting> readAhead;
    bool operator==(const InstrumentSample&) const = default;
};

class InstrumentedRunner : public RunnerFacade {
public:
    // The instrument samples of the run `session` belongs to.
    virtual AsyncStream<InstrumentSample> instrumentSamples(const RunSession& session) = 0;
};

}  // namespace corvane
