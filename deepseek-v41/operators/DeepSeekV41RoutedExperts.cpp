#include "deepseek-v41/operators/DeepSeekV41RoutedExperts.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-arithmetic/RoutedExpertArguments.hpp"
#include "deepseek-arithmetic/RoutedSwiGLURows.hpp"
#include "experts/step/GroupedExpertProducts.hpp"
#include "experts/step/RoutedExpertStep.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "model-weights/ExpertProjection.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "tensor/core/Eval.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Indexing.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::DeepSeekV41RoutedExperts {

namespace {

using tensor::array;
using Phase = DeepSeekV4PhaseAccounting::Phase;

[[noreturn]] void refuseRoutedExperts(std::string message) {
    throw DeepSeekV41Error(DeepSeekV41Error::Experts{"routed experts: " + std::move(message)});
}

std::int32_t narrow(std::int64_t v) { return static_cast<std::int32_t>(v); }

// A token's or a run's bracket: its time less what the expert sub-phases, GPU wait and GPU submit
// booked meanwhile (floored at 0) goes to expertExpression, also when the step throws.
class ExpressionCharge : public deepseekV4::ExclusiveCharge {
public:
    explicit ExpressionCharge(DeepSeekV4PhaseAccounting* accounting)
        : ExclusiveCharge(accounting, Phase::expertExpression, true) {}
};

// Expert id → the flat slots t·k + j that chose it, ascending: tokens, then positions, in order.
using AssignmentMap = std::map<std::int64_t, std::vector<std::int64_t>>;

AssignmentMap assignmentMap(const ExpertIds& expertIds) {
    AssignmentMap assignment;
    std::int64_t slot = 0;
    for (const auto& row : expertIds)
        for (const std::int64_t expert : row) assignment[expert].push_back(slot++);
    return assignment;
}

// Refuses runs that do not name every routed expert exactly once in runs of 1 to k experts.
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

// A call's routing after its refusals: the runs, the slots of each expert, and the inputs as the
// products read them (float32 rows on the host).
struct Routing {
    std::int64_t tokens = 0;
    std::int64_t k = 0;
    std::int64_t dim = 0;
    AssignmentMap assignment;
    DeepSeekV41RoutedExpertSource::Runs runs;
    ExpertIds ids;
    array input = array(0.0f);    // [T, D] float32 after the activation round trip
    array weights = array(0.0f);  // [T·k] float32
    bool bfloat16 = false;
};

Routing routing(const array& x, const ExpertIds& expertIds, const array& routingWeights,
                DeepSeekV41RoutedExpertSource& source, DeepSeekV41ExpertActivation activation, float swiGLULimit,
                bool validateFiniteness, DeepSeekV4PhaseAccounting* accounting) {
    using namespace tensor;
    const std::int64_t width =
        deepseekV4::checkedRoutedArguments(x, expertIds, routingWeights, swiGLULimit, {"dim", "slot"},
                                           [](std::string message) { refuseRoutedExperts(std::move(message)); });
    const std::int64_t tokens = x.shape(0);
    if (x.dtype() != bfloat16 && x.dtype() != float32)
        refuseRoutedExperts("input must be bfloat16 or float32, got " + std::string(dtype_name(x.dtype())));

    Routing r;
    r.tokens = tokens;
    r.k = width;
    r.dim = x.shape(1);
    r.bfloat16 = x.dtype() == bfloat16;
    r.assignment = assignmentMap(expertIds);
    r.ids = expertIds;
    r.runs = source.expertMajorRuns(expertIds, width);
    verifyRuns(r.runs, r.assignment, width);
    const ExpressionCharge charge(accounting);
    const array activated = DeepSeekV41ExpertActivations::apply(x, validateFiniteness, accounting, activation);
    r.input = contiguous(astype(activated, float32));
    r.weights = contiguous(reshape(astype(routingWeights, float32), {narrow(tokens * width)}));
    eval({r.input, r.weights});
    return r;
}

// The source's experts run by run as the routed step's tiles: the first run's reads handed to the
// source as the call starts, each later run's as read-ahead when the step starts it behind the run
// being computed; a run's tiles go back once their products ran. A run's products are one
// expression bracket; a non-finite FP8 round-trip input refuses the run before its w2 products
// when finiteness is checked.
class RunTiles final : public RoutedExpertTiles {
public:
    RunTiles(DeepSeekV41RoutedExpertSource& source, const std::vector<std::int64_t>& first,
             DeepSeekV4PhaseAccounting* accounting, const std::atomic<bool>* finite)
        : source_(source), layer_(source.layer()), accounting_(accounting), finite_(finite) {
        source_.prefetchTiles(layer_, {ExpertProjection::w1, ExpertProjection::w3, ExpertProjection::w2}, first);
        runs_.push_back(first);
    }

    ExpertTileFormat tileFormat(std::int64_t, ExpertProjection projection) const override {
        return source_.tileFormat(layer_, projection);
    }
    void prefetchTiles(std::int64_t, const std::vector<ExpertProjection>&,
                       const std::vector<std::int64_t>& experts) override {
        if (!runs_.empty() && runs_.back() == experts) return;  // the first run, fetched already
        source_.readAhead(layer_, experts);
        runs_.push_back(experts);
    }
    void forEachLandedGroup(std::int64_t, ExpertProjection projection, const std::vector<std::int64_t>& experts,
                            const std::function<void(std::span<const LandedTile>)>& compute) override {
        if (runs_.empty() || runs_.front() != experts) {
            throw std::logic_error("the routed step asked for a run of experts out of order");
        }
        if (projection == ExpertProjection::w1) charge_.emplace(accounting_);
        if (projection == ExpertProjection::w2 && finite_ != nullptr && !finite_->load()) {
            throw DeepSeekV4Error(DeepSeekV4Error::Attention{"FP8 activation input contains a non-finite value"});
        }
        source_.forEachLandedGroup(layer_, projection, experts, compute);
        if (projection == ExpertProjection::w2) {
            runs_.pop_front();
            charge_.reset();
        }
    }

private:
    DeepSeekV41RoutedExpertSource& source_;
    const std::int64_t layer_;
    DeepSeekV4PhaseAccounting* const accounting_;
    const std::atomic<bool>* const finite_;
    std::deque<std::vector<std::int64_t>> runs_;
    std::optional<ExpressionCharge> charge_;
};

// V4.1's arithmetic on the routed step: between the w1/w3 and w2 products the clipped SwiGLU,
// each row weighted by its place's routing weight (a non-finite FP8 round-trip input clears
// `finite` when given), the products and the result in the input's type; w2's products keep the
// input's type (rounded when it is bfloat16) before they are kept or summed over the choices.
struct StepArithmetic {
    RoutedExpertStep::Activation activation;
    RoutedExpertStep::DownRowsFinish downRows;
};

StepArithmetic stepArithmetic(const float* routeWeights, float swiGLULimit, bool bfloat16, bool referenceFP8,
                              std::atomic<bool>* finite) {
    RoutedSwiGLURows::Rows shape;
    shape.swiGLULimit = swiGLULimit;
    shape.bfloat16 = bfloat16;
    shape.bfloat16Products = bfloat16;
    shape.referenceFP8 = referenceFP8;
    StepArithmetic arithmetic{RoutedSwiGLURows::stepActivation(routeWeights, shape, finite), {}};
    if (bfloat16) {
        arithmetic.downRows = [](const RoutedExpertStep::DownRows& rows) {
            float* const end = rows.values + rows.places.size() * rows.width;
            for (float* v = rows.values; v != end; ++v) *v = RoutedSwiGLURows::roundedToBFloat16(*v);
        };
    }
    return arithmetic;
}

// The block's routed half on a step of its own, run by run, each run's reads handed over at once
// and the next run's ahead while this one is computed: every slot's w2 row into `perChoice`
// ([T·k, D] float32) when given, the sums over the choices into `sums` ([T, D]) when given.
void blockOnStep(const Routing& r, DeepSeekV41RoutedExpertSource& source, DeepSeekV41ExpertActivation activation,
                 float swiGLULimit, bool validateFiniteness, DeepSeekV4PhaseAccounting* accounting, float* perChoice,
                 float* sums) {
    std::atomic<bool> finite = true;
    RunTiles tiles(source, r.runs.front(), accounting, validateFiniteness ? &finite : nullptr);
    const StepArithmetic arithmetic = stepArithmetic(r.weights.data<float>(), swiGLULimit, r.bfloat16,
                                                     activation == DeepSeekV41ExpertActivation::referenceFP8, &finite);
    // The block's own step: a run's rows go back when the call returns.
    RoutedExpertStep step;
    step.route(r.ids);
    RoutedExpertIntermediates keep;
    keep.down = perChoice;
    step.runInRuns(tiles, 0, r.runs, false, r.input.data<float>(), nullptr, sums, arithmetic.activation, keep,
                   arithmetic.downRows);
}

// A float32 array over `count` mapped floats it gives back when it goes.
array mappedArray(std::size_t count, const tensor::Shape& shape, float*& values) {
    values = MappedFloats::allocate(count);
    return array(values, shape, tensor::float32,
                 [count](void* data) { MappedFloats::release(static_cast<float*>(data), count); });
}

std::size_t floatCount(std::int64_t a, std::int64_t b, std::int64_t c) {
    const auto ab = checkedMultiply<std::size_t>(static_cast<std::size_t>(a), static_cast<std::size_t>(b));
    const auto abc = ab ? checkedMultiply<std::size_t>(*ab, static_cast<std::size_t>(c)) : std::nullopt;
    if (!abc) throw std::bad_alloc();
    return *abc;
}

}  // namespace

array expertOutputs(const array& x, const ExpertIds& expertIds, const array& routingWeights,
                    DeepSeekV41RoutedExpertSource& source, DeepSeekV41ExpertActivation activation, float swiGLULimit,
                    bool validateFiniteness, DeepSeekV4PhaseAccounting* accounting) {
    const Routing r =
        routing(x, expertIds, routingWeights, source, activation, swiGLULimit, validateFiniteness, accounting);
    float* perChoice = nullptr;
    const array result =
        mappedArray(floatCount(r.tokens, r.k, r.dim), {narrow(r.tokens), narrow(r.k), narrow(r.dim)}, perChoice);
    blockOnStep(r, source, activation, swiGLULimit, validateFiniteness, accounting, perChoice, nullptr);
    return result;
}

array apply(const array& x, const ExpertIds& expertIds, const array& routingWeights,
            DeepSeekV41RoutedExpertSource& source, DeepSeekV41ExpertActivation activation, float swiGLULimit,
            bool validateFiniteness, DeepSeekV4PhaseAccounting* accounting) {
    const Routing r =
        routing(x, expertIds, routingWeights, source, activation, swiGLULimit, validateFiniteness, accounting);
    float* sums = nullptr;
    const array result = mappedArray(floatCount(r.tokens, 1, r.dim), {narrow(r.tokens), narrow(r.dim)}, sums);
    blockOnStep(r, source, activation, swiGLULimit, validateFiniteness, accounting, nullptr, sums);
    return result;
}

array stepSums(RoutedExpertStep& step, DeepSeekV41RoutedExpertSource& source, const StepShape& shape,
               const ExpertIds& ids, const float* weights, const float* input) {
    step.route(ids);
    step.prefetch(source, shape.block);
    const StepArithmetic arithmetic =
        stepArithmetic(weights, shape.swiGLULimit, shape.bfloat16, shape.referenceFP8, nullptr);
    const std::size_t count = floatCount(step.tokens(), 1, shape.hidden);
    auto sums = std::make_unique_for_overwrite<float[]>(std::max<std::size_t>(1, count));
    step.run(source, shape.block, input, nullptr, sums.get(), arithmetic.activation, {}, arithmetic.downRows);
    return array(sums.release(), {narrow(step.tokens()), narrow(shape.hidden)}, tensor::float32,
                 [](void* data) { delete[] static_cast<float*>(data); });
}

}  // namespace corvane::DeepSeekV41RoutedExperts
