// The kinds of Qwen4 layers and the per-layer plan the model walks: which layers are gated
// delta-net or sparse attention, which one carries the per-layer embedding, and the
// multi-token-prediction layers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane {

enum class Qwen4LayerKind { gatedDeltaNet, sparseAttention };

inline constexpr Qwen4LayerKind allQwen4LayerKinds[] = {Qwen4LayerKind::gatedDeltaNet, Qwen4LayerKind::sparseAttention};

std::string_view rawValue(Qwen4LayerKind kind);  // "linear_attention", "full_attention"
// Exactly one of the two raw values; none otherwise.
std::optional<Qwen4LayerKind> qwen4LayerKindFromRawValue(std::string_view raw);
// A configuration's layer-type name: "linear_attention", "full_attention" or "indexed_attention";
// any other throws Qwen4Error (unsupportedArchitecture).
Qwen4LayerKind qwen4LayerKindFromConfigName(std::string_view name);

struct Qwen4LayerSpec {
    std::int64_t index = 0;
    Qwen4LayerKind kind = Qwen4LayerKind::gatedDeltaNet;
    bool hasPLE = false;  // carries the per-layer embedding
    bool isMTP = false;   // a multi-token-prediction layer
    friend bool operator==(const Qwen4LayerSpec&, const Qwen4LayerSpec&) = default;
};

struct Qwen4LayerPlan {
    std::vector<Qwen4LayerSpec> layers;
    std::vector<Qwen4LayerSpec> mtpLayers;
    friend bool operator==(const Qwen4LayerPlan&, const Qwen4LayerPlan&) = default;

    static std::int64_t gatedDeltaNetCount(const std::vector<Qwen4LayerSpec>& layers);
    static std::int64_t sparseAttentionCount(const std::vector<Qwen4LayerSpec>& layers);
    // The index of the first layer that carries the per-layer embedding.
    static std::optional<std::int64_t> pleLayerIndex(const std::vector<Qwen4LayerSpec>& layers);
};

}  // namespace corvane
