#include "deepseek-v41/operators/DeepSeekV41RoutedExperts.hpp"

#include <cmath>
#include <set>
#include <string>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Indexing.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV41RoutedExperts {

namespace {

using tensor::array;
using Phase = DeepSeekV4PhaseAccounting::Phase;
using Projection = DeepSeekV41ExpertProjection;

[[noreturn]] void refuseRoutedExperts(std::string message) {
    throw DeepSeekV41Error(DeepSeekV41Error::Experts{"routed experts: " + std::move(message)});
}

std::int32_t narrow(std::int64_t v) { return static_cast<std::int32_t>(v); }

// A token's or a run's bracket: its time less what the expert sub-phases, GPU wait and GPU submit
// booked meanwhile (floored at 0) goes to expertExpression, also when the step throws.
class ExpressionCharge {
public:
    explicit ExpressionCharge(DeepSeekV4PhaseAccounting* accounting) : accounting_(accounting) {
        if (accounting_ == nullptr) return;
        baseline_ = overlapping();
        start_ = MonotonicClock::nowNanoseconds();
    }
    ~ExpressionCharge() {
        if (accounting_ == nullptr) return;
        const std::uint64_t elapsed = MonotonicClock::nowNanoseconds() - start_;
        const std::uint64_t now = overlapping();
        const std::uint64_t growth = now > baseline_ ? now - baseline_ : 0;
        accounting_->add(Phase::expertExpression, elapsed > growth ? elapsed - growth : 0);
    }
    ExpressionCharge(const ExpressionCharge&) = delete;
    ExpressionCharge& operator=(const ExpressionCharge&) = delete;

private:
    std::uint64_t overlapping() const {
        return saturatingAdd(accounting_->expertSubphaseNanoseconds(), accounting_->layerSetupGPUBaseline());
    }
    static std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
        return a > UINT64_MAX - b ? UINT64_MAX : a + b;
    }
    DeepSeekV4PhaseAccounting* accounting_;
    std::uint64_t baseline_ = 0;
    std::uint64_t start_ = 0;
};

void gatherAsyncEval(DeepSeekV4PhaseAccounting* accounting, const array& a) {
    deepseekV4::timedAsyncEval(accounting, DeepSeekV4EvalSite::expertGather, {a});
}

array clampedSwiGLU(array g, array u, float limit, const array& weight) {
    using namespace tensor;
    if (limit > 0) {
        const array l(limit, float32);
        g = minimum(g, l);
        u = minimum(maximum(u, array(-limit, float32)), l);
    }
    return multiply(multiply(multiply(g, sigmoid(g)), u), weight);
}

array int32Array(const std::vector<std::int32_t>& values) {
    return array(values.data(), {narrow(static_cast<std::int64_t>(values.size()))}, tensor::int32);
}

}  // namespace

std::vector<std::pair<std::int64_t, std::int64_t>> chunkRanges(std::int64_t rows) {
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    for (std::int64_t start = 0; start < rows; start += chunkRows)
        ranges.emplace_back(start, std::min(start + chunkRows, rows));
    return ranges;
}

AssignmentMap assignmentMap(const ExpertIds& expertIds) {
    AssignmentMap assignment;
    std::int64_t slot = 0;
    for (const auto& row : expertIds)
        for (const std::int64_t expert : row) assignment[expert].push_back(slot++);
    return assignment;
}

void verifyRuns(const DeepSeekV41RoutedExpertSource::Runs& runs, const AssignmentMap& assignment, std::int64_t k) {
    std::size_t entries = 0;
    std::set<std::int64_t> named;
    bool sound = true;
    for (const auto& run : runs) {
        sound = sound && !run.empty() && static_cast<std::int64_t>(run.size()) <= k;
        entries += run.size();
        named.insert(run.begin(), run.end());
    }
    sound = sound && entries == assignment.size() && named.size() == assignment.size();
    for (const std::int64_t expert : named) sound = sound && assignment.contains(expert);
    if (!sound)
        refuseRoutedExperts(
            "the source's expert-major runs do not name every routed expert exactly once in runs of at most " +
            std::to_string(k));
}

namespace {

// One arrived expert over every slot that chose it: its [m, D] float32 results, chunk by chunk,
// each evaluated asynchronously as soon as it is built.
void expertStep(const DeepSeekV41RoutedExpertSource::Arrived& arrived, const std::vector<std::int64_t>& slots,
                const array& activatedX, std::int64_t k, float swiGLULimit, const array& flatWeights,
                DeepSeekV41ExpertActivation activation, tensor::Dtype dtype, bool validateFiniteness,
                DeepSeekV4PhaseAccounting* accounting, std::int64_t dim, std::vector<array>& results,
                std::vector<std::int64_t>& slotOrder) {
    using namespace tensor;
    const auto n = static_cast<std::int64_t>(slots.size());
    const std::int64_t h = arrived.gate.outFeatures();
    for (const auto& [start, end] : chunkRanges(n)) {
        const std::int64_t m = end - start;
        const auto first = static_cast<std::ptrdiff_t>(start);
        const auto last = static_cast<std::ptrdiff_t>(end);
        std::vector<std::int32_t> tokenRows;
        std::vector<std::int32_t> chunkSlots;
        for (std::ptrdiff_t i = first; i < last; ++i) {
            tokenRows.push_back(narrow(slots[static_cast<std::size_t>(i)] / k));
            chunkSlots.push_back(narrow(slots[static_cast<std::size_t>(i)]));
        }
        const array xr = take(activatedX, int32Array(tokenRows), 0);
        const array g = astype(arrived.gate.matmul(xr), float32);
        const array u = astype(arrived.up.matmul(xr), float32);
        if (g.shape() != Shape{narrow(m), narrow(h)} || u.shape() != g.shape())
            refuseRoutedExperts("w1/w3 of expert " + std::to_string(arrived.expert) + " must give [" +
                                std::to_string(m) + ", " + std::to_string(h) + "], got " +
                                deepseekV4::shapeText(g.shape()) + " and " + deepseekV4::shapeText(u.shape()));
        const array w = reshape(take(flatWeights, int32Array(chunkSlots), 0), {narrow(m), 1});
        array hidden = astype(clampedSwiGLU(g, u, swiGLULimit, w), dtype);
        hidden = DeepSeekV41ExpertActivations::apply(hidden, validateFiniteness, accounting, activation);
        const array y = arrived.down.matmul(hidden);
        if (y.shape() != Shape{narrow(m), narrow(dim)})
            refuseRoutedExperts("w2 of expert " + std::to_string(arrived.expert) + " must give [" + std::to_string(m) +
                                ", " + std::to_string(dim) + "], got " + deepseekV4::shapeText(y.shape()));
        const array result = astype(y, float32);
        gatherAsyncEval(accounting, result);
        results.push_back(result);
        slotOrder.insert(slotOrder.end(), slots.begin() + first, slots.begin() + last);
    }
}

}  // namespace

array expertOutputs(const array& x, const ExpertIds& expertIds, const array& routingWeights,
                    DeepSeekV41RoutedExpertSource& source, DeepSeekV41ExpertActivation activation,
                    bool boundsLiveOperands, DeepSeekV41ExpertSchedule schedule, float swiGLULimit,
                    bool validateFiniteness, DeepSeekV4PhaseAccounting* accounting) {
    using namespace tensor;
    (void)boundsLiveOperands;
    (void)schedule;
    if (x.ndim() != 2 || x.shape(0) < 1 || x.shape(1) < 1)
        refuseRoutedExperts("input must be a non-empty [tokens, dim] matrix, got " + deepseekV4::shapeText(x.shape()));
    const std::int64_t tokens = x.shape(0);
    const std::size_t k = expertIds.empty() ? 0 : expertIds.front().size();
    bool rectangular = static_cast<std::int64_t>(expertIds.size()) == tokens && k >= 1;
    for (const auto& row : expertIds) rectangular = rectangular && row.size() == k;
    if (!rectangular) refuseRoutedExperts("expert ids must be a rectangular row per input token");
    const auto width = static_cast<std::int64_t>(k);
    if (routingWeights.shape() != Shape{narrow(tokens), narrow(width)})
        refuseRoutedExperts("routing weights must be [" + std::to_string(tokens) + ", " + std::to_string(width) +
                            "], got " + deepseekV4::shapeText(routingWeights.shape()));
    if (!std::isfinite(swiGLULimit) || swiGLULimit < 0)
        refuseRoutedExperts("SwiGLU limit must be finite and nonnegative");
    if (!checkedMultiply<std::int64_t>(tokens, width) || tokens * width > INT32_MAX)
        refuseRoutedExperts("token-by-slot work count overflows Int");

    const std::int64_t dim = x.shape(1);
    const std::int64_t slots = tokens * width;
    const AssignmentMap assignment = assignmentMap(expertIds);
    const DeepSeekV41RoutedExpertSource::Runs runs = source.expertMajorRuns(expertIds, width);
    verifyRuns(runs, assignment, width);

    std::optional<array> activated;
    {
        const ExpressionCharge charge(accounting);
        activated = DeepSeekV41ExpertActivations::apply(x, validateFiniteness, accounting, activation);
    }
    const array flatWeights = reshape(astype(routingWeights, float32), {narrow(slots)});
    std::vector<array> results;
    std::vector<std::int64_t> slotOrder;
    slotOrder.reserve(static_cast<std::size_t>(slots));
    // Each run's reads go in as one set, the next run's ahead of use while this one is computed.
    std::unique_ptr<DeepSeekV41RoutedExpertSource::Arrivals> arrivals = source.fetch(runs.front(), false);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        std::unique_ptr<DeepSeekV41RoutedExpertSource::Arrivals> following;
        if (i + 1 < runs.size()) following = source.fetch(runs[i + 1], true);
        for (;;) {
            const std::vector<DeepSeekV41RoutedExpertSource::Arrived> arrived = arrivals->next();
            if (arrived.empty()) break;
            for (const DeepSeekV41RoutedExpertSource::Arrived& expert : arrived) {
                const ExpressionCharge charge(accounting);
                expertStep(expert, assignment.at(expert.expert), *activated, width, swiGLULimit, flatWeights,
                           activation, x.dtype(), validateFiniteness, accounting, dim, results, slotOrder);
            }
        }
        arrivals = std::move(following);
    }
    std::vector<std::int32_t> inverse(static_cast<std::size_t>(slots), 0);
    for (std::size_t i = 0; i < slotOrder.size(); ++i)
        inverse[static_cast<std::size_t>(slotOrder[i])] = narrow(static_cast<std::int64_t>(i));
    const array joined = results.size() == 1 ? results.front() : concatenate(std::move(results), 0);
    return reshape(take(joined, int32Array(inverse), 0), {narrow(tokens), narrow(width), narrow(dim)});
}

array apply(const array& x, const ExpertIds& expertIds, const array& routingWeights,
            DeepSeekV41RoutedExpertSource& source, DeepSeekV41ExpertActivation activation, bool boundsLiveOperands,
            DeepSeekV41ExpertSchedule schedule, float swiGLULimit, bool validateFiniteness,
            DeepSeekV4PhaseAccounting* accounting) {
    return tensor::sum(expertOutputs(x, expertIds, routingWeights, source, activation, boundsLiveOperands, schedule,
                                     swiGLULimit, validateFiniteness, accounting),
                       1);
}

}  // namespace corvane::DeepSeekV41RoutedExperts
