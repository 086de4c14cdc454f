// The running account of a K3 run's routed-expert phase, as the pipelined tile source tells it:
// gathers, reads, dispatches, bytes requested and read, the phase's time split into read waits
// and gather computation, the reads' device time, and one split per layer (made on the layer's
// first gather or submission, in that order). Counters stick at their largest value rather than
// wrap, raising the account's overflow flags.
//
// Use from one thread at a time (the run's decode thread).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "experts/pipelined/PipelinedTileAccount.hpp"
#include "kimi-k3/experts/phase/ExpertPhaseMetrics.hpp"

namespace corvane {

class ExpertPhaseAccount final : public PipelinedTileAccount {
public:
    // Told the bytes of each read the gathers use, before its products run.
    explicit ExpertPhaseAccount(std::function<void(std::uint64_t bytes)> usedReadBytes = {});

    void gatherBegins(std::int64_t layer) override;
    void gatherEnds(std::int64_t layer) override;
    void readsTaken(const std::vector<ReadTicket>& tickets) override;
    void waited(std::uint64_t nanoseconds) override;
    void readUsed(const ReadTicket& ticket) override;
    void computed(std::uint64_t nanoseconds, bool succeeded) override;
    void readFailed() override;
    // Reads submitted ahead of `layer`'s gathers took `nanoseconds` of the decode thread: phase time
    // spent waiting for expert reads, not the layer's dense arithmetic.
    void submittedAhead(std::int64_t layer, std::uint64_t nanoseconds);

    struct Times {
        double phaseSeconds = 0;
        double ioWaitSeconds = 0;
        double gatherComputeSeconds = 0;
        bool overflowed = false;
    };
    Times times() const noexcept;
    // The account's counts, bytes, times and layer splits into `metrics`.
    void fill(ExpertPhaseMetrics& metrics) const;

    std::int64_t gatherCount() const noexcept { return gatherCount_; }
    std::int64_t readCount() const noexcept { return readCount_; }
    std::int64_t dispatchCount() const noexcept { return dispatchCount_; }
    std::uint64_t bytesRequested() const noexcept { return bytesRequested_; }
    // Bytes of the reads that landed and were used.
    std::uint64_t bytesRead() const noexcept { return bytesRead_; }

private:
    // Counter values at the start of a gather, for its layer split.
    struct GatherStart {
        std::uint64_t startNanoseconds = 0;
        std::uint64_t ioWaitNanoseconds = 0;
        std::uint64_t gatherComputeNanoseconds = 0;
        std::int64_t dispatchCount = 0;
        std::int64_t readCount = 0;
        std::uint64_t bytesRequested = 0;
        bool byteAccountingOverflowed = false;
    };
    void addTime(std::uint64_t& sum, std::uint64_t nanoseconds);
    ExpertPhaseMetrics::LayerSplit& layerSplit(std::int64_t layer);

    const std::function<void(std::uint64_t)> usedReadBytes_;
    GatherStart gatherStart_;
    std::uint64_t bytesRequested_ = 0;
    std::uint64_t bytesRead_ = 0;
    bool byteAccountingOverflowed_ = false;
    std::int64_t readCount_ = 0;
    std::int64_t readErrorCount_ = 0;
    std::int64_t gatherCount_ = 0;
    std::int64_t dispatchCount_ = 0;
    std::uint64_t phaseNanoseconds_ = 0;
    std::uint64_t ioWaitNanoseconds_ = 0;
    std::uint64_t gatherComputeNanoseconds_ = 0;
    std::uint64_t fetchBusyNanoseconds_ = 0;  // the device time of every read used
    bool timingAccountingOverflowed_ = false;
    std::map<std::int64_t, ExpertPhaseMetrics::LayerSplit> layerSplits_;
    std::vector<std::int64_t> layerOrder_;
};

}  // namespace corvane
