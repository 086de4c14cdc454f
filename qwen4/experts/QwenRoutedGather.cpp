// The gather's dispatch loop.
#include "qwen4/experts/QwenRoutedGather.hpp"

#include <map>
#include <set>

#include "model-config/k3/TinyK3Error.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane {

QwenGatherPhases::Totals QwenGatherPhases::totals() const {
    std::lock_guard guard(lock_);
    return totals_;
}

void QwenGatherPhases::reset() {
    std::lock_guard guard(lock_);
    totals_ = {};
}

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
        ~Add() {
            if (phases) phases->add(field, MonotonicClock::secondsSince(start));
        }
    } add{phases, field, start};
    return body();
}

tensor::array int32Array(const std::vector<std::int32_t>& values, tensor::Shape shape) {
    return tensor::array(values.data(), std::move(shape));
}

tensor::array boolArray(const std::vector<std::uint8_t>& values, tensor::Shape shape) {
    return tensor::astype(tensor::array(values.data(), std::move(shape)), tensor::bool_);
}

}  // namespace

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
    if (ids.empty() || ids.front().empty()) {
        throw TinyK3Error::configuration("gatherRoutedExperts needs at least one (token, slot)");
    }
    const std::size_t slots = ids.front().size();
    for (std::size_t r = 0; r < ids.size(); ++r) {
        // A shorter row would be read past its end when the index and mask are built.
        if (ids[r].size() != slots) {
            throw TinyK3Error::configuration("gatherRoutedExperts needs " + std::to_string(slots) +
                                             " experts in every row; row " + std::to_string(r) + " has " +
                                             std::to_string(ids[r].size()));
        }
    }
    if (expertsPerDispatch < 1) {
        throw TinyK3Error::configuration("expertsPerDispatch must be at least 1, got " +
                                         std::to_string(expertsPerDispatch));
    }
    const auto rows = static_cast<std::int32_t>(ids.size());
    const auto slotCount = static_cast<std::int32_t>(slots);
    const auto out = static_cast<std::int32_t>(outFeatures);
    std::set<std::int64_t> distinct;
    for (const auto& row : ids) distinct.insert(row.begin(), row.end());
    const std::vector<std::int64_t> experts(distinct.begin(), distinct.end());

    using T = QwenGatherPhases::Totals;
    std::vector<std::vector<std::int64_t>> chunks;
    const auto perChunk = static_cast<std::size_t>(expertsPerDispatch);
    for (std::size_t i = 0; i < experts.size(); i += perChunk) {
        chunks.emplace_back(experts.begin() + static_cast<std::ptrdiff_t>(i),
                            experts.begin() + static_cast<std::ptrdiff_t>(std::min(experts.size(), i + perChunk)));
    }
    std::optional<tensor::array> output;
    if (expertsPerDispatch == 1 || chunks.size() > 1) output = tensor::zeros({rows, slotCount, out}, tensor::float32);
    for (const auto& chunk : chunks) {
        std::vector<AffineWeights> weights;
        timed(phases, &T::weightsSeconds, [&] {
            for (const std::int64_t expert : chunk) weights.push_back(load(expert));
            return 0;
        });
        timed(phases, &T::expressSeconds, [&] {
            std::map<std::int64_t, std::int32_t> position;
            for (std::size_t i = 0; i < chunk.size(); ++i) position[chunk[i]] = static_cast<std::int32_t>(i);
            std::vector<std::int32_t> index(ids.size() * slots, 0);
            std::vector<std::uint8_t> mask(ids.size() * slots, 0);
            for (std::size_t r = 0; r < ids.size(); ++r) {
                for (std::size_t s = 0; s < slots; ++s) {
                    const auto found = position.find(ids[r][s]);
                    if (found == position.end()) continue;
                    index[r * slots + s] = found->second;
                    mask[r * slots + s] = 1;
                }
            }
            tensor::array y = tensor::array(0.0f);
            if (expertsPerDispatch == 1) {
                // Every row through the one expert, kept where it was routed.
                const std::vector<std::int32_t> zero(ids.size(), 0);
                y = tensor::reshape(weights.front().gatherMatmul(x, int32Array(zero, {rows, 1}), false),
                                    {rows, 1, out});
            } else {
                y = stackExperts(weights).gatherMatmul(x, int32Array(index, {rows, slotCount}), false);
            }
            y = tensor::astype(y, tensor::float32);
            const tensor::array keep = tensor::reshape(boolArray(mask, {rows, slotCount}), {rows, slotCount, 1});
            output = output ? tensor::where(keep, y, *output) : y;
            if (phases) phases->addDispatch();
            return 0;
        });
        timed(phases, &T::evalSeconds, [&] {
            output->eval();
            return 0;
        });
        weights.clear();
        timed(phases, &T::releaseSeconds, [&] {
            for (const std::int64_t expert : chunk) release(expert);
            return 0;
        });
    }
    return *output;
}

}  // namespace QwenRoutedGather
}  // namespace corvane
