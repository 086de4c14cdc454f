/*
 * Decodes a Qwen MoE config.json into a plain struct, answers questions derived from its fields
 * and builds the checkpoint's tensor names. Control runs from load through decode to
 * decodeDocument; load then parses the same bytes a second time to read the quantization block,
 * which decodeDocument does not touch. The router check in load builds its JSON keys with
 * routerName, so a change to the naming functions also changes which configurations are accepted.
 * Values that are refused here go through one helper that throws.
 */
#include "model-config/qwen/QwenMoEConfig.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "model-config/common/ConfigFileCap.hpp"
#include "model-config/common/ConfigText.hpp"
#include "model-config/common/JSONValueText.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

namespace {

[[noreturn]] void invalidQwenMoEConfig(std::string detail) { throw TinyK3Error::configuration(std::move(detail)); }

// Reads all the required keys before it checks any range, so a missing key is reported ahead of a
// bad value.
QwenMoEConfig decodeDocument(const StrictReader& r) {
    QwenMoEConfig c;
    c.modelType = r.string("model_type");
    c.hiddenSize = r.int64("hidden_size");
    c.numHiddenLayers = r.int64("num_hidden_layers");
    c.numAttentionHeads = r.int64("num_attention_heads");
    c.numKeyValueHeads = r.int64("num_key_value_heads");
    c.rmsNormEps = static_cast<float>(r.number("rms_norm_eps"));
    c.ropeTheta = static_cast<float>(r.number("rope_theta"));
    c.vocabSize = r.int64("vocab_size");
    c.intermediateSize = r.int64("intermediate_size");
    c.moeIntermediateSize = r.int64("moe_intermediate_size");
    c.numExperts = r.int64("num_experts");
    c.numExpertsPerToken = r.int64("num_experts_per_tok");

    // Values the derived queries divide by, or walk, refused rather than left undefined.
    if (c.numHiddenLayers < 0)
        invalidQwenMoEConfig("num_hidden_layers must not be negative, got " + std::to_string(c.numHiddenLayers));
    // queriesPerKeyValueHead divides by this count, so zero must not get through.
    if (c.numKeyValueHeads < 1) {
        invalidQwenMoEConfig("num_key_value_heads must be positive, got " + std::to_string(c.numKeyValueHeads));
    }
    // An explicit head_dim is taken as given and need not equal hidden_size / num_attention_heads.
    // The head count is checked only in the other branch, where it becomes the divisor.
    if (const auto headDim = r.optionalInt64("head_dim")) {
        c.headDim = *headDim;
    } else {
        if (c.numAttentionHeads < 1) {
            invalidQwenMoEConfig("head_dim is absent and num_attention_heads " + std::to_string(c.numAttentionHeads) +
                                 " cannot divide hidden_size");
        }
        // Integer division: 2048 / 32 gives 64, and a remainder would be dropped.
        c.headDim = c.hiddenSize / c.numAttentionHeads;
    }
    c.tieWordEmbeddings = r.optionalBoolean("tie_word_embeddings").value_or(false);
    c.normTopKProb = r.optionalBoolean("norm_topk_prob").value_or(true);
    c.decoderSparseStep = r.optionalInt64("decoder_sparse_step").value_or(1);
    // Without the key the list stays empty, and isMoELayer then excludes no layer by name.
    if (r.optionalMember("mlp_only_layers")) c.mlpOnlyLayers = r.int64Array("mlp_only_layers");

    // Only an object with at least one key is refused. A null, a non-object value or {} counts as
    // no scaling rule.
    if (const auto scaling = r.optionalMember("rope_scaling"); scaling && scaling->json().is_object()) {
        std::vector<std::string> names;
        for (const auto& [name, value] : scaling->json().items()) names.push_back(name);
        if (!names.empty()) {
            // Fixes the order of the names in the message independently of how the JSON library
            // iterates.
            std::sort(names.begin(), names.end());
            invalidQwenMoEConfig("rope_scaling " + quotedStringListText(names) +
                                 " is set; this adapter implements plain " +
                                 "RoPE only and will not silently ignore a scaling rule");
        }
    }
    return c;
}

// An object's integer "group_size" and "bits", or none.
std::optional<std::pair<std::int64_t, std::int64_t>> quantizationPair(const nlohmann::json& object) {
    // operator[] on a const nlohmann::json requires the key to exist, so both contains tests have
    // to come before the lookups below.
    if (!object.is_object() || !object.contains("group_size") || !object.contains("bits")) return std::nullopt;
    const auto groupSize = wholeNumber(object["group_size"]);
    const auto bits = wholeNumber(object["bits"]);
    if (!groupSize || !bits) return std::nullopt;
    return std::pair(*groupSize, *bits);
}

}  // namespace

QwenMoEConfig QwenMoEConfig::decode(std::string_view bytes) { return decodeDocument(StrictReader::parse(bytes)); }

// Fills the quantization fields only after each check has passed, so a caller gets a complete
// configuration or an exception.
QwenMoEConfig QwenMoEConfig::load(const std::string& directory) {
    const std::string path = directory + "/config.json";
    const std::string bytes = readWholeFile(path, configurationFileCap);
    QwenMoEConfig c = decode(bytes);
    // The model type is compared here and not in decode, which accepts any string for it.
    if (c.modelType != "qwen3_moe") {
        invalidQwenMoEConfig(path + " declares model_type '" + c.modelType + "'; this adapter implements " +
                             "qwen3_moe");
    }
    const StrictReader document = StrictReader::parse(bytes);
    const nlohmann::json& root = document.json();
    // Points into the JSON tree behind root and owns nothing, so the parsed document has to stay
    // alive until the router loop is done.
    const nlohmann::json* quantization =
        root.is_object() && root.contains("quantization") ? &root["quantization"] : nullptr;
    const auto defaults = quantization ? quantizationPair(*quantization) : std::nullopt;
    // Covers an absent block as well as one without whole-number group_size and bits.
    if (!defaults) invalidQwenMoEConfig(path + " has no usable 'quantization' block");

    // A set collapses equal pairs: 48 layers that all say (64, 8) leave one element, while a
    // single layer with (64, 4) makes it two.
    std::set<std::pair<std::int64_t, std::int64_t>> routerPairs;
    for (std::int64_t layer = 0; layer < c.numHiddenLayers; ++layer) {
        const std::string key = QwenTensors::routerName(layer);
        // Overrides sit in the block under the module name, such as "model.layers.0.mlp.gate".
        // Each layer needs one, including a layer that isMoELayer reports as dense, and an entry
        // without a usable pair is treated like an absent one.
        const auto pair = quantization->contains(key) ? quantizationPair((*quantization)[key]) : std::nullopt;
        if (!pair) {
            invalidQwenMoEConfig(path + " has no quantization entry for " + key + "; this checkpoint declares " +
                                 "the router's 8-bit override per layer and a missing one would be read " + "as 4-bit");
        }
        routerPairs.insert(*pair);
    }
    // Also stops a configuration with zero layers: its set is empty, and begin() below could not
    // be dereferenced.
    if (routerPairs.size() != 1) {
        std::string listed = "[";
        for (const auto& [groupSize, bits] : routerPairs) {
            if (listed.size() > 1) listed += ", ";
            listed += "[" + std::to_string(groupSize) + ", " + std::to_string(bits) + "]";
        }
        invalidQwenMoEConfig("the per-layer router quantization overrides disagree: " + listed + "]");
    }
    c.quantGroupSize = defaults->first;
    c.quantBits = defaults->second;
    c.routerGroupSize = routerPairs.begin()->first;
    c.routerBits = routerPairs.begin()->second;
    return c;
}

// ordered_json keeps insertion order, so the order of these statements is the order of the output.
// The quantization block is not written, so decode can read the result back but load refuses it.
nlohmann::ordered_json QwenMoEConfig::encode() const {
    nlohmann::ordered_json out;
    out["model_type"] = modelType;
    out["hidden_size"] = hiddenSize;
    out["num_hidden_layers"] = numHiddenLayers;
    out["num_attention_heads"] = numAttentionHeads;
    out["num_key_value_heads"] = numKeyValueHeads;
    out["head_dim"] = headDim;
    // The float is widened to double in the JSON, so 1e-6 comes out as 9.999999974752427e-07.
    // Decoding narrows it to the same float again.
    out["rms_norm_eps"] = rmsNormEps;
    out["rope_theta"] = ropeTheta;
    out["vocab_size"] = vocabSize;
    out["tie_word_embeddings"] = tieWordEmbeddings;
    out["intermediate_size"] = intermediateSize;
    out["moe_intermediate_size"] = moeIntermediateSize;
    out["num_experts"] = numExperts;
    out["num_experts_per_tok"] = numExpertsPerToken;
    out["norm_topk_prob"] = normTopKProb;
    out["decoder_sparse_step"] = decoderSparseStep;
    out["mlp_only_layers"] = mlpOnlyLayers;
    return out;
}

// The explicit list wins over the step rule. With a step of 2 and an empty list, layers 1, 3 and 5
// are MoE layers and 0, 2 and 4 are dense; with a step of 1 all of them are MoE layers.
bool QwenMoEConfig::isMoELayer(std::int64_t layer) const {
    if (std::find(mlpOnlyLayers.begin(), mlpOnlyLayers.end(), layer) != mlpOnlyLayers.end()) return false;
    if (numExperts <= 0) return false;
    // Zero and negative steps are treated as 1, which also keeps the modulo below from dividing by
    // zero.
    const std::int64_t step = decoderSparseStep < 2 ? 1 : decoderSparseStep;
    // Reducing first keeps the sum at or below step. For a step of 2, INT64_MAX % 2 + 1 is 2, and
    // 2 % 2 is 0, so the answer is true.
    if (layer == INT64_MAX) return (layer % step + 1) % step == 0;  // (layer + 1) without overflow
    return (layer + 1) % step == 0;
}

// Repeats the check made while decoding, because the fields are public and the struct starts with
// a count of zero. For example, 32 heads over 8 key-value heads give 4.
std::int64_t QwenMoEConfig::queriesPerKeyValueHead() const {
    if (numKeyValueHeads < 1)
        invalidQwenMoEConfig("num_key_value_heads must be positive, got " + std::to_string(numKeyValueHeads));
    return numAttentionHeads / numKeyValueHeads;
}

// The inverse square root of the head size: 64 gives 0.125. It is computed in double and rounded
// to float once.
float QwenMoEConfig::attentionScale() const {
    return static_cast<float>(1.0 / std::sqrt(static_cast<double>(headDim)));
}

std::string QwenMoEConfig::expertProjectionSummary() const {
    return "one expert projection is " + std::to_string(moeIntermediateSize) + "x" + std::to_string(hiddenSize);
}

// The switch has no default, so a compiler can warn about an unhandled enumerator; the empty
// result is left for values outside the enum. The views refer to string literals and stay valid.
std::string_view projectionName(QwenExpertProjection projection) {
    switch (projection) {
        case QwenExpertProjection::gateProj:
            return "gate_proj";
        case QwenExpertProjection::upProj:
            return "up_proj";
        case QwenExpertProjection::downProj:
            return "down_proj";
    }
    return "";
}

// The numbers do not follow the enum order: upProj is w3 and downProj is w2.
std::string_view shortName(QwenExpertProjection projection) {
    switch (projection) {
        case QwenExpertProjection::gateProj:
            return "w1";
        case QwenExpertProjection::upProj:
            return "w3";
        case QwenExpertProjection::downProj:
            return "w2";
    }
    return "";
}

// Matches the long names exactly, so "w1" finds nothing. It searches allQwenExpertProjections, and
// a projection left out of that array could not be found.
std::optional<QwenExpertProjection> projectionFromName(std::string_view name) {
    for (QwenExpertProjection projection : allQwenExpertProjections) {
        if (projectionName(projection) == name) return projection;
    }
    return std::nullopt;
}

namespace QwenTensors {

std::string layerPrefix(std::int64_t layer) { return "model.layers." + std::to_string(layer); }
std::string inputLayerNormName(std::int64_t layer) { return layerPrefix(layer) + ".input_layernorm.weight"; }
std::string postAttentionLayerNormName(std::int64_t layer) {
    return layerPrefix(layer) + ".post_attention_layernorm.weight";
}
std::string attentionName(std::int64_t layer, std::string_view part) {
    return layerPrefix(layer) + ".self_attn." + std::string(part);
}
std::string queryNormName(std::int64_t layer) { return layerPrefix(layer) + ".self_attn.q_norm.weight"; }
std::string keyNormName(std::int64_t layer) { return layerPrefix(layer) + ".self_attn.k_norm.weight"; }
// Has no ".weight" suffix, because load uses this module name as a key of the quantization block.
std::string routerName(std::int64_t layer) { return layerPrefix(layer) + ".mlp.gate"; }
// Layer 3 with upProj gives "model.layers.3.mlp.switch_mlp.up_proj".
std::string switchMLPPrefix(std::int64_t layer, QwenExpertProjection projection) {
    return layerPrefix(layer) + ".mlp.switch_mlp." + std::string(projectionName(projection));
}

}  // namespace QwenTensors

}  // namespace corvane
