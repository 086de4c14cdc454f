/*
 * Reads a Qwen4 MoE config.json, accepts the one variant that is implemented, and derives sizes,
 * layer plans and quantization lookups from the result. load goes from the identifying strings and
 * flags to the positive counts, then to checks between fields, RoPE, layer kinds, PLE, MTP and
 * finally the quantization map. The order matters, since later steps divide by or index with
 * values that earlier steps have checked. Malformed or contradictory settings are refused as
 * configuration errors, well-formed but unimplemented ones as unsupported architecture. The size
 * queries repeat their own overflow and zero checks and do not lean on load.
 */
#include "model-config/qwen4/Qwen4Config.hpp"

#include <cmath>

#include "model-config/common/ConfigFileCap.hpp"
#include "model-config/common/ConfigText.hpp"
#include "model-config/qwen4/Qwen4Error.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

namespace {

[[noreturn]] void invalidQwen4Config(std::string message) { throw Qwen4Error::configuration(std::move(message)); }
[[noreturn]] void unsupportedQwen4Config(std::string message) {
    throw Qwen4Error::unsupportedArchitecture(std::move(message));
}

// Turns the empty result of checked arithmetic into a refusal; what names the expression in the
// message.
std::int64_t orRefuseQwen4Config(std::optional<std::int64_t> value, const std::string& what) {
    if (!value) invalidQwen4Config(what + " exceeds the 64-bit range");
    return *value;
}

// partialRotaryFactor x headDimension to the nearest integer, halves away from zero.
std::optional<std::int64_t> roundedProduct(double factor, std::int64_t headDimension) {
    // With a factor of 0.25 and a head dimension of 128 the result is 32.
    const double product = std::round(factor * static_cast<double>(headDimension));
    // The upper bound is exclusive because 2^63 exists as a double but not as a 64-bit integer,
    // while -2^63 exists as both. Converting a value outside this range, an infinity or a NaN
    // would be undefined behaviour.
    if (!std::isfinite(product) || product < -9223372036854775808.0 || product >= 9223372036854775808.0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(product);
}

std::vector<std::string> kindNames(const std::vector<Qwen4LayerKind>& kinds) {
    std::vector<std::string> names;
    for (Qwen4LayerKind kind : kinds) names.emplace_back(rawValue(kind));
    return names;
}

// Keeps order and length, so element i of the result is still layer i.
std::vector<Qwen4LayerKind> kindsOf(const std::vector<std::string>& names) {
    std::vector<Qwen4LayerKind> kinds;
    for (const std::string& name : names) kinds.push_back(qwen4LayerKindFromConfigName(name));
    return kinds;
}

}  // namespace

Qwen4Config Qwen4Config::load(std::string_view bytes) {
    // An optional lets the document be created inside the try block and outlive it; the references
    // taken below point into it.
    std::optional<StrictReader> document;
    try {
        document.emplace(StrictReader::parse(bytes));
    } catch (const StrictReadError& error) {
        invalidQwen4Config(std::string("config.json could not be decoded: ") + error.what());
    }
    const nlohmann::json& top = document->json();
    if (!top.is_object()) invalidQwen4Config("config.json is not a JSON object");
    const std::string topPath;
    const auto [text, textPath] = requireObject(top, topPath, "text_config");

    Qwen4Config c;
    c.modelType = requireString(top, topPath, "model_type");
    if (c.modelType != "qwen4_moe") unsupportedQwen4Config("model_type '" + c.modelType + "' is not 'qwen4_moe'");
    const std::vector<std::string> architectures = requireStringList(top, topPath, "architectures");
    // The whole list is compared, so an empty one, or one naming a second architecture, is refused
    // too. That leaves front() below with an element to return.
    if (architectures != std::vector<std::string>{"Qwen4MoeForConditionalGeneration"}) {
        unsupportedQwen4Config("architectures " + quotedStringListText(architectures) +
                               " do not name Qwen4MoeForConditionalGeneration");
    }
    c.architecture = architectures.front();
    c.textModelType = requireString(text, textPath, "model_type");
    if (c.textModelType != "qwen4_moe_text") {
        unsupportedQwen4Config("text_config.model_type '" + c.textModelType + "' is not 'qwen4_moe_text'");
    }
    const std::string activation = requireString(text, textPath, "hidden_act");
    if (activation != "silu") unsupportedQwen4Config("hidden_act '" + activation + "' is not silu");
    const std::string dtype = requireString(text, textPath, "dtype");
    if (dtype != "bfloat16") unsupportedQwen4Config("dtype '" + dtype + "' is not bfloat16");
    if (requireBool(text, textPath, "attention_bias"))
        unsupportedQwen4Config("attention_bias is true; QSA has no bias");
    // Both flags are read before either is tested, so each key has to be present even when the
    // other already decides the outcome.
    const bool textTied = requireBool(text, textPath, "tie_word_embeddings");
    const bool topTied = requireBool(top, topPath, "tie_word_embeddings");
    if (textTied || topTied) {
        unsupportedQwen4Config("tie_word_embeddings is true; both artifacts carry a distinct output head");
    }
    c.outputGateType = requireString(text, textPath, "output_gate_type");
    if (c.outputGateType != "sigmoid") {
        unsupportedQwen4Config("output_gate_type '" + c.outputGateType + "' is not sigmoid (design section 3.1)");
    }
    c.recurrentStateDType = requireString(text, textPath, "mamba_ssm_dtype");
    if (c.recurrentStateDType != "float32") {
        unsupportedQwen4Config("mamba_ssm_dtype '" + c.recurrentStateDType + "' is not float32");
    }

    // The init captures make ordinary references out of the structured bindings, which some
    // compilers do not let a lambda capture by name.
    const auto positive = [&text = text, &textPath = textPath](std::string_view key) {
        return requirePositiveInteger(text, textPath, key);
    };
    // The counts read from here on are at least 1, which is what keeps the modulo operations
    // further down from dividing by zero.
    c.hiddenSize = positive("hidden_size");
    c.vocabularySize = positive("vocab_size");
    c.numberOfLayers = positive("num_hidden_layers");
    c.fullAttentionInterval = positive("full_attention_interval");
    c.rmsNormEpsilon = static_cast<float>(requireNumber(text, textPath, "rms_norm_eps"));
    // Written as a negation so that a NaN is refused as well. The test follows the narrowing to
    // float, so a number too small for float, such as 1e-60, has become zero and is also refused.
    if (!(c.rmsNormEpsilon > 0)) invalidQwen4Config("rms_norm_eps must be positive");
    c.maximumPositionCount = positive("max_position_embeddings");
    c.hyperConnectionCount = positive("hc_count");
    c.hyperConnectionLowRank = positive("hc_lowrank");
    c.linearKeyHeadCount = positive("linear_num_key_heads");
    c.linearValueHeadCount = positive("linear_num_value_heads");
    c.linearKeyHeadDimension = positive("linear_key_head_dim");
    c.linearValueHeadDimension = positive("linear_value_head_dim");
    c.linearConvolutionKernel = positive("linear_conv_kernel_dim");
    c.attentionHeadCount = positive("num_attention_heads");
    c.keyValueHeadCount = positive("num_key_value_heads");
    c.attentionHeadDimension = positive("head_dim");
    c.indexerHeadCount = positive("indexer_n_heads");
    c.indexerKeyValueHeadCount = positive("indexer_kv_heads");
    c.indexerHeadDimension = positive("indexer_head_dim");
    c.indexerCompressRatio = positive("indexer_compress_ratio");
    c.indexerBudget = positive("indexer_budget");
    c.routedExpertCount = positive("num_experts");
    c.expertsPerToken = positive("num_experts_per_tok");
    c.expertIntermediateSize = positive("moe_intermediate_size");
    c.sharedExpertIntermediateSize = positive("shared_expert_intermediate_size");
    // Kept as an optional so that the check further down can tell an absent key from an explicit
    // false.
    const std::optional<bool> normalizedTopK = optionalBool(text, textPath, "norm_topk_prob");
    c.pleEmbedDimension = positive("ple_embed_dim");
    c.pleConvolutionKernel = positive("ple_conv_kernel_size");
    c.ngramSize = positive("ngram_size");
    c.headsPerNGram = positive("heads_per_ngram");
    c.ngramVocabularySizeBase = positive("ngram_vocab_size_base");
    c.ngramVocabularyDivisor = positive("make_ngram_vocab_size_divisible_by");
    c.splitNGramParts = positive("split_ngram_parts");
    c.ngramSeed = optionalInteger(text, textPath, "seed").value_or(1234);
    c.eosTokenID = requireInteger(text, textPath, "eos_token_id");
    c.bosTokenID = requireInteger(text, textPath, "bos_token_id");
    // Comes from the top level, where a single integer or a list is accepted; eosTokenID above
    // comes from text_config.
    c.generationEOSTokenIDs = requireIntegerOrList(top, topPath, "eos_token_id");

    // An empty optional does not equal false, so only an explicit false is refused and an absent
    // key counts as true.
    if (normalizedTopK == false) {
        unsupportedQwen4Config("norm_topk_prob is false; the router renormalises its top k (design section 3.6)");
    }
    c.normalizedTopK = true;
    if (c.routedExpertCount < c.expertsPerToken) invalidQwen4Config("num_experts_per_tok exceeds num_experts");
    // Each key-value head must serve a whole number of query heads: 32 over 8 gives 4, while 32
    // over 6 leaves 2 and is refused.
    if (c.attentionHeadCount % c.keyValueHeadCount != 0) {
        invalidQwen4Config("num_attention_heads " + std::to_string(c.attentionHeadCount) + " is not a multiple of " +
                           "num_key_value_heads " + std::to_string(c.keyValueHeadCount));
    }
    if (c.linearValueHeadCount % c.linearKeyHeadCount != 0) {
        invalidQwen4Config("linear_num_value_heads is not a multiple of linear_num_key_heads");
    }
    // Zero and negative sizes were refused when the count was read, so the only value that gets
    // here is 1, the number spelled out in the message. It would make hashHeads zero and the
    // modulo below undefined.
    if (c.ngramSize < 2) unsupportedQwen4Config("ngram_size " + std::string("1") + " has no context");
    // An ngram_size of 3 with 4 heads per n-gram gives (3 - 1) x 4 = 8 hash heads. A ple_embed_dim
    // of 256 then splits into 32 values per head.
    const std::int64_t hashHeads =
        orRefuseQwen4Config(checkedMultiply(c.ngramSize - 1, c.headsPerNGram), "(ngram_size - 1) x heads_per_ngram");
    if (c.pleEmbedDimension % hashHeads != 0) {
        invalidQwen4Config("ple_embed_dim " + std::to_string(c.pleEmbedDimension) +
                           " is not a whole number of values per hash head");
    }
    // Token ids run from 0 to vocabularySize - 1, so an id equal to the size is already outside.
    if (c.eosTokenID < 0 || c.eosTokenID >= c.vocabularySize) {
        invalidQwen4Config("eos_token_id " + std::to_string(c.eosTokenID) + " is outside the vocabulary");
    }

    const auto [rope, ropePath] = requireObject(text, textPath, "rope_parameters");
    std::optional<std::string> ropeType = optionalString(rope, ropePath, "rope_type");
    // The older-style key "type" is consulted only when "rope_type" is absent; if both are
    // present, "rope_type" decides.
    if (!ropeType) ropeType = optionalString(rope, ropePath, "type");
    // An empty optional is unequal to the string, so a missing type is refused as well and shown
    // as 'missing'.
    if (ropeType != "default")
        unsupportedQwen4Config("rope_parameters type '" + ropeType.value_or("missing") + "' is not default");
    c.ropeTheta = requireNumber(rope, ropePath, "rope_theta");
    c.partialRotaryFactor = requireNumber(rope, ropePath, "partial_rotary_factor");
    // The factor is stated in two places and compared exactly, without a tolerance, so both have
    // to parse to the same number.
    if (requireNumber(text, textPath, "partial_rotary_factor") != c.partialRotaryFactor) {
        invalidQwen4Config("partial_rotary_factor differs between text_config and rope_parameters");
    }
    c.mropeSection = requireIntegerList(rope, ropePath, "mrope_section");
    const auto rotated = roundedProduct(c.partialRotaryFactor, c.attentionHeadDimension);
    if (!rotated)
        invalidQwen4Config("partial_rotary_factor x head_dim is not a finite 64-bit count of rotated dimensions");
    // The running sum is an optional, so an overflow shows up as an empty value and is refused
    // once, after the doubling.
    std::optional<std::int64_t> sectionSum = std::int64_t{0};
    for (std::int64_t section : c.mropeSection) sectionSum = checkedAdd(sectionSum, section);
    const std::int64_t covered =
        orRefuseQwen4Config(checkedMultiply(sectionSum, std::int64_t{2}), "twice the mrope_section sum");
    // Each unit of a section stands for two rotated dimensions. A factor of 0.25 with a head
    // dimension of 128 rotates 32, so sections [6, 5, 5] fit: they sum to 16, and twice that is
    // 32.
    if (covered != *rotated) {
        invalidQwen4Config("mrope_section " + integerListText(c.mropeSection) + " does not cover the " +
                           std::to_string(*rotated) + " rotated dimensions");
    }

    const std::vector<std::string> layerTypes = requireStringList(text, textPath, "layer_types");
    // The loop below indexes layerKinds up to numberOfLayers, so the lengths must agree first.
    if (static_cast<std::int64_t>(layerTypes.size()) != c.numberOfLayers) {
        invalidQwen4Config("layer_types names " + std::to_string(layerTypes.size()) + " layers, num_hidden_layers is " +
                           std::to_string(c.numberOfLayers));
    }
    c.layerKinds = kindsOf(layerTypes);
    // The kinds are stated twice, as a list and as an interval, and must agree. With an interval
    // of 4, zero-based layers 3, 7 and 11 must be sparseAttention and the layers between them
    // gatedDeltaNet.
    for (std::int64_t layer = 0; layer < c.numberOfLayers; ++layer) {
        const Qwen4LayerKind expected = (layer + 1) % c.fullAttentionInterval == 0 ? Qwen4LayerKind::sparseAttention
                                                                                   : Qwen4LayerKind::gatedDeltaNet;
        const Qwen4LayerKind actual = c.layerKinds[static_cast<std::size_t>(layer)];
        if (actual != expected) {
            invalidQwen4Config("layer " + std::to_string(layer) + " is " + std::string(rawValue(actual)) +
                               ", full_attention_interval " + std::to_string(c.fullAttentionInterval) + " makes it " +
                               std::string(rawValue(expected)));
        }
    }

    c.pleLayerIDs = requireIntegerList(text, textPath, "ple_layer_ids");
    if (c.pleLayerIDs.size() != 1) {
        unsupportedQwen4Config("ple_layer_ids " + integerListText(c.pleLayerIDs) +
                               ": this adapter runs exactly one PLE layer");
    }
    // The id counts from 1, so both 1 and numberOfLayers are valid. Reading [0] relies on the size
    // check just above.
    if (c.pleLayerIDs[0] < 1 || c.pleLayerIDs[0] > c.numberOfLayers) {
        invalidQwen4Config("ple_layer_ids " + integerListText(c.pleLayerIDs) +
                           " count from 1 and must name a layer of 1..." + std::to_string(c.numberOfLayers));
    }

    c.mtpLayerCount = optionalInteger(text, textPath, "mtp_num_hidden_layers").value_or(0);
    c.mtpUsesDedicatedEmbeddings = optionalBool(text, textPath, "mtp_use_dedicated_embeddings").value_or(false);
    // With an absent, zero or negative count the "mtp" object is not read, mtpLayerKinds stays as
    // it was, and the dedicated-embeddings flag is stored without being refused.
    if (c.mtpLayerCount >= 1) {
        const auto [mtp, mtpPath] = requireObject(text, textPath, "mtp");
        const std::int64_t mtpLayers = requireInteger(mtp, mtpPath, "num_hidden_layers");
        const std::vector<std::string> mtpTypes = requireStringList(mtp, mtpPath, "layer_types");
        if (mtpLayers != c.mtpLayerCount)
            invalidQwen4Config("mtp.num_hidden_layers differs from mtp_num_hidden_layers");
        c.mtpLayerKinds = kindsOf(mtpTypes);
        // The count is tested as well as the kinds, so a count of 2 is refused even when the list
        // names a single layer.
        if (c.mtpLayerCount != 1 || c.mtpLayerKinds != std::vector<Qwen4LayerKind>{Qwen4LayerKind::sparseAttention}) {
            unsupportedQwen4Config("the MTP head must be one QSA layer, got " +
                                   quotedStringListText(kindNames(c.mtpLayerKinds)));
        }
        if (c.mtpUsesDedicatedEmbeddings) {
            unsupportedQwen4Config("mtp_use_dedicated_embeddings is true; the MTP head shares the main embedding");
        }
    }

    c.quantization = Qwen4QuantizationMap::load(top, topPath);
    return c;
}

Qwen4Config Qwen4Config::fromFile(const std::string& path) { return load(readWholeFile(path, configurationFileCap)); }

// Lists the main layers in order, then, on request, the MTP layers in a separate list whose
// indices start again at 0. The isMTP flag, the last field, keeps main layer 0 and MTP layer 0
// apart in tensorPrefix.
Qwen4LayerPlan Qwen4Config::layerSpecs(bool includeMTP) const {
    Qwen4LayerPlan plan;
    for (std::size_t i = 0; i < layerKinds.size(); ++i) {
        const auto index = static_cast<std::int64_t>(i);
        // The configured id counts from 1 and the index from 0, so an id of 1 marks the first
        // layer. An empty list marks none.
        const bool hasPLE = !pleLayerIDs.empty() && pleLayerIDs.front() - 1 == index;
        plan.layers.push_back(Qwen4LayerSpec{index, layerKinds[i], hasPLE, false});
    }
    if (includeMTP) {
        for (std::size_t i = 0; i < mtpLayerKinds.size(); ++i) {
            plan.mtpLayers.push_back(Qwen4LayerSpec{static_cast<std::int64_t>(i), mtpLayerKinds[i], false, true});
        }
    }
    return plan;
}

// Includes the MTP layers only when the quantization map has overrides for them; declaring them in
// the configuration is not enough.
Qwen4LayerPlan Qwen4Config::layerPlan() const { return layerSpecs(quantization.hasMTPOverrides()); }

Qwen4LayerKind Qwen4Config::layerKind(std::int64_t layer) const {
    // The negative test comes first, because the cast would turn -1 into a huge unsigned number.
    if (layer < 0 || static_cast<std::uint64_t>(layer) >= layerKinds.size()) {
        invalidQwen4Config("layer " + std::to_string(layer) + " is outside 0..<" + std::to_string(numberOfLayers));
    }
    return layerKinds[static_cast<std::size_t>(layer)];
}

// For example, an hc_count of 4 and a hidden_size of 2048 give 8192.
std::int64_t Qwen4Config::hyperConnectionWidth() const {
    return orRefuseQwen4Config(checkedMultiply(hyperConnectionCount, hiddenSize), "hc_count x hidden_size");
}

std::int64_t Qwen4Config::ngramHashHeadCount() const {
    // Subtracting 1 from INT64_MIN would overflow, so that value is mapped to an empty result and
    // refused.
    const std::int64_t orders =
        orRefuseQwen4Config(ngramSize == INT64_MIN ? std::nullopt : std::optional(ngramSize - 1), "ngram_size - 1");
    return orRefuseQwen4Config(checkedMultiply(orders, headsPerNGram), "(ngram_size - 1) x heads_per_ngram");
}

std::int64_t Qwen4Config::ngramHeadDimension() const {
    const std::int64_t heads = ngramHashHeadCount();
    // Refuses the two divisions that C++ leaves undefined: by zero, and INT64_MIN by -1, whose
    // result does not fit in 64 bits. For values that load accepted, the division below leaves no
    // remainder.
    if (heads == 0 || (heads == -1 && pleEmbedDimension == INT64_MIN))
        invalidQwen4Config("ple_embed_dim has no hash heads to divide");
    return pleEmbedDimension / heads;
}

// Converts the id counted from 1 to a zero-based index, the same layer that layerSpecs marks as
// having PLE.
std::int64_t Qwen4Config::pleLayerIndex() const {
    if (pleLayerIDs.empty()) invalidQwen4Config("ple_layer_ids names no layer");
    return orRefuseQwen4Config(pleLayerIDs.front() == INT64_MIN ? std::nullopt : std::optional(pleLayerIDs.front() - 1),
                               "ple_layer_ids - 1");
}

// Recomputes the product that load compared with twice the mrope_section sum, using the same
// rounding.
std::int64_t Qwen4Config::rotaryDimension() const {
    return orRefuseQwen4Config(roundedProduct(partialRotaryFactor, attentionHeadDimension),
                               "partial_rotary_factor x head_dim");
}

// Builds the key from the layout's model prefix, the layer and the module, so the same module has
// a different key when the layouts' prefixes differ.
Qwen4Quantization Qwen4Config::layerModuleQuantization(std::int64_t layer, std::string_view module) const {
    return quantization.lookup(std::string(modelPrefix(quantization.layout)) + "layers." + std::to_string(layer) + "." +
                               std::string(module));
}

// Without a layer the key addresses a module of the MTP head itself, "mtp." plus the module; layer
// 0 gives "mtp.layers.0." plus the module. Neither form depends on the layout.
Qwen4Quantization Qwen4Config::mtpModuleQuantization(std::optional<std::int64_t> mtpLayer,
                                                     std::string_view module) const {
    if (!mtpLayer) return quantization.lookup("mtp." + std::string(module));
    return quantization.lookup("mtp.layers." + std::to_string(*mtpLayer) + "." + std::string(module));
}

Qwen4Quantization Qwen4Config::modelModuleQuantization(std::string_view module) const {
    return quantization.lookup(std::string(modelPrefix(quantization.layout)) + std::string(module));
}

// headName supplies the whole key, with no model prefix added.
Qwen4Quantization Qwen4Config::headQuantization() const {
    return quantization.lookup(std::string(headName(quantization.layout)));
}

// Uses the same stems as the quantization lookups above, so tensor names and their quantization
// keys have to change together. The result ends in a dot, and the caller appends the module name
// directly.
std::string tensorPrefix(Qwen4ModuleLayout layout, const Qwen4LayerSpec& layer) {
    if (layer.isMTP) return "mtp.layers." + std::to_string(layer.index) + ".";
    return std::string(modelPrefix(layout)) + "layers." + std::to_string(layer.index) + ".";
}

}  // namespace corvane
