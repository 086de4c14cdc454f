/*
 * Produces tensor bytes from the options alone. Each tensor draws uniform values from a stream set
 * by the seed and its name, so its bytes do not depend on the order of planning. The values are
 * then stored as F32, as BF16, or as MXFP4 codes with scales. Dense tensors are planned together
 * as one list, while routed experts are planned one at a time, so a caller need not hold them all.
 * Changing the hash, the order of draws or a rounding rule changes the generated files.
 */
#include "kimi-k3/generator/TinyK3TensorPlan.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "kimi-k3/generator/TinyK3GeneratorError.hpp"
#include "storage/content/DeterministicContent.hpp"

namespace corvane::k3generator {

namespace {

constexpr std::int64_t group = 32;

std::uint64_t nameHash(std::string_view name) {
    std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
    for (const char c : name) {
        // The cast matters where char is signed: a byte above 0x7f would otherwise be
        // sign-extended and alter the high bits.
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Uniform doubles from the tensor's own splitmix64 stream.
class ValueStream {
public:
    ValueStream(std::uint64_t seed, std::string_view name) : random_(SplitMix64::mix(seed) ^ nameHash(name)) {}
    // [0, 1) with 53 bits.
    double unit() { return static_cast<double>(random_.next() >> 11) * 0x1p-53; }
    double between(double low, double high) { return low + (high - low) * unit(); }

private:
    SplitMix64 random_;
};

std::int64_t elementCount(const std::vector<std::int64_t>& shape) {
    std::int64_t count = 1;
    for (const std::int64_t extent : shape) count *= extent;
    return count;
}

// Bytes are laid down lowest first by shifts, so the result is little-endian on any host: 1.0 is
// 80 3f in BF16 and 00 00 80 3f in F32. A dtype other than "BF16" takes the four-byte path.
PlannedTensor fromFloats(std::string name, const std::string& dtype, std::vector<std::int64_t> shape,
                         const std::vector<float>& values) {
    PlannedTensor tensor{std::move(name), dtype, std::move(shape), {}};
    if (dtype == "BF16") {
        tensor.bytes.resize(values.size() * 2);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const std::uint16_t bits = bfloat16Bits(values[i]);
            tensor.bytes[2 * i] = static_cast<std::uint8_t>(bits & 0xff);
            tensor.bytes[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
        }
    } else {
        tensor.bytes.resize(values.size() * 4);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const auto bits = std::bit_cast<std::uint32_t>(values[i]);
            for (int b = 0; b < 4; ++b) tensor.bytes[4 * i + static_cast<std::size_t>(b)] = (bits >> (8 * b)) & 0xff;
        }
    }
    return tensor;
}

std::vector<float> uniformValues(std::uint64_t seed, const std::string& name, std::int64_t count, double low,
                                 double high) {
    ValueStream stream(seed, name);
    std::vector<float> values(static_cast<std::size_t>(count));
    for (float& value : values) value = static_cast<float>(stream.between(low, high));
    return values;
}

// Encodes rows × cols float values as the MXFP4 codes and scales of one matrix.
void encodeMXFP4(const std::vector<float>& values, std::int64_t rows, std::int64_t cols,
                 std::vector<std::uint8_t>& packed, std::vector<std::uint8_t>& scales) {
    // A 256 x 64 matrix takes 8192 packed bytes and 512 scale bytes. cols must be a multiple of
    // 32, so that each row starts on a byte and a scale of its own.
    packed.assign(static_cast<std::size_t>(rows * cols / 2), 0);
    scales.assign(static_cast<std::size_t>(rows * cols / group), 0);
    for (std::int64_t r = 0; r < rows; ++r) {
        encodeMXFP4Row(
            std::span(values).subspan(static_cast<std::size_t>(r * cols), static_cast<std::size_t>(cols)),
            std::span(packed).subspan(static_cast<std::size_t>(r * cols / 2), static_cast<std::size_t>(cols / 2)),
            std::span(scales).subspan(static_cast<std::size_t>(r * cols / group),
                                      static_cast<std::size_t>(cols / group)));
    }
}

class Planner {
public:
    explicit Planner(std::uint64_t seed) : seed_(seed) {}

    // A weight matrix (any rank) whose last axis is its fan-in.
    void matrix(const std::string& name, std::vector<std::int64_t> shape, const std::string& dtype = "BF16") {
        // Taken before shape is moved below. A fan-in of 64 gives a bound of 0.125.
        const double bound = 1.0 / std::sqrt(static_cast<double>(shape.back()));
        add(name, dtype, std::move(shape), -bound, bound);
    }
    void norm(const std::string& name, std::int64_t width) { add(name, "F32", {width}, 0.9, 1.1); }
    void uniform(const std::string& name, std::vector<std::int64_t> shape, double low, double high,
                 const std::string& dtype = "F32") {
        add(name, dtype, std::move(shape), low, high);
    }
    // Stores logs of values from 1 to 8, so entries run from 0 to about 2.08. Draws follow heads
    // and not stored, so both lengths hold the same leading values. Needs stored >= heads, which
    // the options check ensures.
    void aLog(const std::string& name, std::int64_t heads, std::int64_t stored) {
        ValueStream stream(seed_, name);
        std::vector<float> values(static_cast<std::size_t>(stored), 0.0f);
        for (std::int64_t i = 0; i < heads; ++i) {
            values[static_cast<std::size_t>(i)] = static_cast<float>(std::log(stream.between(1.0, 8.0)));
        }
        tensors.push_back(fromFloats(name, "F32", {stored}, values));
    }
    // The "<prefix>.weight_packed" and "<prefix>.weight_scale" pair of an [out, in] matrix.
    void mxfp4(const std::string& prefix, std::int64_t out, std::int64_t in) {
        const double bound = 1.0 / std::sqrt(static_cast<double>(in));
        // One stream under the bare prefix feeds both tensors, since codes and scales describe the
        // same values. A [256, 64] matrix becomes packed [256, 32] and scale [256, 2].
        const std::vector<float> values = uniformValues(seed_, prefix, out * in, -bound, bound);
        PlannedTensor packed{prefix + ".weight_packed", "U8", {out, in / 2}, {}};
        PlannedTensor scales{prefix + ".weight_scale", "U8", {out, in / group}, {}};
        encodeMXFP4(values, out, in, packed.bytes, scales.bytes);
        tensors.push_back(std::move(packed));
        tensors.push_back(std::move(scales));
    }

    std::vector<PlannedTensor> tensors;

private:
    void add(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape, double low,
             double high) {
        const std::vector<float> values = uniformValues(seed_, name, elementCount(shape), low, high);
        tensors.push_back(fromFloats(name, dtype, std::move(shape), values));
    }

    std::uint64_t seed_;
};

}  // namespace

// Rounds to the nearest BF16 value, ties to even: it adds 0x7fff, or 0x8000 when the lowest kept
// bit is 1, so an exact half carries only from an odd value. 0x3f808000 gives 0x3f80 and
// 0x3f818000 gives 0x3f82. The largest finite floats round to infinity.
std::uint16_t bfloat16Bits(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    // Dropping the low half could turn a NaN such as 0x7f800001 into infinity; setting 0x40 keeps
    // it a NaN.
    if (std::isnan(value)) return static_cast<std::uint16_t>((bits >> 16) | 0x40);
    const std::uint32_t rounding = 0x7fff + ((bits >> 16) & 1);
    return static_cast<std::uint16_t>((bits + rounding) >> 16);
}

// Picks a power-of-two scale per 32 values, then the nearest of the magnitudes 0, 0.5, 1, 1.5, 2,
// 3, 4 and 6, plus a sign bit. scales.size() sets the number of groups, so row must hold 32 values
// and packed 16 bytes for each scale.
void encodeMXFP4Row(std::span<const float> row, std::span<std::uint8_t> packed, std::span<std::uint8_t> scales) {
    for (std::size_t g = 0; g < scales.size(); ++g) {
        const std::span<const float> values = row.subspan(g * group, group);
        float amax = 0.0f;
        for (const float v : values) amax = std::max(amax, std::fabs(v));
        // 6 is the largest magnitude a code can hold. A maximum of 0.1 gives a t near 1/60, whose
        // log2 of -5.91 rounds to -6, so the scale byte is 121; 0.1 then scales to 6.4 and
        // saturates at 6, which stands for 0.09375.
        const float t = amax / 6.0f;
        // An all-zero group keeps this exponent: scale byte 0 and scale 2^-127, still above zero,
        // so the division gives 0 and not NaN.
        int exponent = -127;
        if (!std::isfinite(t)) {
            // An infinite value leads here: the scale byte becomes 255 and the scale infinity, so
            // finite values code as zero and the infinite ones, now NaN, as 7.
            exponent = 128;
        } else if (t > 0.0f) {
            exponent = static_cast<int>(std::clamp(std::round(std::log2(t)), -127.0f, 127.0f));
        }
        const int s = exponent + 127;
        scales[g] = static_cast<std::uint8_t>(s);
        const float scale = std::ldexp(1.0f, s - 127);
        for (std::size_t j = 0; j < values.size(); ++j) {
            const float e = values[j] / scale;
            // The limits below are midpoints between neighbouring magnitudes. The mix of <= and <
            // sends a tie to the even code: 0.25 to 0, 0.75 to 2, 2.5 to 4 and 3.5 to 6.
            const float m = std::fabs(e);
            std::uint8_t code = 0;
            if (std::isnan(e)) {
                code = 7;
            } else if (m <= 0.25f) {
                code = 0;
            } else if (m < 0.75f) {
                code = 1;
            } else if (m <= 1.25f) {
                code = 2;
            } else if (m < 1.75f) {
                code = 3;
            } else if (m <= 2.5f) {
                code = 4;
            } else if (m < 3.5f) {
                code = 5;
            } else if (m <= 5.0f) {
                code = 6;
            } else {
                code = 7;
            }
            // A tiny negative value keeps its sign as code 8, a negative zero, while a NaN drops
            // its sign.
            if (std::signbit(e) && !std::isnan(e)) code |= 8;
            const std::size_t index = g * group + j;
            std::uint8_t& byte = packed[index / 2];
            // Even elements take the low half of the byte and odd ones the high half: codes 3 then
            // 9 make 0x93.
            byte = index % 2 == 0 ? static_cast<std::uint8_t>((byte & 0xf0) | code)
                                  : static_cast<std::uint8_t>((byte & 0x0f) | (code << 4));
        }
    }
}

// Lists tensors layer by layer, then the output ones; routed experts are left to
// plannedRoutedExpert. The check runs here too, because the shapes and the encoder rely on its
// rules and a caller may pass edited options.
std::vector<PlannedTensor> plannedCheckpointTensors(const TinyK3GeneratorOptions& options) {
    checkTinyK3GeneratorOptions(options);
    const TinyK3Config& c = options.config;
    const std::int64_t h = c.hiddenSize;
    const std::int64_t channels = c.kdaNumHeads * c.kdaHeadDim;
    const std::int64_t n = c.numAttentionHeads;
    const std::int64_t shared = c.moeIntermediateSize * c.numSharedExperts;
    Planner p(options.seed);
    for (std::int64_t i = 0; i < c.numHiddenLayers; ++i) {
        const std::string l = "language_model.model.layers." + std::to_string(i);
        const std::string a = l + ".self_attn";
        const std::string m = l + ".block_sparse_moe";
        if (c.isKDALayer(i)) {
            p.matrix(a + ".q_proj.weight", {channels, h});
            p.matrix(a + ".k_proj.weight", {channels, h});
            p.matrix(a + ".v_proj.weight", {channels, h});
            for (const char* conv : {".q_conv1d.weight", ".k_conv1d.weight", ".v_conv1d.weight"}) {
                p.matrix(a + conv, {channels, 1, c.kdaShortConvKernelSize});
            }
            p.matrix(a + ".f_a_proj.weight", {options.kdaGateRank, h});
            p.matrix(a + ".f_b_proj.weight", {channels, options.kdaGateRank}, "F32");
            p.matrix(a + ".b_proj.weight", {c.kdaNumHeads, h});
            p.matrix(a + ".g_proj.weight", {channels, h});
            p.aLog(a + ".A_log", c.kdaNumHeads, options.aLogPerHeadDim ? c.kdaHeadDim : c.kdaNumHeads);
            p.uniform(a + ".dt_bias", {channels}, -0.5, 0.5);
            p.norm(a + ".o_norm.weight", c.kdaHeadDim);
            p.matrix(a + ".o_proj.weight", {h, channels}, "F32");
        } else {
            p.matrix(a + ".q_a_proj.weight", {c.qLoraRank, h});
            p.norm(a + ".q_a_layernorm.weight", c.qLoraRank);
            p.matrix(a + ".q_b_proj.weight", {n * (c.qkNopeHeadDim + c.qkRopeHeadDim), c.qLoraRank});
            // The rope rows are added once, not per head, and the norm below covers only the rank:
            // 32 + 8 = 40 rows in the unit preset.
            p.matrix(a + ".kv_a_proj_with_mqa.weight", {c.kvLoraRank + c.qkRopeHeadDim, h});
            p.norm(a + ".kv_a_layernorm.weight", c.kvLoraRank);
            p.matrix(a + ".kv_b_proj.weight", {n * (c.qkNopeHeadDim + c.vHeadDim), c.kvLoraRank}, "F32");
            p.matrix(a + ".g_proj.weight", {n * c.vHeadDim, h});
            p.matrix(a + ".o_proj.weight", {h, n * c.vHeadDim}, "F32");
        }
        if (c.isDenseLayer(i)) {
            p.matrix(l + ".mlp.gate_proj.weight", {c.intermediateSize, h});
            p.matrix(l + ".mlp.up_proj.weight", {c.intermediateSize, h});
            p.matrix(l + ".mlp.down_proj.weight", {h, c.intermediateSize}, "F32");
        } else {
            p.matrix(m + ".gate.weight", {c.numExperts, h}, "F32");
            p.uniform(m + ".gate.e_score_correction_bias", {c.numExperts}, -0.05, 0.05);
            p.mxfp4(m + ".routed_expert_down_proj", c.routedExpertHiddenSize, h);
            p.mxfp4(m + ".routed_expert_up_proj", h, c.routedExpertHiddenSize);
            p.norm(m + ".routed_expert_norm.weight", c.routedExpertHiddenSize);
            p.mxfp4(m + ".shared_experts.gate_proj", shared, h);
            p.mxfp4(m + ".shared_experts.up_proj", shared, h);
            p.mxfp4(m + ".shared_experts.down_proj", h, shared);
        }
        p.norm(l + ".self_attention_res_norm.weight", h);
        p.matrix(l + ".self_attention_res_proj.weight", {1, h}, "F32");
        p.norm(l + ".mlp_res_norm.weight", h);
        p.matrix(l + ".mlp_res_proj.weight", {1, h}, "F32");
        p.norm(l + ".input_layernorm.weight", h);
        p.norm(l + ".post_attention_layernorm.weight", h);
    }
    p.norm("language_model.model.output_attn_res_norm.weight", h);
    p.matrix("language_model.model.output_attn_res_proj.weight", {1, h}, "F32");
    p.norm("language_model.model.norm.weight", h);
    p.uniform("language_model.model.embed_tokens.weight", {c.vocabSize, h}, -1.0, 1.0, "BF16");
    p.matrix("language_model.lm_head.weight", {c.vocabSize, h}, "F32");
    // A member is not moved implicitly on return; without std::move the bytes of the whole plan
    // would be copied.
    return std::move(p.tensors);
}

// Gives the same bytes each time the same expert is asked for, so a tile can repeat an expert. w2
// has the swapped shape: in the unit preset it is 256 x 128 and the others 128 x 256, each with
// 16384 packed and 1024 scale bytes. Options are not checked here, so their widths must already be
// whole groups.
PlannedExpert plannedRoutedExpert(const TinyK3GeneratorOptions& options, std::int64_t layer,
                                  ExpertProjection projection, std::int64_t expert) {
    const TinyK3Config& c = options.config;
    PlannedExpert planned;
    const bool down = projection == ExpertProjection::w2;
    planned.rows = down ? c.routedExpertHiddenSize : c.moeIntermediateSize;
    planned.cols = down ? c.moeIntermediateSize : c.routedExpertHiddenSize;
    const std::string name = "language_model.model.layers." + std::to_string(layer) + ".block_sparse_moe.experts." +
                             std::to_string(expert) + "." + std::string(text(projection));
    const double bound = 1.0 / std::sqrt(static_cast<double>(planned.cols));
    const std::vector<float> values = uniformValues(options.seed, name, planned.rows * planned.cols, -bound, bound);
    encodeMXFP4(values, planned.rows, planned.cols, planned.packed, planned.scales);
    return planned;
}

}  // namespace corvane::k3generator
