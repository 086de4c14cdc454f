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

// A blocking evaluation of expert results: census `expertGather` and its time on expertGatherCompute.
void gatherEval(DeepSeekV4PhaseAccounting* accounting, const array& a) {
    if (accounting == nullptr) {
        tensor::eval({a});
        return;
    }
    if (accounting->evalCensus() && accounting->evalCensus()->isEnabled())
        accounting->recordEvaluation(DeepSeekV4EvalSite::expertGather);
    const deepseekV4::PlainCharge charge(accounting, Phase::expertGatherCompute);
    tensor::eval({a});
}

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

std::vector<std::int32_t> iota32(std::int64_t count) {
    std::vector<std::int32_t> values(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = narrow(i);
    return values;
}

array int32Array(const std::vector<std::int32_t>& values) {
    return array(values.data(), {narrow(static_cast<std::int64_t>(values.size()))}, tensor::int32);
}

std::string gateShapeMessage(std::int64_t rows, std::int64_t k, std::int64_t h, const array& g, const array& u) {
    return "w1/w3 gather must be [" + std::to_string(rows) + ", " + std::to_string(k) + ", " + std::to_string(h) +
           "], got " + deepseekV4::shapeText(g.shape()) + " and " + deepseekV4::shapeText(u.shape());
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

void tokenMajorStep(const ExpertIds& expertIds, std::int64_t token, DeepSeekV41RoutedExpertSource& source,
                    const array& x, DeepSeekV41ExpertActivation activation, bool validateFiniteness,
                    DeepSeekV4PhaseAccounting* accounting, float swiGLULimit, std::int64_t k,
                    const array& routingWeights, tensor::Dtype dtype, std::vector<array>& results,
                    bool boundsLiveOperands, std::int64_t tokenCount) {
    using namespace tensor;
    const std::vector<std::int64_t>& ids = expertIds[static_cast<std::size_t>(token)];
    source.prefetch(ids);
    const std::int32_t t = narrow(token);
    const std::int32_t dim = x.shape(1);
    array row = slice(x, {t, 0}, {t + 1, dim});
    row = DeepSeekV41ExpertActivations::apply(row, validateFiniteness, accounting, activation);
    const std::vector<std::int32_t> positions = iota32(k);

    const auto gate = source.routedSetGatherOperand(ids, Projection::gate);
    const auto up = source.routedSetGatherOperand(ids, Projection::up);
    const array g = astype(gate->select(row, positions, {1, k}), float32);
    const array u = astype(up->select(row, positions, {1, k}), float32);
    const std::int64_t h = gate->outFeatures();
    const Shape expected{1, narrow(k), narrow(h)};
    if (g.shape() != expected || u.shape() != g.shape()) refuseRoutedExperts(gateShapeMessage(1, k, h, g, u));
    const array w = expand_dims(slice(routingWeights, {t, 0}, {t + 1, narrow(k)}), -1);
    array hidden = reshape(astype(clampedSwiGLU(g, u, swiGLULimit, w), dtype), {narrow(k), narrow(h)});
    hidden = DeepSeekV41ExpertActivations::apply(hidden, validateFiniteness, accounting, activation);

    const auto down = source.routedSetGatherOperand(ids, Projection::down);
    const array y = down->select(hidden, positions, {k, 1});
    if (y.shape() != Shape{narrow(k), 1, dim})
        refuseRoutedExperts("w2 gather must be [" + std::to_string(k) + ", 1, " + std::to_string(dim) + "], got " +
                            deepseekV4::shapeText(y.shape()));
    results.push_back(astype(reshape(y, {1, narrow(k), dim}), float32));
    if (boundsLiveOperands) {
        if (token + 1 < tokenCount)
            gatherEval(accounting, results.back());
        else
            gatherAsyncEval(accounting, results.back());
    }
}

void expertMajorRunStep(DeepSeekV41RoutedExpertSource& source, const std::vector<std::int64_t>& run,
                        std::size_t runIndex, const DeepSeekV41RoutedExpertSource::Runs& runs,
                        const AssignmentMap& assignment, const array& activatedX, std::int64_t k, float swiGLULimit,
                        const array& flatWeights, DeepSeekV41ExpertActivation activation, tensor::Dtype dtype,
                        bool validateFiniteness, DeepSeekV4PhaseAccounting* accounting, std::int64_t dim,
                        std::vector<array>& results, std::vector<std::int64_t>& slotOrder) {
    using namespace tensor;
    const auto gate = source.gatherOperand(run, Projection::gate);
    const auto up = source.gatherOperand(run, Projection::up);
    const auto down = source.gatherOperand(run, Projection::down);
    if (runIndex + 1 < runs.size()) source.prefetch(runs[runIndex + 1]);

    std::vector<std::int64_t> slots;
    std::vector<std::int32_t> positions;
    for (std::size_t p = 0; p < run.size(); ++p) {
        const auto found = assignment.find(run[p]);
        if (found == assignment.end()) continue;
        for (const std::int64_t slot : found->second) {
            slots.push_back(slot);
            positions.push_back(narrow(static_cast<std::int64_t>(p)));
        }
    }
    const auto n = static_cast<std::int64_t>(slots.size());
    const std::int64_t h = gate->outFeatures();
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
        const std::vector<std::int32_t> chunkPositions(positions.begin() + first, positions.begin() + last);
        const array xr = take(activatedX, int32Array(tokenRows), 0);
        const array g = astype(gate->select(xr, chunkPositions, {m, 1}), float32);
        const array u = astype(up->select(xr, chunkPositions, {m, 1}), float32);
        if (g.shape() != Shape{narrow(m), 1, narrow(h)} || u.shape() != g.shape())
            refuseRoutedExperts("w1/w3 gather must be [" + std::to_string(m) + ", 1, " + std::to_string(h) + "], got " +
                                deepseekV4::shapeText(g.shape()) + " and " + deepseekV4::shapeText(u.shape()));
        const array w = reshape(take(flatWeights, int32Array(chunkSlots), 0), {narrow(m), 1, 1});
        array hidden = reshape(astype(clampedSwiGLU(g, u, swiGLULimit, w), dtype), {narrow(m), narrow(h)});
        hidden = DeepSeekV41ExpertActivations::apply(hidden, validateFiniteness, accounting, activation);
        const array y = down->select(hidden, chunkPositions, {m, 1});
        if (y.shape() != Shape{narrow(m), 1, narrow(dim)})
            refuseRoutedExperts("w2 gather must be [" + std::to_string(m) + ", 1, " + std::to_string(dim) + "], got " +
                                deepseekV4::shapeText(y.shape()));
        const array result = astype(reshape(y, {narrow(m), narrow(dim)}), float32);
        gatherEval(accounting, result);
        results.push_back(result);
        slotOrder.insert(slotOrder.end(), slots.begin() + first, slots.begin() + last);
    }
}

array expertMajorOutputs(const array& x, const ExpertIds& expertIds, const array& routingWeights, std::int64_t k,
                         DeepSeekV41RoutedExpertSource& source, DeepSeekV41ExpertActivation activation,
                         bool validateFiniteness, DeepSeekV4PhaseAccounting* accounting, float swiGLULimit) {
    using namespace tensor;
    const std::int64_t tokens = x.shape(0);
    const std::int64_t dim = x.shape(1);
    const std::int64_t slots = tokens * k;
    const AssignmentMap assignment = assignmentMap(expertIds);
    const DeepSeekV41RoutedExpertSource::Runs runs = source.expertMajorRuns(expertIds, k);
    verifyRuns(runs, assignment, k);

    std::optional<array> activated;
    {
        const ExpressionCharge charge(accounting);
        activated = DeepSeekV41ExpertActivations::apply(x, validateFiniteness, accounting, activation);
    }
    const array flatWeights = reshape(routingWeights, {narrow(slots)});
    std::vector<array> results;
    std::vector<std::int64_t> slotOrder;
    slotOrder.reserve(static_cast<std::size_t>(slots));
    if (!runs.empty()) source.prefetch(runs.front());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const ExpressionCharge charge(accounting);
        expertMajorRunStep(source, runs[i], i, runs, assignment, *activated, k, swiGLULimit, flatWeights, activation,
                           x.dtype(), validateFiniteness, accounting, dim, results, slotOrder);
    }
    std::vector<std::int32_t> inverse(static_cast<std::size_t>(slots), 0);
    for (std::size_t i = 0; i < slotOrder.size(); ++i)
        inverse[static_cast<std::size_t>(slotOrder[i])] = narrow(static_cast<std::int64_t>(i));
    const array joined = concatenate(std::move(results), 0);
    gatherEval(accounting, joined);
    return reshape(take(joined, int32Array(inverse), 0), {narrow(tokens), narrow(k), narrow(dim)});
}

array expertOutputs(const array& x, const ExpertIds& expertIds, const array& routingWeights,
                    DeepSeekV41RoutedExpertSource& source, DeepSeekV41ExpertActivation activation,
                    bool boundsLiveOperands, DeepSeekV41ExpertSchedule schedule, float swiGLULimit,
                    bool validateFiniteness, DeepSeekV4PhaseAccounting* accounting) {
    using namespace tensor;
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

    const tensor::Dtype dtype = x.dtype();
    const array weights = astype(routingWeights, float32);
    if (tokens > 1 && schedule == DeepSeekV41ExpertSchedule::expertMajor)
        return expertMajorOutputs(x, expertIds, weights, width, source, activation, validateFiniteness, accounting,
                                  swiGLULimit);
    std::vector<array> results;
    results.reserve(static_cast<std::size_t>(tokens));
    for (std::int64_t t = 0; t < tokens; ++t) {
        const ExpressionCharge charge(accounting);
        tokenMajorStep(expertIds, t, source, x, activation, validateFiniteness, accounting, swiGLULimit, width, weights,
                       dtype, results, boundsLiveOperands, tokens);
    }
    return concatenate(std::move(results), 0);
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
