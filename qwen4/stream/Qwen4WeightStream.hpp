// The Qwen4 model's weight stream: the schedule in force, the cycle built for it, and the reads of
// its items through the run's read pipeline. Taking an item gives its reads (submitted ahead, or
// now) and submits the items after it as read-ahead, as far as the schedule's bound allows: after
// the last item the first one follows, for the next pass, so the next pass's first layers are read
// while this pass computes its head. A take out of turn lets the reads ahead go and starts afresh
// at the position asked for. A new schedule builds its cycle first (a refusal changes nothing),
// then lets the reads ahead go. Used by the model's one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qwen4/containers/Qwen4WeightReads.hpp"
#include "qwen4/stream/Qwen4StreamCycle.hpp"
#include "qwen4/stream/Qwen4StreamReadAhead.hpp"

namespace corvane {

class Qwen4WeightStream {
public:
    // `layerCount`: the model's layers (the priorities of the final mixer and head follow them).
    Qwen4WeightStream(std::shared_ptr<Qwen4WeightReads> reads, std::int64_t layerCount);
    Qwen4WeightStream(const Qwen4WeightStream&) = delete;
    Qwen4WeightStream& operator=(const Qwen4WeightStream&) = delete;

    // Sets the schedule (read-ahead bound in bytes, head-window width in tiles) over what
    // `sources` leaves unpinned. Throws Qwen4StreamCycle::build's errors before changing anything.
    void headWindows(std::uint64_t readAheadBytes, std::int64_t headWindowTiles,
                     const Qwen4StreamCycle::Sources& sources);
    // The reads of the item at `position` for pass `pass` (counted from 0), and the items after it
    // submitted ahead within the bound. Throws Qwen4Error (operatorInput) for a position outside the
    // cycle, and the reads' refusals.
    Qwen4ItemRead take(std::int64_t position, std::int64_t pass);
    // The item taken and waited for: a layer's or the final mixer's arrays over the read bytes, or a
    // head window's tiles; the wait is counted in the report. Throws the reads' failures.
    Qwen4NamedArrays arrays(std::int64_t position, std::int64_t pass);
    std::vector<AffineWeights> headWindow(std::int64_t position, std::int64_t pass);
    // Lets every read ahead go.
    void drop();
    // Reads through another pipeline from now on (a new run's); the reads ahead go.
    void setReads(std::shared_ptr<Qwen4WeightReads> reads);
    // Lets the reads ahead and the pipeline go; takes fail until setReads.
    void release();

    // Absent when the schedule reads nothing ahead (a bound of 0 or an empty cycle).
    std::optional<Qwen4StreamReadAhead> readAhead() const;
    const Qwen4StreamSchedule& schedule() const { return schedule_; }
    const Qwen4StreamCycle& cycle() const { return cycle_; }
    const std::vector<Qwen4StreamItem>& items() const { return cycle_.items; }
    std::int64_t firstHeadItem() const { return cycle_.firstHeadItem; }
    // The reads submitted ahead and not yet taken: (position, pass), in order.
    std::vector<std::pair<std::int64_t, std::int64_t>> pending() const;

private:
    struct Ahead {
        std::int64_t position = 0;
        std::int64_t pass = 0;
        Qwen4ItemRead read;
    };

    Qwen4ItemRead submit(std::int64_t position, std::int64_t pass, bool ahead);
    std::int64_t priorityOf(std::int64_t position, std::int64_t pass) const;
    void topUp(std::int64_t position, std::int64_t pass);
    std::uint64_t itemBytes(std::int64_t position) const;

    std::shared_ptr<Qwen4WeightReads> reads_;
    std::int64_t layerCount_ = 0;
    std::optional<Qwen4StreamCycle::Sources> sources_;  // the name lists the cycle was built from
    Qwen4StreamSchedule schedule_;                      // read-ahead 0, one tile per window until set
    Qwen4StreamCycle cycle_;
    std::deque<Ahead> ahead_;
    std::uint64_t aheadBytes_ = 0;       // the items' bytes
    std::uint64_t aheadArenaBytes_ = 0;  // what their reads take of the arena
    std::uint64_t peakAheadBytes_ = 0;
    std::int64_t itemsRead_ = 0;
    double readSeconds_ = 0;
    double waitSeconds_ = 0;
};

}  // namespace corvane
