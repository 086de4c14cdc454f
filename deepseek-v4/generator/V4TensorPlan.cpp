/*
 * Lists the checkpoint's tensors with names, types, shapes and value recipes, and produces the
 * bytes of any one of them on demand. The plan holds no values: they are redrawn from the seed and
 * the tensor's source name, so a tensor's bytes do not depend on which others were made before it.
 * A quantized matrix takes two entries, codes and scales, that share a source. Each entry draws
 * the same floats and runs the same encoder, then keeps its own half, which costs a second pass
 * but needs no cache.
 */
#include "deepseek-v4/generator/V4TensorPlan.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "deepseek-v4/generator/V4GeneratorError.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/content/DeterministicContent.hpp"
#include "tensor/quantized/MicroscalingCodes.hpp"

namespace corvane::v4generator {

namespace {

// Must agree with fp8Block in the options check and with weight_block_size in config.json.
constexpr std::int64_t planFp8Block = 128;
// Must agree with mxfp4Group in the options check, which guarantees that expert widths divide
// evenly by it.
constexpr std::int64_t planMxfp4Group = 32;

// Rounds up, so a partial block gets a scale of its own: 128 gives 1 and 129 gives 2.
std::int64_t blocks(std::int64_t extent) { return (extent + planFp8Block - 1) / planFp8Block; }

// The E8M0 byte of the smallest power of two not below amax/formatMax, so that no value of the
// block saturates its code (amax 0 takes scale 1).
std::uint8_t scaleAtLeast(float amax, float formatMax) {
    // Written as a negation so that NaN takes this branch as well as zero. Byte 127 stands for
    // 2^0.
    if (!(amax > 0)) return 127;
    int exponent = 0;
    // frexp returns a mantissa in [0.5, 1), so 2^exponent lies above the ratio. A mantissa of
    // exactly 0.5 means the ratio is itself a power of two, one exponent lower. A ratio of 0.3 is
    // 0.6 * 2^-1 and gives scale 0.5, byte 126; 0.25 is 0.5 * 2^-1 and gives scale 0.25, byte 125.
    const double mantissa = std::frexp(static_cast<double>(amax) / formatMax, &exponent);
    if (mantissa == 0.5) --exponent;
    // The clamp keeps the byte within 0 to 254, because 255 is NaN in E8M0.
    return static_cast<std::uint8_t>(std::clamp(exponent, -127, 127) + 127);
}

// 64-bit FNV-1a, spelled out because std::hash may differ between standard libraries while the
// weights depend on this value. The cast to unsigned char gives the same result where char is
// signed. Any change here changes the drawn weights.
std::uint64_t nameHash(const std::string& name) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
    return hash;
}

// U(-1, 1) from the top 24 bits.
float uniform(SplitMix64& random) {
    // 24 bits divided by 2^23 give steps of 2^-23 from -1 up to 1 - 2^-23. A float holds each of
    // these exactly, so the cast never rounds up to 1.
    return static_cast<float>(static_cast<double>(random.next() >> 40) / 8388608.0 - 1.0);
}

// Collects plan entries in call order, which becomes the order of the data in the file. It keeps a
// reference to the options, so they must outlive it.
class Planner {
public:
    explicit Planner(const V4TinyGeneratorOptions& options) : options_(options) {}

    // Moves the list out, so this is the last call on a planner.
    std::vector<PlannedV4Tensor> take() { return std::move(tensors_); }

    void plain(const std::string& name, V4Encoding encoding, std::vector<std::int64_t> shape, V4ValueFill fill) {
        // Rows and columns are read before `shape` is moved into the entry. A one-dimensional
        // shape {256} counts as 256 rows of 1 column.
        const std::int64_t rows = shape.at(0);
        const std::int64_t cols = shape.size() > 1 ? shape[1] : 1;
        const char* dtype = encoding == V4Encoding::f32 ? "F32" : encoding == V4Encoding::bf16 ? "BF16" : "I64";
        // The name doubles as the source, so each plain tensor draws its own random stream.
        tensors_.push_back({name, dtype, std::move(shape), name, rows, cols, fill, encoding});
    }

    // Both entries carry the base name as source and the full matrix size, not their own shape, so
    // each can redraw the same floats. A 256 by 2048 matrix gets codes {256, 2048} and scales {2,
    // 16}.
    void blockFP8(const std::string& base, std::int64_t rows, std::int64_t cols) {
        tensors_.push_back(
            {base + ".weight", "U8", {rows, cols}, base, rows, cols, V4ValueFill::matrix, V4Encoding::fp8Codes});
        tensors_.push_back({base + ".scale",
                            "U8",
                            {blocks(rows), blocks(cols)},
                            base,
                            rows,
                            cols,
                            V4ValueFill::matrix,
                            V4Encoding::fp8Scales});
    }

    // Two 4-bit codes share a byte and 32 columns share a scale, separately for each row: a 2048
    // by 256 matrix gets weights {2048, 128} and scales {2048, 8}. Both divisions are exact
    // because the options check requires widths that are multiples of 32.
    void mxfp4(const std::string& base, std::int64_t rows, std::int64_t cols) {
        tensors_.push_back(
            {base + ".weight", "U8", {rows, cols / 2}, base, rows, cols, V4ValueFill::matrix, V4Encoding::fp4Codes});
        tensors_.push_back({base + ".scale",
                            "U8",
                            {rows, cols / planMxfp4Group},
                            base,
                            rows,
                            cols,
                            V4ValueFill::matrix,
                            V4Encoding::fp4Scales});
    }

    // Appends one layer's tensors. Its compression ratio decides the compressor and indexer
    // entries, and its index decides whether experts come from a token table or a learned bias.
    void layer(std::int64_t index) {
        const V4TinyDimensions& d = options_.dimensions;
        const std::string p = "layers." + std::to_string(index) + ".";
        const std::int64_t ratio = d.compressionRatios.at(static_cast<std::size_t>(index));
        const std::int64_t H = d.hiddenSize, q = d.queryRank, hd = d.headDimension, h = d.attentionHeads;
        const std::int64_t g = d.outputGroups, o = d.outputRank, I = d.expertInner, E = d.routedExperts;
        // With m = 4, `mix` is 4 * 6 = 24, which sizes the rows of the hc_*_fn matrices and the
        // length of the hc_*_base vectors.
        const std::int64_t m = d.hyperConnections, mix = m * (m + 2);
        // Ratio 4 doubles the compressor's width: a head dimension of 128 gives 256, while ratio
        // 128 keeps 128.
        const std::int64_t compressorWidth = ratio == 4 ? 2 * hd : hd;
        const std::int64_t indexWidth = d.indexHeads * d.indexHeadDimension;
        const std::int64_t indexCompressorWidth = 2 * d.indexHeadDimension;

        plain(p + "attn_norm.weight", V4Encoding::bf16, {H}, V4ValueFill::norm);
        blockFP8(p + "attn.wq_a", q, H);
        plain(p + "attn.q_norm.weight", V4Encoding::bf16, {q}, V4ValueFill::norm);
        blockFP8(p + "attn.wq_b", h * hd, q);
        blockFP8(p + "attn.wkv", hd, H);
        plain(p + "attn.kv_norm.weight", V4Encoding::bf16, {hd}, V4ValueFill::norm);
        plain(p + "attn.attn_sink", V4Encoding::f32, {h}, V4ValueFill::uniform);
        if (ratio > 0) {
            plain(p + "attn.compressor.ape", V4Encoding::f32, {ratio, compressorWidth}, V4ValueFill::small);
            plain(p + "attn.compressor.norm.weight", V4Encoding::bf16, {hd}, V4ValueFill::norm);
            plain(p + "attn.compressor.wkv.weight", V4Encoding::bf16, {compressorWidth, H}, V4ValueFill::matrix);
            plain(p + "attn.compressor.wgate.weight", V4Encoding::bf16, {compressorWidth, H}, V4ValueFill::matrix);
        }
        // Only ratio 4 has an indexer. Its compressor is built like the one above but sized by the
        // index head dimension.
        if (ratio == 4) {
            blockFP8(p + "attn.indexer.wq_b", indexWidth, q);
            plain(p + "attn.indexer.weights_proj.weight", V4Encoding::bf16, {d.indexHeads, H}, V4ValueFill::matrix);
            plain(p + "attn.indexer.compressor.ape", V4Encoding::f32, {ratio, indexCompressorWidth},
                  V4ValueFill::small);
            plain(p + "attn.indexer.compressor.norm.weight", V4Encoding::bf16, {d.indexHeadDimension},
                  V4ValueFill::norm);
            plain(p + "attn.indexer.compressor.wkv.weight", V4Encoding::bf16, {indexCompressorWidth, H},
                  V4ValueFill::matrix);
            plain(p + "attn.indexer.compressor.wgate.weight", V4Encoding::bf16, {indexCompressorWidth, H},
                  V4ValueFill::matrix);
        }
        // The inputs are the heads of one group: with 4 heads of 128 in 2 groups, each group reads
        // 256 columns.
        blockFP8(p + "attn.wo_a", g * o, (h / g) * hd);
        blockFP8(p + "attn.wo_b", H, g * o);
        plain(p + "hc_attn_fn", V4Encoding::f32, {mix, m * H}, V4ValueFill::matrix);
        plain(p + "hc_attn_scale", V4Encoding::f32, {3}, V4ValueFill::norm);
        plain(p + "hc_attn_base", V4Encoding::f32, {mix}, V4ValueFill::small);

        plain(p + "ffn_norm.weight", V4Encoding::bf16, {H}, V4ValueFill::norm);
        plain(p + "ffn.gate.weight", V4Encoding::bf16, {E, H}, V4ValueFill::matrix);
        // The first hashLayers layers store fixed expert ids for each token of the vocabulary;
        // later layers store a bias per expert instead. Both kinds keep the gate weight above.
        if (index < d.hashLayers) {
            plain(p + "ffn.gate.tid2eid", V4Encoding::i64, {options_.vocabularySize(), d.expertsPerToken},
                  V4ValueFill::tokenMap);
        } else {
            plain(p + "ffn.gate.bias", V4Encoding::f32, {E}, V4ValueFill::small);
        }
        blockFP8(p + "ffn.shared_experts.w1", I, H);
        blockFP8(p + "ffn.shared_experts.w2", H, I);
        blockFP8(p + "ffn.shared_experts.w3", I, H);
        plain(p + "hc_ffn_fn", V4Encoding::f32, {mix, m * H}, V4ValueFill::matrix);
        plain(p + "hc_ffn_scale", V4Encoding::f32, {3}, V4ValueFill::norm);
        plain(p + "hc_ffn_base", V4Encoding::f32, {mix}, V4ValueFill::small);
        // Each expert adds three matrices of two entries, so 384 experts make 2304 entries in a
        // layer.
        for (std::int64_t e = 0; e < E; ++e) {
            const std::string expert = p + "ffn.experts." + std::to_string(e) + ".";
            mxfp4(expert + "w1", I, H);
            mxfp4(expert + "w2", H, I);
            mxfp4(expert + "w3", I, H);
        }
    }

private:
    const V4TinyGeneratorOptions& options_;
    std::vector<PlannedV4Tensor> tensors_;
};

}  // namespace

// Draws one number per element in row-major order, whatever the fill. The stream depends only on
// the seed and the source name, which is why the code and scale entries of one matrix see
// identical values.
std::vector<float> plannedV4Values(const V4TinyGeneratorOptions& options, const PlannedV4Tensor& tensor) {
    SplitMix64 random(SplitMix64::mix(options.seed ^ nameHash(tensor.source)));
    const auto count = static_cast<std::size_t>(tensor.rows * tensor.cols);
    std::vector<float> values(count);
    // Scaling by the inverse root of the input count keeps matrix products from growing with
    // width: 256 columns limit the values to 1/16 in magnitude.
    const float matrixScale = 1.0f / std::sqrt(static_cast<float>(tensor.cols));
    for (float& value : values) {
        const float u = uniform(random);
        switch (tensor.fill) {
            case V4ValueFill::matrix:
                value = u * matrixScale;
                break;
            case V4ValueFill::norm:
                // Stays within about 0.9 to 1.1, close to a neutral factor of 1.
                value = 1.0f + 0.1f * u;
                break;
            case V4ValueFill::uniform:
                value = u;
                break;
            case V4ValueFill::small:
            // Token maps are written as integers by tokenMapBytes, so their checkpoint bytes do
            // not come from this case.
            case V4ValueFill::tokenMap:
                value = 0.1f * u;
                break;
        }
    }
    return values;
}

namespace {

// Row by row, k distinct experts out of E: the first k of a seeded partial shuffle.
std::vector<std::uint8_t> tokenMapBytes(const V4TinyGeneratorOptions& options, const PlannedV4Tensor& tensor) {
    SplitMix64 random(SplitMix64::mix(options.seed ^ nameHash(tensor.source)));
    const std::int64_t experts = options.dimensions.routedExperts;
    std::vector<std::int64_t> order(static_cast<std::size_t>(experts));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(tensor.rows * tensor.cols * 8));
    for (std::int64_t row = 0; row < tensor.rows; ++row) {
        // Starting again from 0, 1, 2... makes each row a fresh shuffle that does not build on the
        // order left by the row before.
        std::iota(order.begin(), order.end(), std::int64_t{0});
        for (std::int64_t i = 0; i < tensor.cols; ++i) {
            // Picks from position i onward, so experts already chosen in this row cannot return.
            // With 4 experts, a first draw of 2 turns the order into 2, 1, 0, 3, and the second
            // draw chooses among 1, 0 and 3. The modulus stays above zero because the check limits
            // the columns to the number of experts.
            const auto pick = i + static_cast<std::int64_t>(random.next() % static_cast<std::uint64_t>(experts - i));
            std::swap(order[static_cast<std::size_t>(i)], order[static_cast<std::size_t>(pick)]);
            const auto value = static_cast<std::uint64_t>(order[static_cast<std::size_t>(i)]);
            for (int b = 0; b < 8; ++b) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
        }
    }
    return bytes;
}

}  // namespace

std::int64_t PlannedV4Tensor::byteCount() const {
    // A dtype other than the three named takes one byte per element, which covers the U8 codes and
    // scales.
    std::int64_t elementBytes = dtype == "F32" ? 4 : dtype == "BF16" ? 2 : dtype == "I64" ? 8 : 1;
    std::optional<std::int64_t> count = elementBytes;
    // An overflow empties `count` and it stays empty through the remaining extents. An F32 shape
    // {24, 1024} gives 4 * 24 * 1024 = 98304 bytes.
    for (const std::int64_t extent : shape) count = checkedMultiply(count, extent);
    if (!count) throw V4GeneratorError("tensor " + name + " overflows Int bytes");
    return *count;
}

std::vector<PlannedV4Tensor> plannedV4Tensors(const V4TinyGeneratorOptions& options) {
    // Has to come first: the planner divides by o_groups and indexes the ratio list without checks
    // of its own.
    checkV4TinyGeneratorOptions(options);
    const V4TinyDimensions& d = options.dimensions;
    const std::int64_t V = options.vocabularySize(), H = d.hiddenSize, m = d.hyperConnections;
    Planner planner(options);
    planner.plain("embed.weight", V4Encoding::bf16, {V, H}, V4ValueFill::uniform);
    for (std::int64_t layer = 0; layer < d.layers; ++layer) planner.layer(layer);
    planner.plain("norm.weight", V4Encoding::bf16, {H}, V4ValueFill::norm);
    planner.plain("hc_head_fn", V4Encoding::f32, {m, m * H}, V4ValueFill::matrix);
    planner.plain("hc_head_scale", V4Encoding::f32, {1}, V4ValueFill::norm);
    planner.plain("hc_head_base", V4Encoding::f32, {m}, V4ValueFill::small);
    planner.plain("head.weight", V4Encoding::bf16, {V, H}, V4ValueFill::matrix);
    std::vector<PlannedV4Tensor> tensors = planner.take();
    // The counts are discarded; the calls are made so that a tensor too large to count throws
    // here, before anything is written.
    for (const PlannedV4Tensor& tensor : tensors) (void)tensor.byteCount();
    return tensors;
}

// The result must be byteCount() bytes long, since the safetensors offsets were computed from
// that. Multi-byte elements are assembled by shifts, which makes them little-endian on any host.
std::vector<std::uint8_t> plannedV4TensorBytes(const V4TinyGeneratorOptions& options, const PlannedV4Tensor& tensor) {
    // Expert ids are drawn as integers, so they branch off before any floats are made.
    if (tensor.encoding == V4Encoding::i64) return tokenMapBytes(options, tensor);
    const std::vector<float> values = plannedV4Values(options, tensor);
    std::vector<std::uint8_t> bytes;
    switch (tensor.encoding) {
        case V4Encoding::f32:
            bytes.resize(values.size() * 4);
            for (std::size_t i = 0; i < values.size(); ++i) {
                const auto bits = std::bit_cast<std::uint32_t>(values[i]);
                for (int b = 0; b < 4; ++b)
                    bytes[4 * i + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(bits >> (8 * b));
            }
            return bytes;
        case V4Encoding::bf16:
            bytes.resize(values.size() * 2);
            for (std::size_t i = 0; i < values.size(); ++i) {
                const std::uint16_t bits = bfloat16Bits(values[i]);
                bytes[2 * i] = static_cast<std::uint8_t>(bits);
                bytes[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
            }
            return bytes;
        case V4Encoding::fp8Codes:
        case V4Encoding::fp8Scales: {
            std::vector<std::uint8_t> codes, scales;
            // The encoder yields codes and scales together; this entry returns its half, and the
            // partner entry repeats the work for the other.
            encodeBlockFP8(values, tensor.rows, tensor.cols, codes, scales);
            return tensor.encoding == V4Encoding::fp8Codes ? codes : scales;
        }
        case V4Encoding::fp4Codes:
        case V4Encoding::fp4Scales: {
            std::vector<std::uint8_t> packed, scales;
            encodeMXFP4(values, tensor.rows, tensor.cols, packed, scales);
            return tensor.encoding == V4Encoding::fp4Codes ? packed : scales;
        }
        // Already returned at the top; listed so that the switch names each encoding.
        case V4Encoding::i64:
            break;
    }
    return bytes;
}

std::uint16_t bfloat16Bits(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    // Dropping the low 16 bits could leave an empty mantissa, which would read as infinity.
    // Setting the top mantissa bit keeps it a NaN.
    if (std::isnan(value)) return static_cast<std::uint16_t>((bits >> 16) | 0x0040u);
    // Rounds to nearest, ties to even: the addend is 0x7FFF for an even kept half and 0x8000 for
    // an odd one. The tie 0x3F808000 stays 0x3F80, while 0x3F818000 becomes 0x3F82. A carry may
    // run into the exponent, which is the correct next value.
    const std::uint32_t rounding = 0x7FFFu + ((bits >> 16) & 1u);
    return static_cast<std::uint16_t>((bits + rounding) >> 16);
}

// Gives each block of up to 128 by 128 values one power-of-two scale, and stores every value as an
// E4M3 code relative to it. Codes and scales are both row-major, the scales over the grid of
// blocks.
void encodeBlockFP8(std::span<const float> values, std::int64_t rows, std::int64_t cols,
                    std::vector<std::uint8_t>& codes, std::vector<std::uint8_t>& scales) {
    const std::int64_t blockRows = blocks(rows), blockCols = blocks(cols);
    codes.assign(static_cast<std::size_t>(rows * cols), 0);
    scales.assign(static_cast<std::size_t>(blockRows * blockCols), 0);
    for (std::int64_t br = 0; br < blockRows; ++br) {
        for (std::int64_t bc = 0; bc < blockCols; ++bc) {
            // Blocks at the lower and right edges are cut to the matrix: with 200 rows the second
            // block covers rows 128 to 199.
            const std::int64_t r0 = br * planFp8Block, r1 = std::min(rows, r0 + planFp8Block);
            const std::int64_t c0 = bc * planFp8Block, c1 = std::min(cols, c0 + planFp8Block);
            float amax = 0;
            for (std::int64_t r = r0; r < r1; ++r) {
                for (std::int64_t c = c0; c < c1; ++c)
                    amax = std::max(amax, std::fabs(values[static_cast<std::size_t>(r * cols + c)]));
            }
            // 448 is the largest finite E4M3 value. A block maximum of 0.0625 gets scale 2^-12,
            // byte 115, and is encoded as 256.
            const std::uint8_t scale = scaleAtLeast(amax, 448.0f);
            scales[static_cast<std::size_t>(br * blockCols + bc)] = scale;
            // Divides by the decoded byte, the same factor a reader multiplies by, so only the
            // rounding to a code loses precision in the normal float range.
            const float divisor = ::tensor::decodeE8M0(scale);
            for (std::int64_t r = r0; r < r1; ++r) {
                for (std::int64_t c = c0; c < c1; ++c) {
                    const auto at = static_cast<std::size_t>(r * cols + c);
                    codes[at] = ::tensor::encodeE4M3(values[at] / divisor);
                }
            }
        }
    }
}

// Gives each run of 32 columns in a row one scale and packs its E2M1 codes two to a byte. The
// number of columns must be a multiple of 32.
void encodeMXFP4(std::span<const float> values, std::int64_t rows, std::int64_t cols, std::vector<std::uint8_t>& packed,
                 std::vector<std::uint8_t>& scales) {
    // The zero fill is required, because the codes are combined into these bytes with OR.
    packed.assign(static_cast<std::size_t>(rows * cols / 2), 0);
    scales.assign(static_cast<std::size_t>(rows * cols / planMxfp4Group), 0);
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t group = 0; group < cols / planMxfp4Group; ++group) {
            const std::int64_t c0 = group * planMxfp4Group;
            float amax = 0;
            for (std::int64_t c = c0; c < c0 + planMxfp4Group; ++c)
                amax = std::max(amax, std::fabs(values[static_cast<std::size_t>(r * cols + c)]));
            // 6 is the largest E2M1 magnitude. A group maximum of 0.0625 gets scale 2^-6, byte
            // 121, and is encoded as 4.
            const std::uint8_t scale = scaleAtLeast(amax, 6.0f);
            scales[static_cast<std::size_t>(r * (cols / planMxfp4Group) + group)] = scale;
            const float divisor = ::tensor::decodeE8M0(scale);
            for (std::int64_t c = c0; c < c0 + planMxfp4Group; ++c) {
                const std::uint8_t code =
                    ::tensor::encodeE2M1(values[static_cast<std::size_t>(r * cols + c)] / divisor);
                // Even columns take the low half of a byte and odd ones the high half. Since the
                // column count is even, each row starts on a byte boundary: with 32 columns, row 1
                // column 3 is element 35 and goes to the high half of byte 17.
                const auto at = static_cast<std::size_t>((r * cols + c) / 2);
                packed[at] = static_cast<std::uint8_t>(packed[at] | (c % 2 == 0 ? code : code << 4));
            }
        }
    }
}

}  // namespace corvane::v4generator
