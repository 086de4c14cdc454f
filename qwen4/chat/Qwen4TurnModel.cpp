#include "qwen4/chat/Qwen4TurnModel.hpp"

#include "model-config/qwen4/Qwen4Error.hpp"

namespace corvane {

Qwen4TurnReads Qwen4ModelTurns::readTotals() const {
    const auto totals = model_.container().reads().totals();
    Qwen4TurnReads reads;
    reads.layerDense = totals.bytesFor(Qwen4ReadCounter::Category::layerDense);
    reads.finalMixer = totals.bytesFor(Qwen4ReadCounter::Category::finalMixer);
    reads.head = totals.bytesFor(Qwen4ReadCounter::Category::head);
    reads.embedding = totals.bytesFor(Qwen4ReadCounter::Category::embedding);
    reads.ngram = totals.bytesFor(Qwen4ReadCounter::Category::ngram);
    reads.experts = model_.experts().expertBytesRead();
    return reads;
}

Qwen4TurnReads readsBetween(const Qwen4TurnReads& earlier, const Qwen4TurnReads& later) {
    const auto difference = [](std::uint64_t before, std::uint64_t after) {
        if (after < before) throw Qwen4Error(Qwen4Error::OperatorInput{"a read count went backwards"});
        return after - before;
    };
    Qwen4TurnReads reads;
    reads.layerDense = difference(earlier.layerDense, later.layerDense);
    reads.finalMixer = difference(earlier.finalMixer, later.finalMixer);
    reads.head = difference(earlier.head, later.head);
    reads.embedding = difference(earlier.embedding, later.embedding);
    reads.ngram = difference(earlier.ngram, later.ngram);
    reads.experts = difference(earlier.experts, later.experts);
    return reads;
}

}  // namespace corvane
