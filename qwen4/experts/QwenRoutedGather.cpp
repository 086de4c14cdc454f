// The gather's dispatch loop.
#include "qwen4/experts/QwenRoutedGather.hpp"

#include <map>

#include "model-config/k3/TinyK3Error.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Indexing.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

// Multiplies each token row by the weights of the experts it was routed to, a bounded number of
// experts at a time, and returns the products in routing order. The gather inverts the routing
// table into a list of pairs per expert, splits the experts into dispatches, and for each one
// loads weights, builds the products, evaluates them and releases the weights. A final take undoes
// the grouping by expert. Time per step and the number of dispatches go into a phases object whose
// lock lets several threads add to the same totals.
QwenGatherPhases::Totals QwenGatherPhases::totals() const {
    std::lock_guard guard(lock_);
    return totals_;
}

void QwenGatherPhases::reset() {
    std::lock_guard guard(lock_);
    totals_ = {};
}

// The member pointer selects which phase to add to, so one locked method serves all the timed
// steps.
void QwenGatherPhases::add(double Totals::*field, double seconds) {
    std::lock_guard guard(lock_);
    totals_.*field += seconds;
}

void QwenGatherPhases::addDispatch() {
    std::lock_guard guard(lock_);
    ++totals_.dispatches;
}

namespace QwenRoutedGather {
namespace {

// Runs `body` and adds its time to the phase when phases are kept.
template <typename Body>
auto timed(QwenGatherPhases* phases, double QwenGatherPhases::Totals::*field, Body&& body) {
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    struct Add {
        QwenGatherPhases* phases;
        double QwenGatherPhases::Totals::*field;
        std::uint64_t start;
        // The destructor runs after the body's result has been made, and also when the body
        // throws, so failed steps are timed too.
        ~Add() {
            if (phases) phases->add(field, MonotonicClock::secondsSince(start));
        }
    } add{phases, field, start};
    return body();
}

tensor::array int32Array(const std::vector<std::int32_t>& values, tensor::Shape shape) {
    return tensor::array(values.data(), std::move(shape));
}

}  // namespace

// Joins the experts along axis 0 in the order given. Group size and bits are taken from the first,
// so all experts must share them. A single expert is returned without any concatenation.
AffineWeights stackExperts(const std::vector<AffineWeights>& experts) {
    if (experts.empty()) throw TinyK3Error::configuration("a batched gather needs at least one expert");
    if (experts.size() == 1) return experts.front();
    std::vector<tensor::array> packed, scales, biases;
    for (const AffineWeights& expert : experts) {
        packed.push_back(expert.packed());
        scales.push_back(expert.scales());
        biases.push_back(expert.biases());
    }
    return AffineWeights(tensor::concatenate(packed, 0), tensor::concatenate(scales, 0), tensor::concatenate(biases, 0),
                         experts.front().groupSize(), experts.front().bits());
}

tensor::array gather(const tensor::array& x, const QwenRouting& ids, std::int64_t outFeatures,
                     std::int64_t expertsPerDispatch, QwenGatherPhases* phases, const Load& load,
                     const Release& release) {
    // The first row sets the slot count, so it must exist and must not be empty; later code also
    // divides by that count.
    if (ids.empty() || ids.front().empty()) {
        throw TinyK3Error::configuration("gatherRoutedExperts needs at least one (token, slot)");
    }
    const std::size_t slots = ids.front().size();
    for (std::size_t r = 0; r < ids.size(); ++r) {
        // A shorter row would be read past its end when the pairs are collected.
        if (ids[r].size() != slots) {
            throw TinyK3Error::configuration("gatherRoutedExperts needs " + std::to_string(slots) +
                                             " experts in every row; row " + std::to_string(r) + " has " +
                                             std::to_string(ids[r].size()));
        }
    }
    // A step of 0 would keep the chunk loop below from ever advancing.
    if (expertsPerDispatch < 1) {
        throw TinyK3Error::configuration("expertsPerDispatch must be at least 1, got " +
                                         std::to_string(expertsPerDispatch));
    }
    const auto rows = static_cast<std::int32_t>(ids.size());
    const auto slotCount = static_cast<std::int32_t>(slots);
    const auto out = static_cast<std::int32_t>(outFeatures);
    // The (row, slot) pairs of each expert, in row-major order; experts ascending.
    std::map<std::int64_t, std::vector<std::int32_t>> pairsOf;
    // A pair is numbered r * slots + s. For ids {{5, 2}, {2, 7}} expert 2 gets pairs 1 and 2,
    // expert 5 gets 0 and expert 7 gets 3. An expert repeated within a row simply gets one pair
    // for each slot.
    for (std::size_t r = 0; r < ids.size(); ++r) {
        for (std::size_t s = 0; s < slots; ++s) pairsOf[ids[r][s]].push_back(static_cast<std::int32_t>(r * slots + s));
    }
    std::vector<std::int64_t> experts;
    for (const auto& entry : pairsOf) experts.push_back(entry.first);

    using T = QwenGatherPhases::Totals;
    std::vector<std::vector<std::int64_t>> chunks;
    const auto perChunk = static_cast<std::size_t>(expertsPerDispatch);
    // The last chunk may be shorter: experts 2, 5 and 7 at two per dispatch give {2, 5} and {7}.
    for (std::size_t i = 0; i < experts.size(); i += perChunk) {
        chunks.emplace_back(experts.begin() + static_cast<std::ptrdiff_t>(i),
                            experts.begin() + static_cast<std::ptrdiff_t>(std::min(experts.size(), i + perChunk)));
    }
    // Each dispatch multiplies only the rows routed to its experts, each expert's rows through that
    // expert's own weights in place (no stack is copied together), and is evaluated before the next
    // dispatch acquires more. The products of all dispatches are put in (row, slot) order at the end.
    std::vector<tensor::array> products;
    std::vector<std::int32_t> productPair;  // the (row, slot) pair of each product row, in order
    std::optional<tensor::array> output;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        const std::vector<std::int64_t>& chunk = chunks[c];
        std::vector<AffineWeights> weights;
        timed(phases, &T::weightsSeconds, [&] {
            for (const std::int64_t expert : chunk) weights.push_back(load(expert));
            return 0;
        });
        timed(phases, &T::expressSeconds, [&] {
            std::vector<tensor::array> pieces;
            for (std::size_t i = 0; i < chunk.size(); ++i) {
                const std::vector<std::int32_t>& pairs = pairsOf.at(chunk[i]);
                std::vector<std::int32_t> sourceRows;
                // Integer division recovers the row from the pair number: with two slots, pairs 1
                // and 2 come from rows 0 and 1.
                for (const std::int32_t pair : pairs) sourceRows.push_back(pair / slotCount);
                const auto count = static_cast<std::int32_t>(pairs.size());
                const tensor::array routed = tensor::take(x, int32Array(sourceRows, {count}), 0);
                // The rows go in with a leading axis of length 1, which the outer reshape removes
                // again. Casting each piece gives all products one element type before they are
                // joined.
                pieces.push_back(tensor::astype(
                    tensor::reshape(weights[i].matmul(tensor::reshape(routed, {1, count, x.shape(1)})), {count, out}),
                    tensor::float32));
                // This must follow the same order as pieces, since it is the only record of which
                // pair each product row belongs to.
                productPair.insert(productPair.end(), pairs.begin(), pairs.end());
            }
            products.push_back(pieces.size() == 1 ? pieces.front() : tensor::concatenate(pieces, 0));
            if (c + 1 == chunks.size()) {
                // Every pair has its product now: gather them into [rows, slots, out].
                std::vector<std::int32_t> position(productPair.size());
                // Inverts productPair. In the example it is {1, 2, 0, 3}, so position becomes {2,
                // 0, 1, 3}: pair 0 is found in product row 2. Each pair occurs exactly once, so
                // every position is filled.
                for (std::size_t p = 0; p < productPair.size(); ++p) {
                    position[static_cast<std::size_t>(productPair[p])] = static_cast<std::int32_t>(p);
                }
                const tensor::array all = products.size() == 1 ? products.front() : tensor::concatenate(products, 0);
                output = tensor::reshape(
                    tensor::take(all, int32Array(position, {static_cast<std::int32_t>(position.size())}), 0),
                    {rows, slotCount, out});
            }
            if (phases) phases->addDispatch();
            return 0;
        });
        // Evaluation has to come before the release below, because the products still depend on
        // the loaded weights until then. In the last dispatch, evaluating the output covers that
        // dispatch's products as well.
        timed(phases, &T::evalSeconds, [&] {
            if (output) {
                output->eval();
            } else {
                products.back().eval();
            }
            return 0;
        });
        // Drops this loop's own handles before the callback is told that the experts are no longer
        // needed.
        weights.clear();
        timed(phases, &T::releaseSeconds, [&] {
            for (const std::int64_t expert : chunk) release(expert);
            return 0;
        });
    }
    // Always set: the checks at the top guarantee at least one pair, hence at least one chunk, and
    // the last chunk fills it.
    return *output;
}

}  // namespace QwenRoutedGather
}  // namespace corvane
