// The V4.1 Engram memory: per token a fixed number of rows of a hashed table (E4M3FN bytes with one
// E8M0 scale per 32 values) decoded, projected by the block-FP8 wkv to one key per stream copy and
// one value, and the value added to every copy of the residual stream with a learned gate.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "array-bridge/fp8/BlockFP8Weights.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "tensor/core/Array.hpp"
#include "tensor/core/Device.hpp"

namespace corvane {

// Serves Engram rows: for the listed row numbers, their value bytes (uint8 [n, Hd], one E4M3FN
// code each) and scale bytes (uint8 [n, Hd / 32], E8M0). May throw.
class DeepSeekV41EngramRowProvider {
public:
    virtual ~DeepSeekV41EngramRowProvider() = default;
    virtual std::pair<tensor::array, tensor::array> rows(const std::vector<std::int64_t>& rowNumbers) = 0;
};

namespace DeepSeekV41Engram {

inline constexpr float gateFloor = 1e-6f;

struct Inputs {
    tensor::array stream;                               // [T, M, D]
    std::vector<std::vector<std::int64_t>> rowIndices;  // T lists of R
    const BlockFP8Weights* keyValue = nullptr;          // wkv [D·(M + 1), R·Hd]
    tensor::array queryWeight = tensor::array(0.0f);    // [M, D]
    tensor::array keyWeight = tensor::array(0.0f);      // [M, D]
    std::int64_t hiddenSize = 0;                        // D
    std::int64_t multiplicity = 0;                      // M
    float epsilon = 0;
    std::optional<std::vector<bool>> liveness;  // T entries
    std::int64_t headDimension = 0;             // Hd
};

// The checks of the forward, in order, before any tensor work (DeepSeekV4Error configuration; the
// wkv grid: unsupportedArchitecture). Returns T.
std::int64_t validateGeometry(const Inputs& inputs);
// The rows of every token, decoded to bfloat16 [T·R, Hd].
tensor::array decodeRows(const std::vector<std::vector<std::int64_t>>& rowIndices,
                         DeepSeekV41EngramRowProvider& provider, std::int64_t tokens, std::int64_t rowsPerToken,
                         std::int64_t headDimension, bool validateFiniteness);
// sigmoid(sign(g) · sqrt(max(|g|, 1e-6))), the sign from g's sign bit (−0 counts as negative).
tensor::array gate(const tensor::array& logits);
// The stream with every copy m of token t plus gate[t, m] · value[t], in the stream's dtype.
tensor::array forward(const Inputs& inputs, DeepSeekV41EngramRowProvider& provider, tensor::Dtype projectionDtype,
                      tensor::StreamOrDevice stream = {}, DeepSeekV4PhaseAccounting* accounting = nullptr,
                      bool validateFiniteness = false);

}  // namespace DeepSeekV41Engram

}  // namespace corvane
