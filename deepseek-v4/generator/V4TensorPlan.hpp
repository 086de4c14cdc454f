// The tensors of a seeded tiny DeepSeek V4 checkpoint under their checkpoint names, each made on
// demand from its own splitmix64 stream (seeded by the generator seed and the tensor's name), so a
// tensor can be made alone and in any order and a large checkpoint is never held whole.
//   - Attention and shared-expert matrices: block-FP8, "<name>.weight" E4M3 codes [rows, cols] (U8)
//     and "<name>.scale" E8M0 exponents [ceil(rows/128), ceil(cols/128)] (U8).
//   - Routed experts "layers.L.ffn.experts.E.w1|w2|w3": MXFP4, "<name>.weight" two E2M1 codes a byte
//     (the even column in the low nibble) [rows, cols/2] and "<name>.scale" E8M0 per 32 inputs
//     [rows, cols/32] (U8).
//   - Norms, compressor and indexer projections, router and embeddings BF16; sinks, positional
//     biases, hyper-connection parameters and the router bias F32; "ffn.gate.tid2eid" I64 [V, k]
//     with k distinct experts per row.
// Matrices are U(-1, 1)/sqrt(inputs) before rounding; norms 1 ± 0.1.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "deepseek-v4/generator/V4GeneratorOptions.hpp"

namespace corvane::v4generator {

// How a tensor's values are drawn, before they are encoded.
enum class V4ValueFill { matrix, norm, uniform, small, tokenMap };
// How the values are stored.
enum class V4Encoding { f32, bf16, fp8Codes, fp8Scales, fp4Codes, fp4Scales, i64 };

struct PlannedV4Tensor {
    std::string name;
    std::string dtype;  // "F32", "BF16", "U8" or "I64"
    std::vector<std::int64_t> shape;
    // The values' own name (the two tensors of a quantized matrix share it), shape and draw.
    std::string source;
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    V4ValueFill fill = V4ValueFill::matrix;
    V4Encoding encoding = V4Encoding::f32;

    std::int64_t byteCount() const;
};

// Every tensor of "model.safetensors", in writing order: embedding, each layer (attention, feed-
// forward, hyper-connections, routed experts), final norm, head hyper-connection, output head.
// Throws V4GeneratorError for options that fail the check.
std::vector<PlannedV4Tensor> plannedV4Tensors(const V4TinyGeneratorOptions& options);

// The bytes of one planned tensor (little-endian, row-major). The two tensors of a quantized
// matrix are made from the same values, whichever is asked for.
std::vector<std::uint8_t> plannedV4TensorBytes(const V4TinyGeneratorOptions& options, const PlannedV4Tensor& tensor);

// The float32 values a tensor is encoded from, [rows, cols] (a token map's are not used).
std::vector<float> plannedV4Values(const V4TinyGeneratorOptions& options, const PlannedV4Tensor& tensor);

// Encoders the plan uses: float32 to bfloat16 (round to nearest even); a block-FP8 matrix's codes
// and [ceil(rows/128), ceil(cols/128)] scales; an MXFP4 matrix's packed codes and scales. A block's
// scale is the smallest power of two that keeps its largest magnitude inside the code range, and
// codes are the nearest (ties to even).
std::uint16_t bfloat16Bits(float value);
void encodeBlockFP8(std::span<const float> values, std::int64_t rows, std::int64_t cols,
                    std::vector<std::uint8_t>& codes, std::vector<std::uint8_t>& scales);
void encodeMXFP4(std::span<const float> values, std::int64_t rows, std::int64_t cols, std::vector<std::uint8_t>& packed,
                 std::vector<std::uint8_t>& scales);

}  // namespace corvane::v4generator
