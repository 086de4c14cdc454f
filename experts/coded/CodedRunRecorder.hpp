// Turns the ever-growing decode counters of a run's coded decode resources into a per-pass
// account: a snapshot when a forward pass starts, the difference when it ends, and the run's
// CodedRunRecord on request. Owned by one run and called from the thread that drives its passes;
// it takes no lock of its own and never throws.
#pragma once

#include "experts/coded/CodedRunRecord.hpp"
#include "weight-coding/decode/CodedDecodeResources.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace corvane {

class CodedRunRecorder {
public:
    // `resources` must outlive the recorder.
    explicit CodedRunRecorder(const CodedDecodeResources& resources);

    // Opens a pass at the current counters; called again while a pass is open, restarts it.
    void beginPass();
    // Closes the open pass as pass `passIndex` (index 0 is the prefill) lasting `passSeconds`.
    // Nothing when no pass is open, or when a counter went backwards (the pass then stays open).
    std::optional<CodedRunRecord::Pass> endPass(std::int64_t passIndex, double passSeconds);
    // The record of everything so far; changes nothing.
    CodedRunRecord record() const;

    bool isPassOpen() const noexcept { return passStart_.has_value(); }
    const std::vector<CodedRunRecord::Pass>& passes() const noexcept { return passes_; }

    static constexpr std::int64_t codedRegionVersion = 1;

private:
    const CodedDecodeResources& resources_;
    std::optional<CodedDecodeStatistics::Snapshot> passStart_;
    std::vector<CodedRunRecord::Pass> passes_;
};

}  // namespace corvane
