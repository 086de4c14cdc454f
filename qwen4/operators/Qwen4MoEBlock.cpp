// Routed and shared expert products and the block behind the router.
#include "qwen4/operators/Qwen4MoEBlock.hpp"

#include <string>

#include "qwen4/operators/Qwen4OperatorInput.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace corvane::Qwen4MoE {
namespace {

using tensor::array;

// Computes the output of a mixture-of-experts layer as a routed part plus a shared part, both from
// the same x. forward lets the router choose k experts per position, and combineRouted runs them
// and sums their outputs by routing weight. sharedExpert runs one further expert for every
// position, scaled by its own sigmoid gate. Both parts use the same form: silu(gate) times up,
// then down.
array silu(const array& a) { return tensor::multiply(a, tensor::sigmoid(a)); }

// Returns its first argument so that the check can run inside the constructor's initializer list.
const AffineWeights& checkedShared(const AffineWeights& gate, const AffineWeights& up, const AffineWeights& down,
                                   const AffineWeights& expertGate) {
    const std::int64_t H = gate.inFeatures(), I = gate.outFeatures();
    const bool single = !gate.experts() && !up.experts() && !down.experts() && !expertGate.experts();
    if (!single || up.inFeatures() != H || up.outFeatures() != I || down.inFeatures() != I || down.outFeatures() != H ||
        expertGate.outFeatures() != 1 || expertGate.inFeatures() != H) {
        qwen4ops::refuse("shared expert shapes do not agree");
    }
    return gate;
}

void checkIndices(const array& x, const ExpertStacks& stacks, const array& indices) {
    const bool integral = tensor::is_integral(indices.dtype());
    // Shapes and integer type are tested here, not the index values; keeping those below the
    // expert count is the caller's part.
    if (x.ndim() != 2 || x.shape(1) != stacks.gate.inFeatures() || indices.ndim() != 2 ||
        indices.shape(0) != x.shape(0) || !integral) {
        qwen4ops::refuse("routed experts: x " + qwen4ops::shapeList(x.shape()) + ", indices " +
                         qwen4ops::shapeList(indices.shape()) + ", hidden " + std::to_string(stacks.gate.inFeatures()));
    }
}

}  // namespace

// gate is the first member declared, so the check runs while u, d and e still hold their weights.
// Declaring another member ahead of it would have the check read weights already moved from.
SharedExpert::SharedExpert(AffineWeights g, AffineWeights u, AffineWeights d, AffineWeights e)
    : gate(checkedShared(g, u, d, e)), up(std::move(u)), down(std::move(d)), expertGate(std::move(e)) {}

array routedExpertOutputs(const array& x, const ExpertStacks& stacks, const array& indices) {
    using namespace tensor;
    checkIndices(x, stacks, indices);
    const int T = x.shape(0), k = indices.shape(1), I = static_cast<int>(stacks.gate.outFeatures()),
              H = static_cast<int>(stacks.down.outFeatures());
    // Each position's row goes through its k chosen experts, giving [T, k, I] for the gate and the
    // same for up.
    const array g = stacks.gate.gatherMatmul(x, indices, false);
    const array u = stacks.up.gatherMatmul(x, indices, false);
    // From here each slot has its own input, so positions and slots are flattened into T*k rows
    // with one expert index per row. With k = 3, row 4 is position 1, slot 1; reshaping indices
    // the same way keeps every row with its expert.
    const array h = reshape(multiply(silu(g), u), {T * k, I});
    const array d = stacks.down.gatherMatmul(h, reshape(indices, {T * k, 1}), false);
    return reshape(d, {T, k, H});
}

array sharedExpert(const array& x, const SharedExpert& shared) {
    using namespace tensor;
    if (x.ndim() != 2 || x.shape(1) != shared.gate.inFeatures()) {
        qwen4ops::refuse("shared expert: x " + qwen4ops::shapeList(x.shape()));
    }
    const array h = multiply(silu(shared.gate.matmul(x)), shared.up.matmul(x));
    // The expert gate has one output, so its [T, 1] sigmoid scales the whole H-wide row of a
    // position.
    return multiply(sigmoid(shared.expertGate.matmul(x)), shared.down.matmul(h));
}

array combineRouted(const array& x, const ExpertStacks& stacks, const array& indices, const array& weights) {
    using namespace tensor;
    if (weights.shape() != indices.shape()) {
        qwen4ops::refuse("routing weights " + qwen4ops::shapeList(weights.shape()) + " do not match indices " +
                         qwen4ops::shapeList(indices.shape()));
    }
    checkIndices(x, stacks, indices);
    const array outputs = routedExpertOutputs(x, stacks, indices);
    // The added last axis makes the weights [T, k, 1], so that each scales one expert's full
    // output.
    const array weighted = multiply(outputs, expand_dims(weights, -1));
    // The cast comes after the sum, so weights of a wider type keep their precision through the
    // addition.
    return astype(sum(weighted, 1), x.dtype());
}

std::pair<array, Qwen4Router::Selection> forward(const array& x, const array& routerWeight, std::int64_t k,
                                                 Qwen4RouterArithmetic arithmetic, const ExpertStacks& stacks,
                                                 const SharedExpert& shared) {
    auto selection = Qwen4Router::route(x, routerWeight, k, arithmetic);
    const array routed = combineRouted(x, stacks, selection.indices, selection.weights);
    const array output = tensor::add(routed, sharedExpert(x, shared));
    // The selection is moved out only after combineRouted has taken its indices and weights.
    return {output, std::move(selection)};
}

}  // namespace corvane::Qwen4MoE
