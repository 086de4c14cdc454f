// The typed weights of one Qwen4 layer and of the final mixer, and their binding from a dictionary
// of named arrays (read through the weight stream or for the pins): every tensor a layer needs is
// found under the layer's prefix, checked by its operator, and a stream that holds a tensor the
// model does not read is refused.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model-config/qwen4/Qwen4Config.hpp"
#include "qwen4/containers/Qwen4Container.hpp"
#include "qwen4/containers/Qwen4WeightReads.hpp"
#include "qwen4/operators/Qwen4GatedDeltaNet.hpp"
#include "qwen4/operators/Qwen4GatedResidual.hpp"
#include "qwen4/operators/Qwen4PLE.hpp"
#include "qwen4/operators/Qwen4SharedExpert.hpp"
#include "qwen4/operators/Qwen4SparseAttention.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

struct Qwen4LayerWeights {
    using Mixer = std::variant<Qwen4GatedDeltaNet::Weights, Qwen4SparseAttentionWeights>;

    Qwen4GatedResidual::Weights attentionMixer;
    Qwen4GatedResidual::Weights feedForwardMixer;
    Mixer mixer;
    tensor::array router;  // [experts, hidden]
    Qwen4MoE::SharedExpert shared;
    std::optional<Qwen4PLE::Weights> ple;
    std::int64_t bytes = 0;  // every array of the dictionary the layer was bound from
};

// What binding needs of a model: the container, the geometries the token mixers are checked
// against, the per-layer names of the streamed dense tensors and the final mixer's names.
class Qwen4WeightBinder {
public:
    // Computes the name lists from the container's manifest. The geometries are the model's.
    Qwen4WeightBinder(std::shared_ptr<const Qwen4Container> container, const Qwen4LayerPlan& plan,
                      Qwen4GatedDeltaNet::Geometry gatedDeltaNet, Qwen4SparseAttentionGeometry attention,
                      bool materialises);

    // Binds layer `index` (of kind and PLE as `layer` says) from `arrays`. Throws Qwen4Error
    // (artifact) for missing, surplus or misshapen tensors, and the operators' errors.
    Qwen4LayerWeights layerWeights(std::int64_t index, const Qwen4LayerSpec& layer, Qwen4NamedArrays arrays) const;
    // The final mixer (no inject); `bytes` receives the dictionary's byte count on success.
    Qwen4GatedResidual::Weights finalMixerWeights(Qwen4NamedArrays arrays, std::int64_t& bytes) const;

    const std::vector<std::vector<std::string>>& layerTensorNames() const { return layerTensorNames_; }
    const std::vector<std::string>& finalMixerTensorNames() const { return finalMixerTensorNames_; }
    const Qwen4GatedDeltaNet::Geometry& gatedDeltaNetGeometry() const { return gatedDeltaNet_; }
    const Qwen4SparseAttentionGeometry& attentionGeometry() const { return attention_; }

    // "layer" and the index, at least two digits.
    static std::string unitName(std::int64_t index);
    // The tensor-name root of the container's module layout: "model." or "language_model.model.".
    std::string root() const;

private:
    std::shared_ptr<const Qwen4Container> container_;
    Qwen4GatedDeltaNet::Geometry gatedDeltaNet_;
    Qwen4SparseAttentionGeometry attention_;
    bool materialises_ = false;
    std::vector<std::vector<std::string>> layerTensorNames_;
    std::vector<std::string> finalMixerTensorNames_;
};

// The byte size of every array of a dictionary; throws Qwen4Error (artifact) past 64 bits.
std::int64_t qwen4ArrayBytes(const Qwen4NamedArrays& arrays);

}  // namespace corvane
