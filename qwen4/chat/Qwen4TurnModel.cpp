/*
 * Turns a model's running byte counts into figures for a stretch of work: readTotals takes a
 * snapshot, readsBetween subtracts two of them, and readsPer spreads the difference over a number
 * of steps.
 */
#include "qwen4/chat/Qwen4TurnModel.hpp"

#include <algorithm>

#include "model-config/qwen4/Qwen4Error.hpp"

namespace corvane {

Qwen4StatedRun::Reads Qwen4ModelTurns::readTotals() const {
    const auto totals = model_.container().reads().totals();
    Qwen4StatedRun::Reads reads;
    reads.layerDense = totals.bytesFor(Qwen4ReadCounter::Category::layerDense);
    reads.finalMixer = totals.bytesFor(Qwen4ReadCounter::Category::finalMixer);
    reads.head = totals.bytesFor(Qwen4ReadCounter::Category::head);
    reads.embedding = totals.bytesFor(Qwen4ReadCounter::Category::embedding);
    reads.ngram = totals.bytesFor(Qwen4ReadCounter::Category::ngram);
    // Expert bytes come from the model's expert store, not from the container's counter that
    // supplies the other fields.
    reads.experts = model_.experts().expertBytesRead();
    return reads;
}

Qwen4StatedRun::Reads readsBetween(const Qwen4StatedRun::Reads& earlier, const Qwen4StatedRun::Reads& later) {
    // The counts are unsigned, so 5 less 7 would wrap to a huge number; swapped snapshots throw
    // instead.
    const auto difference = [](std::uint64_t before, std::uint64_t after) {
        if (after < before) throw Qwen4Error(Qwen4Error::OperatorInput{"a read count went backwards"});
        return after - before;
    };
    Qwen4StatedRun::Reads reads;
    reads.layerDense = difference(earlier.layerDense, later.layerDense);
    reads.finalMixer = difference(earlier.finalMixer, later.finalMixer);
    reads.head = difference(earlier.head, later.head);
    reads.embedding = difference(earlier.embedding, later.embedding);
    reads.ngram = difference(earlier.ngram, later.ngram);
    reads.experts = difference(earlier.experts, later.experts);
    return reads;
}

// Division drops the remainder: 700 bytes over 3 steps gives 233. A count of 0 leaves the reads
// undivided.
Qwen4StatedRun::Reads readsPer(const Qwen4StatedRun::Reads& reads, std::int64_t count) {
    const auto divisor = static_cast<std::uint64_t>(std::max<std::int64_t>(1, count));
    return Qwen4StatedRun::Reads{reads.layerDense / divisor, reads.finalMixer / divisor, reads.head / divisor,
                                 reads.embedding / divisor,  reads.ngram / divisor,      reads.experts / divisor};
}

}  // namespace corvane
