// Test and tool support: a seeded tiny plain Qwen MoE checkpoint in mlx-lm's layout, written at run
// time (the expert matrices are 512 x 512 at 4 bits, group 32, so that repacked expert tiles are
// whole 16 KiB regions): "config.json" (4-bit group-32 projections, an 8-bit group-64 router override per layer),
// "model.safetensors.index.json" over two shards, and the shards with affine embedding, attention,
// router, switch_mlp expert stacks and output head, and bfloat16 norms.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::qwen4testing {

struct SafetensorsEntry {
    std::string name;
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::vector<std::uint8_t> bytes;
};

// The 8-byte header length, the sorted JSON header padded with spaces to a multiple of 8, then the
// tensors' bytes in order.
std::vector<std::uint8_t> safetensorsBytes(const std::vector<SafetensorsEntry>& entries);

struct TinyCheckpointSizes {
    std::int64_t hidden = 512;
    std::int64_t layers = 2;
    std::int64_t heads = 4;
    std::int64_t keyValueHeads = 2;
    std::int64_t headDim = 128;
    std::int64_t vocabulary = 256;
    std::int64_t moeIntermediate = 512;
    std::int64_t experts = 4;
    std::int64_t expertsPerToken = 2;
};

nlohmann::json tinyQwenConfigDocument(const TinyCheckpointSizes& sizes);

// Writes the checkpoint into `folder` (created when missing).
void writeTinyQwenCheckpoint(const std::string& folder, std::uint64_t seed, const TinyCheckpointSizes& sizes = {});

}  // namespace corvane::qwen4testing
