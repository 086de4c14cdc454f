// The checks of a layer's routed-expert stacks.
#include "qwen4/moe/Qwen4MoE.hpp"

#include <string>

#include "model-config/qwen4/Qwen4Error.hpp"

namespace corvane::Qwen4MoE {
namespace {

// Refuses routed-expert stacks that do not fit together before an ExpertStacks can hold them. The
// counts are tested for presence before they are compared, then the shapes: a gate and up of 64x16
// need a down of 16x64. The gate is handed back unchanged so that the check can run inside a
// member initialiser.
const AffineWeights& checked(const AffineWeights& gate, const AffineWeights& up, const AffineWeights& down) {
    const auto fail = [](std::string message) { throw Qwen4Error(Qwen4Error::OperatorInput{std::move(message)}); };
    if (!gate.experts() || !up.experts() || !down.experts() || *gate.experts() != *up.experts() ||
        *gate.experts() != *down.experts()) {
        fail("routed experts must be three stacks of one count");
    }
    const auto shape = [](const AffineWeights& w) {
        return std::to_string(w.outFeatures()) + "x" + std::to_string(w.inFeatures());
    };
    if (up.inFeatures() != gate.inFeatures() || up.outFeatures() != gate.outFeatures() ||
        down.inFeatures() != gate.outFeatures() || down.outFeatures() != gate.inFeatures()) {
        fail("routed experts: gate " + shape(gate) + ", up " + shape(up) + ", down " + shape(down));
    }
    return gate;
}

}  // namespace

// The gate is declared first, so its initialiser checks all three while upStack and downStack are
// still whole; moving either earlier would check an emptied value.
ExpertStacks::ExpertStacks(AffineWeights gateStack, AffineWeights upStack, AffineWeights downStack)
    : gate(checked(gateStack, upStack, downStack)), up(std::move(upStack)), down(std::move(downStack)) {}

ExpertStacks routedExperts(AffineWeights gate, AffineWeights up, AffineWeights down) {
    return ExpertStacks(std::move(gate), std::move(up), std::move(down));
}

}  // namespace corvane::Qwen4MoE
