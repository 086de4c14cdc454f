// The names by which a layer's dense tensors are found, and the layer's byte census.
#include "kimi-k3/source/ArtifactWeightSource.hpp"
#include "runs/memory/ByteArithmetic.hpp"

namespace corvane {

namespace {

using bytes::saturatingAdd;

// Ends without a dot, as in "language_model.model.layers.3", so each suffix appended to it has to
// begin with one.
std::string layerPrefix(std::int64_t layer) { return "language_model.model.layers." + std::to_string(layer); }

}  // namespace

// The strings are matched exactly against the manifest's tensor names, so a misspelt suffix
// surfaces as a missing tensor when the layer is looked up. The config alone decides which of the
// two attention name sets the layer gets.
std::vector<std::string> ArtifactWeightSource::attentionTensorNames(const TinyK3Config& config, std::int64_t layer) {
    const std::string p = layerPrefix(layer);
    const std::string a = p + ".self_attn";
    std::vector<std::string> names;
    if (config.isKDALayer(layer)) {
        for (const char* suffix :
             {".q_proj.weight", ".k_proj.weight", ".v_proj.weight", ".q_conv1d.weight", ".k_conv1d.weight",
              ".v_conv1d.weight", ".f_a_proj.weight", ".f_b_proj.weight", ".b_proj.weight", ".g_proj.weight", ".A_log",
              ".dt_bias", ".o_norm.weight", ".o_proj.weight"}) {
            names.push_back(a + suffix);
        }
    } else {
        for (const char* suffix :
             {".q_a_proj.weight", ".q_a_layernorm.weight", ".q_b_proj.weight", ".kv_a_proj_with_mqa.weight",
              ".kv_a_layernorm.weight", ".kv_b_proj.weight", ".g_proj.weight", ".o_proj.weight"}) {
            names.push_back(a + suffix);
        }
    }
    // These names hang directly off the layer prefix, not off ".self_attn", and both kinds of
    // attention layer need them.
    for (const char* suffix :
         {".self_attention_res_norm.weight", ".self_attention_res_proj.weight", ".input_layernorm.weight"}) {
        names.push_back(p + suffix);
    }
    return names;
}

std::vector<std::string> ArtifactWeightSource::feedForwardTensorNames(const TinyK3Config& config, std::int64_t layer,
                                                                      bool routed) {
    const std::string p = layerPrefix(layer);
    std::vector<std::string> names;
    // With firstKDenseReplace at 1, layer 0 is dense and layer 1 onwards is not. The block's own
    // names are added only when this agrees with the caller's `routed`; if the two disagree, the
    // result holds just the three norm and residual names added at the end.
    const bool denseByConfig = layer < config.firstKDenseReplace;
    if (denseByConfig && !routed) {
        for (const char* suffix : {".mlp.gate_proj.weight", ".mlp.up_proj.weight", ".mlp.down_proj.weight"}) {
            names.push_back(p + suffix);
        }
    } else if (!denseByConfig && routed) {
        const std::string m = p + ".block_sparse_moe";
        for (const char* suffix :
             {".gate.weight", ".gate.e_score_correction_bias", ".routed_expert_down_proj.weight",
              ".routed_expert_up_proj.weight", ".routed_expert_norm.weight", ".shared_experts.gate_proj.weight",
              ".shared_experts.up_proj.weight", ".shared_experts.down_proj.weight"}) {
            names.push_back(m + suffix);
        }
    }
    for (const char* suffix : {".mlp_res_norm.weight", ".mlp_res_proj.weight", ".post_attention_layernorm.weight"}) {
        names.push_back(p + suffix);
    }
    return names;
}

// Sums over bands, so a tensor split into several units is counted in full, while units whose
// tensor is not in `names` add nothing.
ArtifactWeightSource::LayerBytes ArtifactWeightSource::measureLayerBytes(
    const FlagshipLayerStreams::DeterministicStream& stream, const std::set<std::string>& names) {
    LayerBytes bytes;
    for (const FlagshipLayerStreams::DeterministicUnit& unit : stream.units) {
        if (!names.contains(unit.tensor)) continue;
        // A negative length is raised to zero before the cast, which would otherwise turn it into
        // a huge unsigned count.
        const auto payload = static_cast<std::uint64_t>(std::max<std::int64_t>(unit.payloadLength, 0));
        bytes.storedBytes = saturatingAdd(bytes.storedBytes, payload);
        bytes.residentBytes = saturatingAdd(bytes.residentBytes, payload);
        // Two-byte elements take twice their stored size once widened to four bytes: a 100-byte
        // BF16 band adds 100 stored and 200 resident bytes, an F32 band of that size 100 to each.
        if (unit.dtype != "F32") bytes.residentBytes = saturatingAdd(bytes.residentBytes, payload);
    }
    return bytes;
}

}  // namespace corvane
