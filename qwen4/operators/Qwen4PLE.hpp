// The Qwen4 per-layer embedding (PLE): n-gram table rows read and dequantized for a pass, keys
// and a value projected from them, gated against the hidden streams, normalised and passed through
// a dilated causal depthwise convolution whose left context is carried from pass to pass.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "array-bridge/weights/AffineWeights.hpp"
#include "qwen4/operators/Qwen4AffineRows.hpp"
#include "qwen4/operators/Qwen4NGramHasher.hpp"
#include "qwen4/operators/Qwen4RMSNorm.hpp"
#include "storage/containers/EngramRowPageContainer.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

// The table's rows for T lists of R row ids, dequantized under the mode: [T, R * rowValues], each
// token's rows side by side in list order; `rows` holds the rows read, the lists one after another.
// Throws Qwen4Error (ngram) unless there is at least one list, all have the same non-zero length
// and `rows` holds one row for each id.
tensor::array qwen4NGramTableRows(const std::vector<EngramRowPageContainer::AffineRow>& rows,
                                  const EngramRowPageContainer::AffineLayout& layout,
                                  const std::vector<std::vector<std::uint64_t>>& lists, Qwen4RowDequantization mode);

namespace Qwen4PLE {

struct Weights {
    AffineWeights keyProjection;    // [S*D, E]
    AffineWeights valueProjection;  // [D, E]
    tensor::array normKey;          // [S*D]
    tensor::array normQuery;        // [S*D]
    tensor::array normConv;         // [S*D]
    tensor::array convolution;      // [S*D, K]
    std::int64_t streams = 0;
    std::int64_t hidden = 0;
    std::int64_t dilation = 0;

    // Throws Qwen4Error (operatorInput) on the first rule broken; a convolution of [S*D, K, 1]
    // is kept as [S*D, K].
    Weights(AffineWeights keyProjection, AffineWeights valueProjection, tensor::array normKey, tensor::array normQuery,
            tensor::array normConv, tensor::array convolution, std::int64_t streams, std::int64_t hidden,
            std::int64_t dilation);

    std::int64_t kernelSize() const { return convolution.shape(1); }
    std::int64_t stateRows() const { return dilation * (kernelSize() - 1); }
};

struct State {
    Qwen4NGramContext ngram;
    std::optional<tensor::array> convolution;  // [dilation * (K-1), S*D]; absent before the first pass
};

// The block's contribution [T, S*D] for hidden [T, S*D] and embeddings [T, E]. On success
// `convolutionState` becomes the last dilation*(K-1) rows of the convolution window and `window`
// the whole window [Z+T, S*D]; on a refusal (operatorInput, or the norm's errors) neither changes.
tensor::array delta(const tensor::array& hidden, const tensor::array& embeddings, const Weights& weights,
                    Qwen4NormWeightConvention convention, std::optional<tensor::array>& convolutionState,
                    std::optional<tensor::array>& window, float epsilon);

// Reads the rows of the lists (one after another) from the table.
using RowReader =
    std::function<std::vector<EngramRowPageContainer::AffineRow>(const std::vector<std::vector<std::uint64_t>>& lists)>;

// Hash, table rows (through `readRows`, from a table of `layout`) and block: hidden plus the block's
// contribution for the pass's tokens. The state advances only on success.
tensor::array apply(const tensor::array& hidden, std::span<const std::int64_t> tokens, const Qwen4NGramHasher& hasher,
                    const EngramRowPageContainer::AffineLayout& layout, const RowReader& readRows,
                    const Weights& weights, Qwen4NormWeightConvention convention, State& state,
                    Qwen4RowDequantization mode, float epsilon);

}  // namespace Qwen4PLE

}  // namespace corvane
