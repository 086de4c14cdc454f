// Test support for the admission tests: a loadable K3 configuration document of a chosen size,
// small folder trees written by hand, the outcome of a call as text, and the scratch folders a
// folder holds.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model-config/k3/TinyK3Error.hpp"
#include "runs/contract/RunContract.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane::admission_testing {

namespace fs = std::filesystem;

// A K3 configuration of `layers` layers (the first dense, KDA and MLA alternating) with `experts`
// routed experts of the given widths.
inline nlohmann::json k3ConfigDocument(std::int64_t layers = 2, std::int64_t experts = 3, std::int64_t latent = 1024,
                                       std::int64_t intermediate = 1024) {
    nlohmann::json kda = nlohmann::json::array();
    nlohmann::json full = nlohmann::json::array();
    for (std::int64_t layer = 1; layer <= layers; ++layer) (layer % 2 == 1 ? kda : full).push_back(layer);
    return {{"model_type", "kimi_k3"},
            {"text_config",
             {{"hidden_size", 64},
              {"num_hidden_layers", layers},
              {"vocab_size", 32},
              {"rms_norm_eps", 1e-5},
              {"intermediate_size", 96},
              {"first_k_dense_replace", 1},
              {"hidden_act", "situ"},
              {"activation_situ_beta", 0.5},
              {"attn_res_block_size", 2},
              {"linear_attn_config",
               {{"kda_layers", kda},
                {"full_attn_layers", full},
                {"num_heads", 4},
                {"head_dim", 16},
                {"short_conv_kernel_size", 4},
                {"use_full_rank_gate", true}}},
              {"q_lora_rank", 32},
              {"kv_lora_rank", 16},
              {"num_attention_heads", 4},
              {"qk_nope_head_dim", 16},
              {"qk_rope_head_dim", 8},
              {"v_head_dim", 16},
              {"mla_use_nope", true},
              {"mla_use_output_gate", false},
              {"num_experts", experts},
              {"num_experts_per_token", 2},
              {"num_shared_experts", 1},
              {"routed_expert_hidden_size", latent},
              {"moe_intermediate_size", intermediate},
              {"moe_renormalize", true},
              {"routed_scaling_factor", 2.5},
              {"latent_moe_use_norm", false},
              {"max_position_embeddings", 4096},
              {"moe_router_activation_func", "sigmoid"}}}};
}

// A reference to the folder alone: no scope, authority or auxiliary roots.
inline ArtifactReference referenceTo(const fs::path& root, std::map<std::string, fs::path> auxiliaryRoots = {}) {
    ArtifactReference reference;
    reference.root = root;
    reference.auxiliaryRoots = std::move(auxiliaryRoots);
    return reference;
}

inline void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// "accepted", or the refusal's case and text: "RunError: <what>", "TinyK3Error: <what>", ...
template <typename F>
std::string outcome(F&& call) {
    try {
        call();
        return "accepted";
    } catch (const RunError& error) {
        return std::string("RunError: ") + error.what();
    } catch (const TinyK3Error& error) {
        return std::string("TinyK3Error: ") + error.what();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
}

// The names in `folder` that begin "k3-" (the scratch folders), or every name when `all` is set.
inline std::set<std::string> entriesOf(const fs::path& folder, bool all = false) {
    std::set<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (all || name.starts_with("k3-")) names.insert(name);
    }
    return names;
}

}  // namespace corvane::admission_testing
