/*
 * Translates between layer kinds and their text names, and answers questions about a list of layer
 * specs. The raw-value lookup inverts rawValue and returns none for an unknown name, while the
 * configuration lookup accepts one more name and throws. The list queries are static and take the
 * list, so they serve layers and mtpLayers alike.
 */
#include "model-config/qwen4/Qwen4Layers.hpp"

#include <algorithm>
#include <string>

#include "model-config/qwen4/Qwen4Error.hpp"

namespace corvane {

std::string_view rawValue(Qwen4LayerKind kind) {
    return kind == Qwen4LayerKind::gatedDeltaNet ? "linear_attention" : "full_attention";
}

std::optional<Qwen4LayerKind> qwen4LayerKindFromRawValue(std::string_view raw) {
    for (Qwen4LayerKind kind : allQwen4LayerKinds) {
        if (rawValue(kind) == raw) return kind;
    }
    return std::nullopt;
}

Qwen4LayerKind qwen4LayerKindFromConfigName(std::string_view name) {
    if (name == "linear_attention") return Qwen4LayerKind::gatedDeltaNet;
    // Two names share one kind, so "indexed_attention" does not survive a round trip: rawValue
    // gives back "full_attention".
    if (name == "full_attention" || name == "indexed_attention") return Qwen4LayerKind::sparseAttention;
    throw Qwen4Error::unsupportedArchitecture("layer type '" + std::string(name) +
                                              "' is neither linear_attention nor full_attention");
}

std::int64_t Qwen4LayerPlan::gatedDeltaNetCount(const std::vector<Qwen4LayerSpec>& layers) {
    return std::count_if(layers.begin(), layers.end(),
                         [](const Qwen4LayerSpec& s) { return s.kind == Qwen4LayerKind::gatedDeltaNet; });
}

std::int64_t Qwen4LayerPlan::sparseAttentionCount(const std::vector<Qwen4LayerSpec>& layers) {
    return std::count_if(layers.begin(), layers.end(),
                         [](const Qwen4LayerSpec& s) { return s.kind == Qwen4LayerKind::sparseAttention; });
}

std::optional<std::int64_t> Qwen4LayerPlan::pleLayerIndex(const std::vector<Qwen4LayerSpec>& layers) {
    const auto found = std::find_if(layers.begin(), layers.end(), [](const Qwen4LayerSpec& s) { return s.hasPLE; });
    if (found == layers.end()) return std::nullopt;
    // Returns the spec's own index field, not its position in the list, which may differ.
    return found->index;
}

}  // namespace corvane
