// The shared expert's products.
#include "qwen4/operators/Qwen4SharedExpert.hpp"

#include <string>

#include "qwen4/operators/Qwen4OperatorInput.hpp"
#include "tensor/ops/ElementwiseOps.hpp"

namespace corvane::Qwen4MoE {
namespace {

using tensor::array;

array silu(const array& a) { return tensor::multiply(a, tensor::sigmoid(a)); }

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

}  // namespace

// `gate` is the first member declared, so it is initialised first and the check sees all four
// arguments before `u`, `d` and `e` are moved from.
SharedExpert::SharedExpert(AffineWeights g, AffineWeights u, AffineWeights d, AffineWeights e)
    : gate(checkedShared(g, u, d, e)), up(std::move(u)), down(std::move(d)), expertGate(std::move(e)) {}

array sharedExpert(const array& x, const SharedExpert& shared) {
    using namespace tensor;
    if (x.ndim() != 2 || x.shape(1) != shared.gate.inFeatures()) {
        qwen4ops::refuse("shared expert: x " + qwen4ops::shapeList(x.shape()));
    }
    // The activated gate scales the up projection element by element, giving [T, I].
    const array h = multiply(silu(shared.gate.matmul(x)), shared.up.matmul(x));
    // The expert gate yields one value per position, [T, 1], which broadcasts over the H outputs.
    return multiply(sigmoid(shared.expertGate.matmul(x)), shared.down.matmul(h));
}

}  // namespace corvane::Qwen4MoE
