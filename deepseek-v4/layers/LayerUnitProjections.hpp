// The projections every V4 layer kind runs over its published layer unit: each reads its matrix
// from the unit when called (or takes it from the pinned tier), computes, and evaluates the product
// at once when the weights were streamed, so the read buffers go back before it returns; and the
// check of a layer kind's contract table against the unit, and the reads of a step's tensors by it. Given the run's one-token step, a
// projection of one row is a recorded stage over the matrix as stored (the same values).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "deepseek-v4/artifacts/DeepSeekV4LayerArtifact.hpp"
#include "deepseek-v4/layers/V4LayerContracts.hpp"
#include "experts/step/OneTokenStep.hpp"
#include "tensor/core/Array.hpp"
#include "tensor/core/Device.hpp"

namespace corvane::v4layers {

using UnitCancellationCheck = std::function<void()>;

// The scale grid every block-FP8 matrix of a layer must use.
constexpr std::int64_t layerScaleBlock = 128;

// x rounded through FP8 in blocks of 128, times the block-FP8 matrix `tensor` [rows, cols]
// transposed. A grid other than 128×128 throws DeepSeekV4Error (unsupportedArchitecture)
// "block-FP8 linear weights must use a 128x128 scale grid; got RxC". The readers', the round
// trip's and the product's errors pass through.
tensor::array blockFP8Projection(const tensor::array& x, const DeepSeekV4LayerArtifact& unit, const std::string& tensor,
                                 std::int64_t rows, std::int64_t cols, tensor::StreamOrDevice stream,
                                 const UnitCancellationCheck& checkCancellation, OneTokenStep* step = nullptr);

// x cast to `computing` times the bfloat16 plain matrix `tensor` [rows, cols] transposed: as
// stored when computing in float32 (each value widened exactly by the kernel), else cast too.
tensor::array plainProjection(const tensor::array& x, const DeepSeekV4LayerArtifact& unit, const std::string& tensor,
                              std::int64_t rows, std::int64_t cols, tensor::Dtype computing,
                              const UnitCancellationCheck& checkCancellation, OneTokenStep* step = nullptr);

// The attention output x [T, groups·groupInputWidth] → [T, hidden]: the grouped block-FP8 matrix
// `groupTensor` [groupedRank, groupInputWidth], then the block-FP8 `outputTensor` [hidden,
// groupedRank] as blockFP8Projection.
tensor::array groupedOutputProjection(const tensor::array& x, const DeepSeekV4LayerArtifact& unit,
                                      const std::string& groupTensor, const std::string& outputTensor,
                                      std::int64_t groups, std::int64_t groupInputWidth, std::int64_t groupedRank,
                                      std::int64_t hidden, tensor::StreamOrDevice stream,
                                      const UnitCancellationCheck& checkCancellation, OneTokenStep* step = nullptr);

// Builds a layer's projection operations over its unit: each names its tensor "layers.<L>.<suffix>"
// and reads it only when called.
struct UnitProjections {
    using Operation = std::function<tensor::array(const tensor::array&)>;
    std::shared_ptr<const DeepSeekV4LayerArtifact> unit;
    std::string prefix;
    tensor::StreamOrDevice stream;
    UnitCancellationCheck checkCancellation;
    OneTokenStep* step = nullptr;  // a decode on the run's one-token step

    Operation blockFP8(const std::string& suffix, std::int64_t rows, std::int64_t cols) const;
    Operation plain(const std::string& suffix, std::int64_t rows, std::int64_t cols, tensor::Dtype computing) const;
    // "attn.wo_a.weight" grouped, then "attn.wo_b.weight".
    Operation groupedOutput(std::int64_t groups, std::int64_t groupInputWidth, std::int64_t groupedRank,
                            std::int64_t hidden) const;
};

// What a step binds from its layer unit by name, each tensor read with the element type and
// extents its kind's contract table gives it: the table is the one description of a kind's
// tensors, for its admission and for its binding alike.
struct ContractReads {
    UnitProjections unit;
    LayerContract contract;

    tensor::array plain(const std::string& suffix) const;
    // "<stem>_fn", "<stem>_scale" and "<stem>_base", in that order.
    void hyperConnection(const std::string& stem, tensor::array& function, tensor::array& scale,
                         tensor::array& base) const;
    UnitProjections::Operation blockFP8(const std::string& suffix) const;
    UnitProjections::Operation plainProjection(const std::string& suffix, tensor::Dtype computing) const;
    // "attn.wo_a.weight" [groupedRank, groupInputWidth] grouped, then "attn.wo_b.weight".
    UnitProjections::Operation groupedOutput(std::int64_t groups) const;
};

// Hands a layer kind's contract table to the unit's contract check; its errors pass through.
void checkExecutableContract(const DeepSeekV4LayerArtifact& unit, const LayerContract& contract);

}  // namespace corvane::v4layers
