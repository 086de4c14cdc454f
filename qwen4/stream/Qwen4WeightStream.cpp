// The weight stream's schedules, takes and reads ahead.
#include "qwen4/stream/Qwen4WeightStream.hpp"

#include <algorithm>
#include <utility>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "qwen4/containers/Qwen4ReadArena.hpp"
#include "qwen4/stream/Qwen4ReadPriority.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane {

namespace {

// Keeps a queue of submitted reads running ahead of the pass. A schedule has to be set first,
// since the initial empty cycle has no valid position. A take pops the queue's front or drops the
// queue and submits anew, then tops the queue up and hands back reads that may still be under way;
// the blocking calls wait on those tickets before they build their result. The queue and its two
// byte counters change together, so the counters stay equal to what is queued.
Qwen4Error operatorInputWeightStream(const std::string& message) {
    return Qwen4Error(Qwen4Error::OperatorInput{message});
}

// The device seconds of an item's reads, once they have landed.
double deviceSeconds(const Qwen4ItemRead& read) {
    double seconds = 0;
    for (const ReadTicket& ticket : read.tickets) {
        const ReadTicket::Times times = ticket.times();
        // Tickets are summed one by one, so two that overlap for a second count as two seconds.
        // One running from 1500000000 to 4000000000 ns adds 2.5; one whose end is not after its
        // start adds nothing.
        if (times.ended > times.started) seconds += static_cast<double>(times.ended - times.started) / 1e9;
    }
    return seconds;
}

}  // namespace

Qwen4WeightStream::Qwen4WeightStream(std::shared_ptr<Qwen4WeightReads> reads, std::int64_t layerCount)
    : reads_(std::move(reads)), layerCount_(layerCount) {
    if (!reads_) throw operatorInputWeightStream("a weight stream needs the container's reads");
}

void Qwen4WeightStream::headWindows(std::uint64_t readAheadBytes, std::int64_t headWindowTiles,
                                    const Qwen4StreamCycle::Sources& sources) {
    Qwen4StreamCycle cycle = Qwen4StreamCycle::build(sources, headWindowTiles);
    // The queued reads carry positions and byte charges of the old cycle, so they have to go
    // before it is replaced.
    drop();
    cycle_ = std::move(cycle);
    sources_ = sources;
    schedule_ = Qwen4StreamSchedule{readAheadBytes, headWindowTiles};
    peakAheadBytes_ = 0;
    itemsRead_ = 0;
    readSeconds_ = 0;
    waitSeconds_ = 0;
}

void Qwen4WeightStream::drop() {
    ahead_.clear();
    aheadBytes_ = 0;
    aheadArenaBytes_ = 0;
}

void Qwen4WeightStream::setReads(std::shared_ptr<Qwen4WeightReads> reads) {
    if (!reads) throw operatorInputWeightStream("a weight stream needs the container's reads");
    // Only the queue and the reads change here; the cycle, schedule and running totals stay, so
    // the next take works without a new schedule.
    drop();
    reads_ = std::move(reads);
}

void Qwen4WeightStream::release() {
    drop();
    reads_.reset();
}

std::uint64_t Qwen4WeightStream::itemBytes(std::int64_t position) const {
    return static_cast<std::uint64_t>(cycle_.itemBytes[static_cast<std::size_t>(position)]);
}

std::int64_t Qwen4WeightStream::priorityOf(std::int64_t position, std::int64_t pass) const {
    const Qwen4StreamItem& item = cycle_.items[static_cast<std::size_t>(position)];
    if (const auto* layer = std::get_if<Qwen4StreamItems::Layer>(&item)) {
        return Qwen4ReadPriority::layerDense(pass, layer->index);
    }
    if (std::holds_alternative<Qwen4StreamItems::FinalMixer>(item)) {
        return Qwen4ReadPriority::finalMixer(pass, layerCount_);
    }
    // Head windows are numbered from the first head item: with that at position 5, position 7 is
    // window 2.
    return Qwen4ReadPriority::headWindow(pass, layerCount_, position - cycle_.firstHeadItem);
}

Qwen4ItemRead Qwen4WeightStream::submit(std::int64_t position, std::int64_t pass, bool ahead) {
    const Qwen4StreamItem& item = cycle_.items[static_cast<std::size_t>(position)];
    const std::int64_t priority = priorityOf(position, pass);
    // Counted at submission, so a read ahead that is later dropped stays in the total.
    ++itemsRead_;
    if (const auto* window = std::get_if<Qwen4StreamItems::HeadWindow>(&item)) {
        return reads_->submitHeadWindow(window->first, window->count, priority, ahead);
    }
    if (!sources_) throw operatorInputWeightStream("the weight stream has no schedule");
    if (const auto* layer = std::get_if<Qwen4StreamItems::Layer>(&item)) {
        const auto& layers = *sources_->layerTensorNames;
        if (layer->index < 0 || layer->index >= static_cast<std::int64_t>(layers.size())) {
            throw operatorInputWeightStream("stream layer " + std::to_string(layer->index) + " is outside the " +
                                            std::to_string(layers.size()) + " layers");
        }
        return reads_->submitDense(layers[static_cast<std::size_t>(layer->index)],
                                   Qwen4ReadCounter::Category::layerDense, priority, ahead);
    }
    return reads_->submitDense(*sources_->finalMixerTensorNames, Qwen4ReadCounter::Category::finalMixer, priority,
                               ahead);
}

void Qwen4WeightStream::topUp(std::int64_t position, std::int64_t pass) {
    const auto count = static_cast<std::int64_t>(cycle_.items.size());
    if (schedule_.readAheadBytes == 0 || count == 0) return;
    // Clamped before the cast, because a negative setting would become a huge unsigned bound.
    const auto readAheadTerm =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, reads_->pipeline()->configuration().readAheadBytes));
    std::int64_t next = position;
    std::int64_t nextPass = pass;
    // Continue after the last queued item, not after the one just taken, or queued items would be
    // submitted twice.
    if (!ahead_.empty()) {
        next = ahead_.back().position;
        nextPass = ahead_.back().pass;
    }
    // At most one cycle ahead of the item just taken.
    while (static_cast<std::int64_t>(ahead_.size()) + 1 < count) {
        // Past the end, the first item follows with the next pass's number: in a cycle of 4,
        // position 3 of pass 0 leads to position 0 of pass 1.
        if (++next == count) {
            next = 0;
            ++nextPass;
        }
        const std::uint64_t bytes = itemBytes(next);
        // The second test catches a sum that wraps around. With items of 10 bytes and a bound of
        // 25, two are queued and the third would make 30. An item larger than the bound ends the
        // top-up here and is submitted by its own take; skipping it would break the queue's order.
        if (aheadBytes_ + bytes > schedule_.readAheadBytes || aheadBytes_ + bytes < aheadBytes_) return;
        // Within the pipeline's read-ahead term too, as the arena counts the reads.
        const std::uint64_t arena = Qwen4ReadArena::denseItemBytes(bytes);
        if (aheadArenaBytes_ + arena > readAheadTerm) return;
        ahead_.push_back(Ahead{next, nextPass, submit(next, nextPass, true)});
        aheadBytes_ += bytes;
        aheadArenaBytes_ += arena;
        peakAheadBytes_ = std::max(peakAheadBytes_, aheadBytes_);
    }
}

Qwen4ItemRead Qwen4WeightStream::take(std::int64_t position, std::int64_t pass) {
    const auto count = static_cast<std::int64_t>(cycle_.items.size());
    if (position < 0 || position >= count) {
        throw operatorInputWeightStream("stream position " + std::to_string(position) + " is outside the cycle of " +
                                        std::to_string(count) + " items");
    }
    if (!reads_) throw operatorInputWeightStream("the weight stream's pipeline was let go");
    Qwen4ItemRead read;
    // The pass has to match too, since the queue may hold the same position for another pass. An
    // empty queue takes the other branch, as on the first take or with a bound of 0.
    if (!ahead_.empty() && ahead_.front().position == position && ahead_.front().pass == pass) {
        read = std::move(ahead_.front().read);
        // Gives back exactly what the top-up charged, computed from the same cycle entry, so the
        // counters return to 0 when the queue empties.
        aheadBytes_ -= itemBytes(position);
        aheadArenaBytes_ -= Qwen4ReadArena::denseItemBytes(itemBytes(position));
        ahead_.pop_front();
    } else {
        // Out of turn: what was read ahead is not what the pass takes next.
        drop();
        read = submit(position, pass, false);
    }
    // Runs after the taken item has left the queue, so its bytes are free for new reads, and
    // before the caller waits, so those reads are already submitted meanwhile.
    topUp(position, pass);
    return read;
}

Qwen4NamedArrays Qwen4WeightStream::arrays(std::int64_t position, std::int64_t pass) {
    Qwen4ItemRead read = take(position, pass);
    const std::uint64_t started = MonotonicClock::nowNanoseconds();
    // All tickets are waited for before their times are summed and the arrays built. Only time
    // spent here counts as waiting, so reads that landed earlier add almost nothing.
    for (const ReadTicket& ticket : read.tickets) (void)ticket.wait();
    waitSeconds_ += MonotonicClock::secondsSince(started);
    readSeconds_ += deviceSeconds(read);
    return reads_->arrays(read);
}

std::vector<AffineWeights> Qwen4WeightStream::headWindow(std::int64_t position, std::int64_t pass) {
    Qwen4ItemRead read = take(position, pass);
    const std::uint64_t started = MonotonicClock::nowNanoseconds();
    for (const ReadTicket& ticket : read.tickets) (void)ticket.wait();
    waitSeconds_ += MonotonicClock::secondsSince(started);
    readSeconds_ += deviceSeconds(read);
    return reads_->headWindow(read);
}

std::optional<Qwen4StreamReadAhead> Qwen4WeightStream::readAhead() const {
    // With a bound of 0 takes still count their items and seconds, but no report is given.
    if (schedule_.readAheadBytes == 0 || cycle_.items.empty()) return std::nullopt;
    return Qwen4StreamReadAhead{schedule_.readAheadBytes,
                                peakAheadBytes_,
                                static_cast<std::int64_t>(cycle_.items.size()),
                                cycle_.bytes(),
                                itemsRead_,
                                readSeconds_,
                                waitSeconds_};
}

std::vector<std::pair<std::int64_t, std::int64_t>> Qwen4WeightStream::pending() const {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    // Front first: the first pair is the one a take can match without dropping the queue.
    for (const Ahead& a : ahead_) out.emplace_back(a.position, a.pass);
    return out;
}

}  // namespace corvane
