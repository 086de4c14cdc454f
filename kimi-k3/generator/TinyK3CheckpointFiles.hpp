// The files of a tiny K3 checkpoint folder, written from planned tensors: "config.json" (the
// configuration's keys in "text_config" and "text_config.linear_attn_config"), a
// "model.safetensors" file, and a routed-expert unit folder ("manifest.json" and one MXFP4 tile
// container per MoE layer and projection, each tile's SHA-256 in its header). Every file is built
// under a temporary name and renamed into place when complete.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kimi-k3/generator/TinyK3GeneratorOptions.hpp"
#include "kimi-k3/generator/TinyK3TensorPlan.hpp"

namespace corvane::k3generator {

// The "config.json" document of a configuration ("hidden_act" "situ", sigmoid routing).
nlohmann::json tinyK3ConfigDocument(const TinyK3Config& config);

// Writes a safetensors file: the 8-byte header length, the JSON header (keys sorted, padded with
// spaces to a multiple of 8 bytes) and the tensors' bytes in the given order.
void writeSafetensors(const std::string& path, const std::vector<PlannedTensor>& tensors);

// The container file of a layer's projection inside the expert folder: "layer<L>-<w1|w2|w3>.tile".
std::string tinyK3ExpertContainerFile(std::int64_t layer, ExpertProjection projection);

// Writes the routed experts of every MoE layer into `folder` (created when missing): containers of
// tinyK3ExpertsPerTile experts per tile, the last tile's spare slots listing experts 0, 1, ...
// again, and the manifest. Returns the manifest.
nlohmann::json writeTinyK3ExpertUnit(const std::string& folder, const TinyK3GeneratorOptions& options);

}  // namespace corvane::k3generator
