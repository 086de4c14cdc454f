// The tensors each DeepSeek V4 layer kind needs from its published layer unit, in contract order:
// the block-FP8 matrices (rows × columns) and the plain tensors (element type and shape), each
// under its full name "layers.<L>.<suffix>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "deepseek-v4/layers/DeepSeekV4CompressedIndexedBlock.hpp"
#include "deepseek-v4/layers/DeepSeekV4CompressedLearnedBlock.hpp"
#include "deepseek-v4/layers/DeepSeekV4HashWindowBlock.hpp"

namespace corvane::v4layers {

struct ContractMatrix {
    std::string name;
    std::int64_t rows = 0;
    std::int64_t columns = 0;
    friend bool operator==(const ContractMatrix&, const ContractMatrix&) = default;
};

enum class ContractDType { bfloat16, float32, int64 };

struct ContractPlain {
    std::string name;
    ContractDType dtype = ContractDType::bfloat16;
    std::vector<std::int64_t> shape;
    friend bool operator==(const ContractPlain&, const ContractPlain&) = default;
};

struct LayerContract {
    std::vector<ContractMatrix> matrices;
    std::vector<ContractPlain> plain;
};

// "layers." + the layer in decimal + ".".
std::string layerTensorPrefix(std::int64_t layer);

// The table of a hash-window layer; the token-to-expert table is [vocabularySize, k].
LayerContract hashWindowContract(const DeepSeekV4HashWindowBlock::Geometry& geometry, std::int64_t vocabularySize);
// A ratio-4 layer: the correction bias under learned routing, the token table (vocabulary given)
// under token-hash routing.
LayerContract compressedIndexedContract(const DeepSeekV4CompressedIndexedBlock::Geometry& geometry,
                                        std::optional<std::int64_t> vocabularySize);
LayerContract compressedLearnedContract(const DeepSeekV4CompressedLearnedBlock::Geometry& geometry);

}  // namespace corvane::v4layers
