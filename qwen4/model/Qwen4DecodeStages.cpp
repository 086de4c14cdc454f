#include "qwen4/model/Qwen4DecodeStages.hpp"

#include <string>

namespace corvane::Qwen4DecodeStages {

namespace {

using tensor::array;

void appendAffine(std::vector<array>& inputs, const AffineWeights& weights) {
    inputs.insert(inputs.end(), {weights.packed(), weights.scales(), weights.biases()});
}

// A stage's inputs read front to back.
class StageInputs {
public:
    explicit StageInputs(const std::vector<array>& inputs) : inputs_(inputs) {}
    const array& next() { return inputs_.at(position_++); }
    // [packed, scales, biases] in the layout of `like`.
    AffineWeights affine(const AffineWeights& like) {
        const array packed = next();
        const array scales = next();
        return AffineWeights(packed, scales, next(), like.groupSize(), like.bits());
    }

private:
    const std::vector<array>& inputs_;
    std::size_t position_ = 0;
};

const char* injectName(Qwen4GatedResidual::Inject::Kind kind) {
    switch (kind) {
        case Qwen4GatedResidual::Inject::Kind::separate:
            return "separate";
        case Qwen4GatedResidual::Inject::Kind::mergedIntoDown:
            return "merged";
        case Qwen4GatedResidual::Inject::Kind::none:
            break;
    }
    return "none";
}

}  // namespace

Qwen4GatedResidual::Output mix(OneTokenStep& step, const array& streams, const Qwen4GatedResidual::Weights& weights,
                               Qwen4NormWeightConvention convention, float eps) {
    using Inject = Qwen4GatedResidual::Inject;
    std::vector<array> inputs{streams, weights.normWeight};
    appendAffine(inputs, weights.down);
    appendAffine(inputs, weights.up);
    const bool separate = weights.inject.kind == Inject::Kind::separate && weights.inject.matrix.has_value();
    if (separate) appendAffine(inputs, *weights.inject.matrix);
    const auto fun = [&weights, convention, eps, separate](const std::vector<array>& in) {
        StageInputs read(in);
        const array h = read.next();
        const array norm = read.next();
        AffineWeights down = read.affine(weights.down);
        AffineWeights up = read.affine(weights.up);
        Inject inject = separate ? Inject::separate(read.affine(*weights.inject.matrix)) : weights.inject;
        const Qwen4GatedResidual::Weights bound(norm, std::move(down), std::move(up), std::move(inject),
                                                weights.streams, weights.hidden);
        Qwen4GatedResidual::Output out = Qwen4GatedResidual::mix(h, bound, convention, eps);
        std::vector<array> outputs{out.mixed};
        if (out.inject) outputs.push_back(*out.inject);
        return outputs;
    };
    const std::string name = std::string("qwen4.mix.") + injectName(weights.inject.kind) +
                             (convention == Qwen4NormWeightConvention::offsetOne ? ".offset" : ".folded");
    std::vector<array> out = step.stage(name, fun, inputs);
    Qwen4GatedResidual::Output result{out.at(0), std::nullopt};
    if (out.size() > 1) result.inject = out[1];
    return result;
}

array sharedExpert(OneTokenStep& step, const array& x, const Qwen4MoE::SharedExpert& shared) {
    std::vector<array> inputs{x};
    for (const AffineWeights* weights : {&shared.gate, &shared.up, &shared.down, &shared.expertGate}) {
        appendAffine(inputs, *weights);
    }
    const auto fun = [&shared](const std::vector<array>& in) {
        StageInputs read(in);
        const array row = read.next();
        AffineWeights gate = read.affine(shared.gate);
        AffineWeights up = read.affine(shared.up);
        AffineWeights down = read.affine(shared.down);
        AffineWeights expertGate = read.affine(shared.expertGate);
        const Qwen4MoE::SharedExpert bound(std::move(gate), std::move(up), std::move(down), std::move(expertGate));
        return std::vector<array>{Qwen4MoE::sharedExpert(row, bound)};
    };
    return step.stage("qwen4.sharedExpert", fun, inputs).front();
}

}  // namespace corvane::Qwen4DecodeStages
