// The tensors of a seeded tiny K3 checkpoint, made in memory: every tensor of "model.safetensors"
// under its hub name with its stored dtype, shape and bytes, and each routed expert's MXFP4 codes.
// Each tensor draws from its own splitmix64 stream, seeded by the generator seed and its name, so
// any tensor or expert can be made alone and in any order. Values: matrices U(-1, 1)/sqrt(fan_in),
// norms 1 ± 0.1, A_log log U(1, 8), embeddings U(-1, 1); MXFP4 by round-to-nearest codes under a
// power-of-two scale per 32 inputs (the tensor library's rule).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kimi-k3/generator/TinyK3GeneratorOptions.hpp"
#include "model-weights/ExpertProjection.hpp"

namespace corvane::k3generator {

struct PlannedTensor {
    std::string name;
    std::string dtype;  // "F32", "BF16" or "U8"
    std::vector<std::int64_t> shape;
    std::vector<std::uint8_t> bytes;  // little-endian, row-major
};

// Every tensor of "model.safetensors", in the order the checkpoint loader reads them (per layer:
// attention, feed-forward, residual group; then the output residual, the final norm, the embedding
// and the output head). MXFP4 pairs appear as "<prefix>.weight_packed" [out, in/2] and
// "<prefix>.weight_scale" [out, in/32]. Throws TinyK3GeneratorError for options that fail the check.
std::vector<PlannedTensor> plannedCheckpointTensors(const TinyK3GeneratorOptions& options);

// One routed expert's projection as MXFP4: packed [rows, cols/2] bytes and scale [rows, cols/32]
// bytes; w1 and w3 are [I, L], w2 is [L, I].
struct PlannedExpert {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::vector<std::uint8_t> packed;
    std::vector<std::uint8_t> scales;
};
PlannedExpert plannedRoutedExpert(const TinyK3GeneratorOptions& options, std::int64_t layer,
                                  ExpertProjection projection, std::int64_t expert);

// The encoders the plan uses, for checks: float32 to bfloat16 (round to nearest even, NaN kept
// quiet), and one row of float32 values to MXFP4 codes and scale bytes (cols a multiple of 32).
std::uint16_t bfloat16Bits(float value);
void encodeMXFP4Row(std::span<const float> row, std::span<std::uint8_t> packed, std::span<std::uint8_t> scales);

}  // namespace corvane::k3generator
