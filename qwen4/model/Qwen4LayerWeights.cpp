/*
 * Turns dictionaries of named arrays into the typed weights of a layer or of the final mixer, and
 * refuses a dictionary that does not fit. The binder's constructor takes from the manifest the
 * tensor names each layer should hold. layerWeights then fetches each tensor through a Lookup,
 * which records the names it has handed out, and a listed name that was not fetched is an error.
 * The bytes are counted over the whole dictionary, and the optional evaluation comes last, once
 * the checks have passed.
 */
#include "qwen4/model/Qwen4LayerWeights.hpp"

#include <set>
#include <utility>

#include "qwen4/containers/Qwen4ManifestText.hpp"
#include "tensor/core/Eval.hpp"

namespace corvane {
namespace {

// "[\"a\", \"b\"]"
std::string quotedList(const std::vector<std::string>& names) {
    std::string text = "[";
    // The separator goes before each name but the first, so an empty list gives "[]".
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += "\"" + names[i] + "\"";
    }
    return text + "]";
}

// One binding: looks tensors up under a prefix and remembers every name it read.
class Lookup {
public:
    // Holds references to the container and the dictionary, so a Lookup must not outlive either;
    // both users keep it on the stack beside their own by-value dictionary. The suffixes have no
    // leading dot, so the prefix must end with one. The unit serves error messages only.
    Lookup(const Qwen4Container& container, const Qwen4NamedArrays& arrays, std::string unit, std::string prefix)
        : container_(container), arrays_(arrays), unit_(std::move(unit)), prefix_(std::move(prefix)) {}

    AffineWeights quantized(const std::string& suffix) {
        const std::string module = prefix_ + suffix;
        AffineWeights weights = container_.affineWeights(module, arrays_);
        // A quantized module is several tensors. Each part's full name is recorded, not the
        // module's, because layerWeights compares the record with tensor names. Without this the
        // parts would be reported as unread.
        for (const Qwen4Manifest::Tensor& part : container_.manifest().affineModule(module)) read_.insert(part.name);
        return weights;
    }

    tensor::array plain(const std::string& suffix) { return plainNamed(prefix_ + suffix); }

    tensor::array firstPresent(const std::vector<std::string>& suffixes) {
        // The manifest picks which of the alternative names applies, not the dictionary. The
        // picked tensor must still be in the dictionary, or plainNamed throws.
        return plainNamed(container_.manifest().firstPresent(prefix_, suffixes).name);
    }

    // Only asks: the name is not recorded as read.
    bool has(const std::string& suffix) const { return arrays_.contains(prefix_ + suffix); }
    const std::set<std::string>& read() const { return read_; }

private:
    tensor::array plainNamed(const std::string& name) {
        const auto found = arrays_.find(name);
        if (found == arrays_.end()) throw qwen4ArtifactError(unit_ + " has no tensor " + name);
        read_.insert(name);
        return found->second;
    }

    const Qwen4Container& container_;
    const Qwen4NamedArrays& arrays_;
    std::string unit_;
    std::string prefix_;
    std::set<std::string> read_;
};

// The lookups are separate statements, so they run in this order and the first missing tensor is
// the one named; as constructor arguments their order would be unspecified. With a merged inject,
// block_inject_weight is not looked up, so a layer whose name list still holds it is refused as
// having unread tensors.
Qwen4GatedResidual::Weights gatedResidual(Lookup& lookup, const std::string& name, const Qwen4Config& config,
                                          bool mergedInject) {
    tensor::array norm = lookup.plain(name + ".hc_norm.weight");
    AffineWeights down = lookup.quantized(name + ".input_mix_weight_down");
    AffineWeights up = lookup.quantized(name + ".input_mix_weight_up");
    Qwen4GatedResidual::Inject inject =
        mergedInject ? Qwen4GatedResidual::Inject::mergedIntoDown()
                     : Qwen4GatedResidual::Inject::separate(lookup.quantized(name + ".block_inject_weight"));
    return Qwen4GatedResidual::Weights(std::move(norm), std::move(down), std::move(up), std::move(inject),
                                       config.hyperConnectionCount, config.hiddenSize);
}

// Gathers the whole dictionary into a single eval call, whatever the typed weights use of it.
void materialise(const Qwen4NamedArrays& arrays) {
    std::vector<tensor::array> all;
    all.reserve(arrays.size());
    for (const auto& entry : arrays) all.push_back(entry.second);
    tensor::eval(all);
}

}  // namespace

std::int64_t qwen4ArrayBytes(const Qwen4NamedArrays& arrays) {
    std::int64_t total = 0;
    for (const auto& entry : arrays) {
        const auto bytes = static_cast<std::int64_t>(entry.second.nbytes());
        // The builtin writes the sum into total even when it overflows, but the throw keeps the
        // wrapped value from getting out.
        if (__builtin_add_overflow(total, bytes, &total)) throw qwen4ArtifactError("tensor bytes exceed Int64.max");
    }
    return total;
}

std::string Qwen4WeightBinder::unitName(std::int64_t index) { return Qwen4Manifest::layerUnit(index); }

Qwen4WeightBinder::Qwen4WeightBinder(std::shared_ptr<const Qwen4Container> container, const Qwen4LayerPlan& plan,
                                     Qwen4GatedDeltaNet::Geometry gatedDeltaNet, Qwen4SparseAttentionGeometry attention,
                                     bool materialises)
    : container_(std::move(container)),
      gatedDeltaNet_(gatedDeltaNet),
      attention_(std::move(attention)),
      materialises_(materialises) {
    // The parameter has been moved from by now, so the manifest is reached through the member.
    const Qwen4Manifest& manifest = container_->manifest();
    // The lists are appended in plan order and later fetched by layer index, so
    // plan.layers[i].index has to equal i.
    for (const Qwen4LayerSpec& layer : plan.layers) {
        std::vector<std::string> names;
        for (const Qwen4Manifest::Tensor& tensor : manifest.streamTensors(unitName(layer.index))) {
            // Names with ".ple_embedding." in them are kept out although their family is
            // layer_dense. They are therefore neither requested with the layer's tensors nor
            // reported as unread.
            if (tensor.family == "layer_dense" && tensor.name.find(".ple_embedding.") == std::string::npos) {
                names.push_back(tensor.name);
            }
        }
        layerTensorNames_.push_back(std::move(names));
    }
    for (const Qwen4Manifest::Tensor& tensor : manifest.streamTensors("global00")) {
        if (tensor.family == "final_mixer") finalMixerTensorNames_.push_back(tensor.name);
    }
}

std::string Qwen4WeightBinder::root() const {
    return container_->config().quantization.layout == Qwen4ModuleLayout::mlxLM ? "model." : "language_model.model.";
}

Qwen4LayerWeights Qwen4WeightBinder::layerWeights(std::int64_t index, const Qwen4LayerSpec& layer,
                                                  Qwen4NamedArrays arrays) const {
    // Checked before the cast below, which would turn -1 into a huge position. With 40 name lists,
    // 0 to 39 pass and 40 is refused.
    if (index < 0 || index >= static_cast<std::int64_t>(layerTensorNames_.size())) {
        throw qwen4OperatorInputError("layer " + std::to_string(index) + " is outside the model's " +
                                      std::to_string(layerTensorNames_.size()) + " layers");
    }
    const std::vector<std::string>& names = layerTensorNames_[static_cast<std::size_t>(index)];
    const Qwen4Config& config = container_->config();
    const std::string unit = unitName(index);
    Lookup lookup(*container_, arrays, unit, tensorPrefix(config.quantization.layout, layer));
    const bool merged = container_->behaviour().hyperConnectionDownIncludesInject;

    Qwen4GatedResidual::Weights attentionMixer = gatedResidual(lookup, "attn_hyper_connection", config, merged);
    Qwen4GatedResidual::Weights feedForwardMixer = gatedResidual(lookup, "mlp_hyper_connection", config, merged);
    // Called on the spot: the two branches return different types, and the declared return type
    // converts either one to the variant.
    auto mixer = [&]() -> Qwen4LayerWeights::Mixer {
        // Braced: the tensors are looked up in the order written, so the first missing one is named.
        if (layer.kind == Qwen4LayerKind::gatedDeltaNet) {
            return Qwen4GatedDeltaNet::Weights{
                lookup.quantized("linear_attn.in_proj_qkv"), lookup.quantized("linear_attn.in_proj_z"),
                lookup.quantized("linear_attn.in_proj_b"),   lookup.quantized("linear_attn.in_proj_a"),
                lookup.quantized("linear_attn.out_proj"),    lookup.plain("linear_attn.conv1d.weight"),
                lookup.plain("linear_attn.A_log"),           lookup.plain("linear_attn.dt_bias"),
                lookup.plain("linear_attn.norm.weight"),     gatedDeltaNet_};
        }
        Qwen4SparseAttentionWeights weights{
            lookup.quantized("self_attn.q_proj"),
            lookup.quantized("self_attn.k_proj"),
            lookup.quantized("self_attn.v_proj"),
            lookup.quantized("self_attn.o_proj"),
            lookup.plain("self_attn.q_norm.weight"),
            lookup.plain("self_attn.k_norm.weight"),
            lookup.quantized("self_attn.indexer.index_qk_proj"),
            lookup.firstPresent({"self_attn.indexer.q_layernorm.weight", "self_attn.indexer.q_norm.weight"}),
            lookup.firstPresent({"self_attn.indexer.k_layernorm.weight", "self_attn.indexer.k_norm.weight"}),
        };
        // The gated delta net's weights carry their geometry as a field; these do not, so they are
        // checked against it here, before they go into the variant.
        weights.validate(attention_);
        return weights;
    }();
    tensor::array router = lookup.plain("mlp.gate.weight");
    Qwen4MoE::SharedExpert shared{
        lookup.quantized("mlp.shared_expert.gate_proj"), lookup.quantized("mlp.shared_expert.up_proj"),
        lookup.quantized("mlp.shared_expert.down_proj"), lookup.quantized("mlp.shared_expert_gate")};
    std::optional<Qwen4PLE::Weights> ple;
    // For a layer without PLE nothing here is looked up, so PLE tensors in its name list end up
    // among the unread ones and the layer is refused.
    if (layer.hasPLE) {
        tensor::array convolution =
            lookup.firstPresent({"ple.conv.weight", "ple.conv1d.weight", "ple.short_conv.weight"});
        AffineWeights key = lookup.quantized("ple.key_proj");
        AffineWeights value = lookup.quantized("ple.value_proj");
        tensor::array normKey = lookup.plain("ple.norm_key.weight");
        tensor::array normQuery = lookup.plain("ple.norm_query.weight");
        tensor::array normConv = lookup.plain("ple.norm_conv.weight");
        ple.emplace(std::move(key), std::move(value), std::move(normKey), std::move(normQuery), std::move(normConv),
                    std::move(convolution), config.hyperConnectionCount, config.hiddenSize, config.ngramSize);
        // The kernel size follows from the bound convolution and must agree with the
        // configuration: 3 taps against a configured 4 is an error.
        if (ple->kernelSize() != config.pleConvolutionKernel) {
            throw qwen4ArtifactError(unit + "'s PLE convolution has " + std::to_string(ple->kernelSize()) +
                                     " taps; ple_conv_kernel_size is " + std::to_string(config.pleConvolutionKernel));
        }
    }
    // Must come after the last lookup. It walks the manifest's list for this layer, not the
    // dictionary, and collects each leftover so that the error names them all: listed A, B, C with
    // A and C read reports ["B"].
    std::vector<std::string> unread;
    for (const std::string& name : names) {
        if (!lookup.read().contains(name)) unread.push_back(name);
    }
    if (!unread.empty())
        throw qwen4ArtifactError(unit + " holds tensors the model does not read: " + quotedList(unread));
    // The count can throw, so it runs before any evaluation is paid for.
    const std::int64_t bytes = qwen4ArrayBytes(arrays);
    if (materialises_) materialise(arrays);
    return Qwen4LayerWeights{std::move(attentionMixer),
                             std::move(feedForwardMixer),
                             std::move(mixer),
                             std::move(router),
                             std::move(shared),
                             std::move(ple),
                             bytes};
}

Qwen4GatedResidual::Weights Qwen4WeightBinder::finalMixerWeights(Qwen4NamedArrays arrays, std::int64_t& bytes) const {
    const Qwen4Config& config = container_->config();
    Lookup lookup(*container_, arrays, "global00", root() + "hyper_connection_mixer.");
    // Asked first so that a missing mixer gets its own message instead of the general one from the
    // lookup.
    if (!lookup.has("hc_norm.weight")) throw qwen4ArtifactError("the final mixer has no hc_norm.weight");
    tensor::array norm = lookup.plain("hc_norm.weight");
    AffineWeights down = lookup.quantized("input_mix_weight_down");
    AffineWeights up = lookup.quantized("input_mix_weight_up");
    Qwen4GatedResidual::Weights weights(std::move(norm), std::move(down), std::move(up),
                                        Qwen4GatedResidual::Inject::none(), config.hyperConnectionCount,
                                        config.hiddenSize);
    // Seven is one norm plus the packed, scales and biases arrays of the two quantized modules: 1
    // + 3 + 3. This count over the manifest's names takes the place of the unread check that
    // layers get.
    if (finalMixerTensorNames_.size() != 7) {
        throw qwen4ArtifactError("the final mixer has " + std::to_string(finalMixerTensorNames_.size()) +
                                 " tensors, not 7: " + quotedList(finalMixerTensorNames_));
    }
    const std::int64_t total = qwen4ArrayBytes(arrays);
    if (materialises_) materialise(arrays);
    // Assigned only after everything that can throw, so a failed binding leaves the caller's value
    // as it was.
    bytes = total;
    return weights;
}

}  // namespace corvane
