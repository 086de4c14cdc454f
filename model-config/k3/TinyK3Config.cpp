/*
 * Reads a K3 model configuration from JSON and answers a few values derived from it. load() parses
 * the text, walks from the root to text_config and on to its linear_attn_config, fills the fields
 * largely through the require helpers, and throws TinyK3Error at the first rule that fails, so the
 * order of the reads decides which problem is reported. The closing range checks cover the numbers
 * that qkHeadDim() and attentionResidualBlockStarts() later compute with.
 */
#include "model-config/k3/TinyK3Config.hpp"

#include "model-config/common/ConfigFileCap.hpp"
#include "model-config/common/JSONValueText.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

namespace {

[[noreturn]] void invalidK3Config(std::string detail) { throw TinyK3Error::configuration(std::move(detail)); }
[[noreturn]] void unsupportedK3Config(std::string detail) {
    throw TinyK3Error::unsupportedArchitecture(std::move(detail));
}

// The pointer refers into the given object and is valid only as long as that lives. Null means the
// key is absent; a key holding JSON null still gives a pointer, which callers test separately.
const nlohmann::json* find(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(std::string(key));
    return found == object.end() ? nullptr : &*found;
}

}  // namespace

// An absent key and a value that is not whole give the same refusal. No range is tested, so a
// caller that needs a positive number must check it itself.
std::int64_t TinyK3Config::requireInt(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = find(object, key);
    const std::optional<std::int64_t> integer = value ? wholeNumber(*value) : std::nullopt;
    if (!integer) invalidK3Config("'" + std::string(key) + "' is missing or not an integer");
    return *integer;
}

// An integer literal is accepted too, so 1 reads as 1.0f. The value passes through double and is
// then narrowed to 32 bits.
float TinyK3Config::requireNumber(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = find(object, key);
    if (!value || !value->is_number()) invalidK3Config("'" + std::string(key) + "' is missing or not a number");
    return static_cast<float>(value->get<double>());
}

bool TinyK3Config::requireBool(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = find(object, key);
    if (!value || !value->is_boolean()) invalidK3Config("'" + std::string(key) + "' is missing or not a boolean");
    return value->get<bool>();
}

TinyK3Config TinyK3Config::load(std::string_view bytes) {
    // root, text and kda below are references into this reader, so it must stay alive until the
    // fields are filled. A StrictReadError from the parse is not turned into a TinyK3Error here.
    const StrictReader document = StrictReader::parse(bytes);
    const nlohmann::json& root = document.json();
    if (!root.is_object()) invalidK3Config("top level is not a JSON object");
    const nlohmann::json* textValue = find(root, "text_config");
    if (!textValue || !textValue->is_object()) invalidK3Config("no 'text_config' block");
    const nlohmann::json& text = *textValue;
    const nlohmann::json* kdaValue = find(text, "linear_attn_config");
    if (!kdaValue || !kdaValue->is_object()) invalidK3Config("no 'text_config.linear_attn_config' block");
    const nlohmann::json& kda = *kdaValue;

    TinyK3Config c;
    c.hiddenSize = requireInt(text, "hidden_size");
    c.numHiddenLayers = requireInt(text, "num_hidden_layers");
    c.vocabSize = requireInt(text, "vocab_size");
    c.rmsNormEps = requireNumber(text, "rms_norm_eps");
    c.intermediateSize = requireInt(text, "intermediate_size");
    c.firstKDenseReplace = requireInt(text, "first_k_dense_replace");

    const nlohmann::json* activation = find(text, "hidden_act");
    // The type is tested first because get<std::string>() on another type would throw the JSON
    // library's own exception instead of this refusal.
    if (!activation || !activation->is_string()) invalidK3Config("'hidden_act' is missing");
    if (activation->get<std::string>() != "situ") {
        unsupportedK3Config("hidden_act '" + activation->get<std::string>() + "'; only 'situ' is implemented");
    }
    c.situBeta = requireNumber(text, "activation_situ_beta");
    // Optional: if the key is absent or not a number, the member keeps its initial value and
    // loading goes on.
    if (const nlohmann::json* linearBeta = find(text, "activation_situ_linear_beta");
        linearBeta && linearBeta->is_number()) {
        c.situLinearBeta = static_cast<float>(linearBeta->get<double>());
    }
    c.attnResBlockSize = requireInt(text, "attn_res_block_size");

    // No value stands for an absent key, a non-array or a list with any element that is not whole,
    // so one bad entry rejects the entire list. The set sorts and merges duplicates: [3, 1, 3]
    // becomes {1, 3}. An empty array is accepted as an empty set.
    const auto layerSet = [&](std::string_view key) -> std::optional<std::set<std::int64_t>> {
        const nlohmann::json* list = find(kda, key);
        if (!list || !list->is_array()) return std::nullopt;
        std::set<std::int64_t> layers;
        for (const nlohmann::json& element : *list) {
            const auto layer = wholeNumber(element);
            if (!layer) return std::nullopt;
            layers.insert(*layer);
        }
        return layers;
    };
    const auto kdaLayers = layerSet("kda_layers");
    const auto fullLayers = layerSet("full_attn_layers");
    if (!kdaLayers || !fullLayers) invalidK3Config("linear_attn_config layer lists are missing");
    c.kdaLayers = *kdaLayers;
    c.fullAttentionLayers = *fullLayers;
    c.kdaNumHeads = requireInt(kda, "num_heads");
    c.kdaHeadDim = requireInt(kda, "head_dim");
    c.kdaShortConvKernelSize = requireInt(kda, "short_conv_kernel_size");
    const nlohmann::json* fullRankGate = find(kda, "use_full_rank_gate");
    // An absent or non-boolean flag reads as false, which the check further down then refuses.
    c.kdaUseFullRankGate = fullRankGate && fullRankGate->is_boolean() && fullRankGate->get<bool>();
    // Absent and null both mean that no bound is given; any other value that is not a number is
    // refused rather than skipped.
    if (const nlohmann::json* bound = find(kda, "gate_lower_bound"); bound && !bound->is_null()) {
        if (!bound->is_number()) {
            invalidK3Config("linear_attn_config.gate_lower_bound is present but not a number (" + valueText(*bound) +
                            ")");
        }
        c.kdaGateLowerBound = static_cast<float>(bound->get<double>());
    }
    // A config returned by load() therefore has this flag set. The test comes after the bound is
    // read, so a malformed bound is reported first.
    if (!c.kdaUseFullRankGate) {
        unsupportedK3Config(
            "use_full_rank_gate is false; the low-rank g_a_proj/g_b_proj output gate is not exercised by any "
            "fixture and is not implemented");
    }

    c.qLoraRank = requireInt(text, "q_lora_rank");
    c.kvLoraRank = requireInt(text, "kv_lora_rank");
    c.numAttentionHeads = requireInt(text, "num_attention_heads");
    c.qkNopeHeadDim = requireInt(text, "qk_nope_head_dim");
    c.qkRopeHeadDim = requireInt(text, "qk_rope_head_dim");
    c.vHeadDim = requireInt(text, "v_head_dim");
    c.mlaUseNope = requireBool(text, "mla_use_nope");
    c.mlaUseOutputGate = requireBool(text, "mla_use_output_gate");
    // As with the full-rank gate, a loaded config can only hold true here.
    if (!c.mlaUseNope) {
        unsupportedK3Config("mla_use_nope is false; this model has no rotary embedding and none is implemented");
    }

    c.numExperts = requireInt(text, "num_experts");
    c.numExpertsPerToken = requireInt(text, "num_experts_per_token");
    c.numSharedExperts = requireInt(text, "num_shared_experts");
    c.routedExpertHiddenSize = requireInt(text, "routed_expert_hidden_size");
    c.moeIntermediateSize = requireInt(text, "moe_intermediate_size");
    c.moeRenormalize = requireBool(text, "moe_renormalize");
    c.routedScalingFactor = requireNumber(text, "routed_scaling_factor");
    c.latentMoEUseNorm = requireBool(text, "latent_moe_use_norm");

    // Absent or null leaves the member as initialised, while a value that is present must be whole
    // and at least 1, so 0 is refused.
    if (const nlohmann::json* positions = find(text, "max_position_embeddings"); positions && !positions->is_null()) {
        const auto count = wholeNumber(*positions);
        if (!count || *count <= 0) {
            invalidK3Config("'max_position_embeddings' is present but not a positive integer (" +
                            valueText(*positions) + ")");
        }
        c.maximumPositionCount = count;
    }

    const nlohmann::json* router = find(text, "moe_router_activation_func");
    // The key has no default: leaving it out is refused just like naming another function.
    if (!router || !router->is_string() || router->get<std::string>() != "sigmoid") {
        unsupportedK3Config("moe_router_activation_func must be 'sigmoid'; softmax routing is not implemented");
    }
    // An absent or non-integer count becomes 1, so a document with neither key compares 1 with 1
    // and passes.
    const auto groupCount = [&](std::string_view key) -> std::int64_t {
        const nlohmann::json* value = find(text, key);
        const auto count = value ? wholeNumber(*value) : std::nullopt;
        return count.value_or(1);
    };
    const std::int64_t expertGroups = groupCount("num_expert_group");
    const std::int64_t topKGroups = groupCount("topk_group");
    // With num_expert_group 8, a topk_group of 8 passes, 4 is refused, and an absent one is
    // refused too because it counts as 1.
    if (topKGroups < expertGroups) {
        unsupportedK3Config("grouped top-k routing (num_expert_group " + std::to_string(expertGroups) +
                            " > topk_group " + std::to_string(topKGroups) + ") is " +
                            "unreachable for this config and is not transcribed");
    }

    // Values the derived queries divide by or add up, refused rather than left to misbehave.
    if (c.numHiddenLayers < 0) {
        invalidK3Config("'num_hidden_layers' must not be negative, got " + std::to_string(c.numHiddenLayers));
    }
    // attentionResidualBlockStarts() steps through the layers by this size, so it has to be at
    // least 1 to move forward.
    if (c.attnResBlockSize < 1) {
        invalidK3Config("'attn_res_block_size' must be positive, got " + std::to_string(c.attnResBlockSize));
    }
    // Only the overflow matters here; the sum is thrown away and computed again by qkHeadDim().
    if (!checkedAdd(c.qkNopeHeadDim, c.qkRopeHeadDim)) {
        invalidK3Config("'qk_nope_head_dim' + 'qk_rope_head_dim' exceeds the 64-bit range");
    }
    return c;
}

TinyK3Config TinyK3Config::fromDirectory(const std::string& directory) {
    // Failures of the read and of load() both reach the caller uncaught.
    return load(readWholeFile(directory + "/config.json", configurationFileCap));
}

std::int64_t TinyK3Config::qkHeadDim() const {
    // Tested again so that an object filled by some route other than load() cannot overflow the
    // signed sum.
    const auto sum = checkedAdd(qkNopeHeadDim, qkRopeHeadDim);
    if (!sum) invalidK3Config("'qk_nope_head_dim' + 'qk_rope_head_dim' exceeds the 64-bit range");
    return *sum;
}

// Lists the first layer of each block, counting from 0: ten layers in blocks of four give 0, 4 and
// 8, the last block being shorter. Without layers the list is empty.
std::vector<std::int64_t> TinyK3Config::attentionResidualBlockStarts() const {
    std::vector<std::int64_t> starts;
    // A step of zero would never end the loop, and a negative one would run downwards from layer
    // 0.
    if (attnResBlockSize < 1) return starts;
    for (std::int64_t layer = 0; layer < numHiddenLayers; layer += attnResBlockSize) {
        starts.push_back(layer);
        // Leaves before the loop's increment could pass INT64_MAX, since signed overflow is
        // undefined; this matters only for huge layer counts or block sizes.
        if (layer > INT64_MAX - attnResBlockSize) break;
    }
    return starts;
}

}  // namespace corvane
