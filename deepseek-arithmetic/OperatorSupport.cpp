/*
 * Shared helpers of the DeepSeek V4 operators: shape and value checks, host copies of arrays, and
 * evaluations whose time is booked to a phase. The charges work by scope, taking the clock when
 * constructed and booking when destroyed, so a step that throws is still counted. A null
 * accounting turns the booking off but not the evaluation.
 */
#include "deepseek-arithmetic/OperatorSupport.hpp"

#include <cmath>

#include "array-bridge/text/BridgeText.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::deepseekV4 {

using Phase = DeepSeekV4PhaseAccounting::Phase;

std::string shapeText(const tensor::Shape& shape) { return BridgeText::shape(shape); }

std::vector<std::int64_t> extents(const tensor::array& a) {
    return std::vector<std::int64_t>(a.shape().begin(), a.shape().end());
}

bool isRealFloating(tensor::Dtype dtype) { return tensor::is_floating_point(dtype); }

// The rank is compared first, so the loop never asks for an axis that a does not have.
bool hasShape(const tensor::array& a, const std::vector<std::int64_t>& extents) {
    if (a.ndim() != static_cast<int>(extents.size())) return false;
    for (std::size_t i = 0; i < extents.size(); ++i)
        if (a.shape(static_cast<int>(i)) != extents[i]) return false;
    return true;
}

bool isFinitePositive(float v) { return std::isfinite(v) && v > 0; }

// first = 2, count = 3, step = 4 gives 2, 6, 10. count must not be negative, since it is cast to
// an unsigned size; zero gives an empty list.
std::vector<std::int64_t> positionRange(std::int64_t first, std::int64_t count, std::int64_t step) {
    std::vector<std::int64_t> positions(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) positions[static_cast<std::size_t>(i)] = first + i * step;
    return positions;
}

std::vector<float> hostFloats(const tensor::array& a) {
    // A sliced, transposed or broadcast array may not lie densely in row order, and the raw
    // pointer read below relies on that layout.
    tensor::array dense = tensor::contiguous(tensor::astype(a, tensor::float32));
    tensor::eval(dense);
    const float* values = dense.data<float>();
    // The values are copied out because the pointer is into dense, which ends with this call.
    return std::vector<float>(values, values + dense.size());
}

void timedEval(DeepSeekV4PhaseAccounting* accounting, DeepSeekV4EvalSite site,
               const std::vector<tensor::array>& arrays) {
    if (accounting == nullptr) {
        tensor::eval(arrays);
        return;
    }
    if (accounting->evalCensus() && accounting->evalCensus()->isEnabled()) accounting->recordEvaluation(site);
    const PlainCharge charge(accounting, Phase::gpuWait);
    tensor::eval(arrays);
}

void timedAsyncEval(DeepSeekV4PhaseAccounting* accounting, DeepSeekV4EvalSite site,
                    const std::vector<tensor::array>& arrays) {
    if (accounting == nullptr) {
        tensor::async_eval(arrays);
        return;
    }
    if (accounting->evalCensus() && accounting->evalCensus()->isEnabled()) accounting->recordAsyncEvaluation(site);
    // async_eval returns without waiting for the results, so this books the submission and not the
    // computation.
    const PlainCharge charge(accounting, Phase::gpuSubmit);
    tensor::async_eval(arrays);
}

ExclusiveCharge::ExclusiveCharge(DeepSeekV4PhaseAccounting* accounting, Phase phase, bool lessExpertSubphases)
    : accounting_(accounting), phase_(phase), lessExpertSubphases_(lessExpertSubphases) {
    if (accounting_ == nullptr) return;
    // The accounting is kept as a pointer and used again in the destructor, so it must outlive the
    // charge.
    baseline_ = overlapping();
    start_ = MonotonicClock::nowNanoseconds();
}

std::uint64_t ExclusiveCharge::overlapping() const {
    const std::uint64_t gpu = accounting_->layerSetupGPUBaseline();
    const std::uint64_t subphases = lessExpertSubphases_ ? accounting_->expertSubphaseNanoseconds() : 0;
    // Saturates instead of wrapping; a wrapped sum would look smaller than the baseline.
    return gpu > UINT64_MAX - subphases ? UINT64_MAX : gpu + subphases;
}

ExclusiveCharge::~ExclusiveCharge() {
    if (accounting_ == nullptr) return;
    const std::uint64_t elapsed = MonotonicClock::nowNanoseconds() - start_;
    // The overlapping brackets' sum only grows, so the difference is what was booked meanwhile.
    const std::uint64_t now = overlapping();
    const std::uint64_t growth = now > baseline_ ? now - baseline_ : 0;
    // 100 ns elapsed with 30 ns booked meanwhile adds 70. If more was booked than elapsed, it adds
    // 0 rather than wrapping below zero.
    accounting_->add(phase_, elapsed > growth ? elapsed - growth : 0);
}

PlainCharge::PlainCharge(DeepSeekV4PhaseAccounting* accounting, Phase phase) : accounting_(accounting), phase_(phase) {
    if (accounting_ != nullptr) start_ = MonotonicClock::nowNanoseconds();
}

PlainCharge::~PlainCharge() {
    if (accounting_ != nullptr) accounting_->add(phase_, MonotonicClock::nowNanoseconds() - start_);
}

}  // namespace corvane::deepseekV4
