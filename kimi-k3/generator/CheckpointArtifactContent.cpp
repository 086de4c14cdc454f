// Reading a seeded checkpoint folder into the content of a published artifact.
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "experts/containers/RoutedExpertContainers.hpp"
#include "kimi-k3/generator/PublishedArtifactContent.hpp"
#include "kimi-k3/generator/TinyK3TensorPlan.hpp"
#include "model-config/common/ConfigFileCap.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "model-config/safetensors/SafetensorsFile.hpp"
#include "platform/files/PositionalIO.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane::PublishedArtifactContent {
namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void refuse(const std::string& sentence) { throw TinyK3Error::configuration(sentence); }

std::uint32_t floatBits(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float floatOf(std::uint32_t bits) {
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The low byte goes first whatever the host's byte order, so 1.0 (0x3F80) is stored as 80 3F.
// `out` must already hold at least 2 * (index + 1) bytes, since nothing is appended or checked
// here.
void putBF16(Bytes& out, std::size_t index, std::uint16_t bits) {
    out[2 * index] = static_cast<std::uint8_t>(bits & 0xff);
    out[2 * index + 1] = static_cast<std::uint8_t>(bits >> 8);
}

// The tensor as BF16: BF16 as stored, F32 rounded to nearest even (exact when the checkpoint
// stored a BF16-representable value).
Bytes asBF16(const SafetensorsFile& file, const std::string& name, std::int64_t elements) {
    const auto& info = file.info(name);
    if (info.elementCount() != elements)
        refuse("tensor '" + name + "' holds " + std::to_string(info.elementCount()) + " values, expected " +
               std::to_string(elements));
    Bytes stored = file.resolvedRange(name);
    if (info.dtype == "BF16") return stored;
    if (info.dtype != "F32") throw TinyK3Error::unsupportedDType(name, info.dtype);
    Bytes out(static_cast<std::size_t>(elements) * 2);
    for (std::size_t i = 0; i < static_cast<std::size_t>(elements); ++i) {
        std::uint32_t bits = 0;
        // Values are copied out by bytes because the stored range is a byte vector: value 3 is
        // read from bytes 12 to 15 and its rounded form goes to bytes 6 and 7 of `out`.
        std::memcpy(&bits, stored.data() + 4 * i, 4);
        putBF16(out, i, k3generator::bfloat16Bits(floatOf(bits)));
    }
    return out;
}

// A plain tensor with its shape folded to rows (the first dimension) x cols (the rest).
DenseTensor plainTensor(const SafetensorsFile& file, const std::string& name) {
    const auto& info = file.info(name);
    if (info.dtype != "F32" && info.dtype != "BF16") throw TinyK3Error::unsupportedDType(name, info.dtype);
    DenseTensor tensor;
    tensor.name = name;
    tensor.dtype = info.dtype;
    // A shape of {8, 1, 4} becomes 8 x 4, while a one-dimensional tensor of 8 values becomes one
    // row of 8 columns. The max on the next line keeps a first dimension of 0 from dividing by
    // zero; the artifact writer refuses such a tensor later.
    tensor.rows = info.shape.size() >= 2 ? info.shape.front() : 1;
    tensor.cols = info.elementCount() / std::max<std::int64_t>(tensor.rows, 1);
    tensor.bytes = file.resolvedRange(name);
    return tensor;
}

// An MXFP4 pair "<base>.weight_packed" / "<base>.weight_scale" as a BF16 tensor "<base>.weight"
// holding its exact dequantised values.
DenseTensor dequantisedTensor(const SafetensorsFile& file, const std::string& name) {
    // fromCheckpoint comes here when the file does not hold `name` itself. The name is taken to
    // end in ".weight": its last seven characters are cut off to get the base.
    const std::string base = name.substr(0, name.size() - std::string(".weight").size());
    const std::string packedName = base + ".weight_packed";
    const std::string scaleName = base + ".weight_scale";
    const auto& packedInfo = file.info(packedName);
    const auto& scaleInfo = file.info(scaleName);
    if (packedInfo.dtype != "U8" || scaleInfo.dtype != "U8")
        throw TinyK3Error::unsupportedDType(packedName, packedInfo.dtype + "/" + scaleInfo.dtype);
    if (packedInfo.shape.size() != 2) throw TinyK3Error::shapeMismatch(packedName, {-1, -1}, packedInfo.shape);
    DenseTensor tensor;
    tensor.name = name;
    tensor.dtype = "BF16";
    tensor.rows = packedInfo.shape[0];
    // A packed byte holds two codes, so a packed shape of {4, 32} is a tensor of 4 x 64 values,
    // which needs 4 * 64 / 32 = 8 scales.
    tensor.cols = packedInfo.shape[1] * 2;
    // Columns in multiples of 32 start every row on a new byte and a new scale group, which lets
    // the loop below index codes and scales by the running element number alone.
    if (tensor.cols % 32 != 0 || scaleInfo.elementCount() != tensor.rows * tensor.cols / 32)
        refuse("'" + packedName + "' and its scales do not form " + std::to_string(tensor.rows) + "x" +
               std::to_string(tensor.cols) + " MXFP4 values");
    const Bytes packed = file.resolvedRange(packedName);
    const Bytes scales = file.resolvedRange(scaleName);
    tensor.bytes.resize(static_cast<std::size_t>(tensor.rows * tensor.cols) * 2);
    for (std::size_t i = 0; i < static_cast<std::size_t>(tensor.rows * tensor.cols); ++i) {
        // Value 33 is in packed[16] and, being odd, takes the high nibble; its scale is scales[1].
        const std::uint8_t code = (packed[i / 2] >> (4 * (i % 2))) & 0x0f;
        const auto value = mxfp4ToBF16(code, scales[i / 32]);
        if (!value) refuse("'" + packedName + "' holds a value that BF16 cannot hold exactly");
        putBF16(tensor.bytes, i, *value);
    }
    return tensor;
}

// Expert `expert`'s rows of its tile, split into packed codes and scales.
ExpertMatrix expertMatrix(const RoutedExpertContainers::Entry& entry, std::int64_t expert) {
    const auto placement = entry.placement(expert);
    if (!placement) refuse(entry.path() + " holds no expert " + std::to_string(expert));
    const auto& layout = entry.layout();
    ExpertMatrix matrix;
    matrix.rows = entry.rowsPerExpert();
    matrix.cols = entry.inFeatures();
    // The row sizes below, half a byte per code and one scale byte per 32 values, fit MXFP4 alone,
    // so another mode or column count is refused before an offset is computed.
    if (layout.geometry.quantMode != TileQuantMode::mxfp4 || layout.geometry.cols != matrix.cols)
        refuse(entry.path() + " is not an MXFP4 container of " + std::to_string(matrix.cols) + " columns");
    const std::uint64_t tile = layout.tileOffset(placement->tile);
    // An expert's rows lie together in its tile. With 8 rows of 64 columns per expert, localIndex
    // 2 starts at row 16: its codes begin 16 * 32 = 512 bytes into the tile and its scales 16 * 2
    // = 32 bytes into the scale region.
    const auto firstRow = static_cast<std::uint64_t>(placement->localIndex * matrix.rows);
    const auto rowPacked = static_cast<std::uint64_t>(matrix.cols / 2);
    const auto rowScales = static_cast<std::uint64_t>(matrix.cols / 32);
    // Sizing both buffers before the file is opened keeps a failed allocation from leaking the
    // descriptor. Their sizes are also the lengths that `read` asks for.
    matrix.packed.resize(static_cast<std::size_t>(rowPacked * matrix.rows));
    matrix.scales.resize(static_cast<std::size_t>(rowScales * matrix.rows));
    const int descriptor = entry.fileAccess().open(entry.path());
    const auto read = [&](Bytes& into, std::uint64_t offset) {
        // The descriptor is a plain int with no owner, so a failed read closes it before throwing.
        // A read that ends early without an error number is reported as EIO, which keeps a
        // truncated container from leaving zeros in the matrix.
        const PositionalTransfer transfer = preadFull(descriptor, into.data(), into.size(), offset);
        if (transfer.errorNumber != 0 || transfer.bytes != into.size()) {
            ::close(descriptor);
            throw StorageCoreError::posix("pread", entry.path(),
                                          transfer.errorNumber != 0 ? transfer.errorNumber : EIO);
        }
    };
    read(matrix.packed, tile + firstRow * rowPacked);
    read(matrix.scales, tile + static_cast<std::uint64_t>(layout.scaleOffsetInTile) + firstRow * rowScales);
    ::close(descriptor);
    return matrix;
}

}  // namespace

// A code's top bit is the sign and its low three bits pick a magnitude, which is multiplied by
// 2^(scale - 127). Code 13 under scale 128 is -3.0 * 2 = -6.0, whose float bits 0xC0C00000 give
// the BF16 bits 0xC0C0.
std::optional<std::uint16_t> mxfp4ToBF16(std::uint8_t code, std::uint8_t scale) {
    static constexpr float magnitudes[8] = {0.0F, 0.5F, 1.0F, 1.5F, 2.0F, 3.0F, 4.0F, 6.0F};
    // This test is needed beside the one below: ldexp would turn 0.5 under scale 255 into 2^127,
    // which is finite and would pass.
    if (scale == 255) return std::nullopt;
    const float magnitude = magnitudes[code & 7];
    const float value = std::ldexp((code & 8) != 0 ? -magnitude : magnitude, static_cast<int>(scale) - 127);
    // Infinity arises at the top of the range, as with 2.0 under scale 254. The low 16 bits must
    // be zero because the shift below drops them without rounding.
    if (!std::isfinite(value) || (floatBits(value) & 0xffff) != 0) return std::nullopt;
    return static_cast<std::uint16_t>(floatBits(value) >> 16);
}

// The order returned here becomes the order of the tensors in the layer's deterministic stream,
// and the writer picks a tensor's role by these same names, so a new attention tensor must also be
// recognised by isAttentionTensor. A KDA layer with experts gets 14 + 3 + 8 + 3 = 28 names, a
// dense layer without KDA 8 + 3 + 3 + 3 = 17.
std::vector<std::string> tensorNamePlan(const TinyK3Config& config, std::int64_t layer) {
    const std::string p = "language_model.model.layers." + std::to_string(layer);
    const std::string a = p + ".self_attn";
    std::vector<std::string> names;
    const auto add = [&](const std::string& prefix, std::initializer_list<const char*> suffixes) {
        for (const char* suffix : suffixes) names.push_back(prefix + suffix);
    };
    if (config.isKDALayer(layer))
        add(a, {".q_proj.weight", ".k_proj.weight", ".v_proj.weight", ".q_conv1d.weight", ".k_conv1d.weight",
                ".v_conv1d.weight", ".f_a_proj.weight", ".f_b_proj.weight", ".b_proj.weight", ".g_proj.weight",
                ".A_log", ".dt_bias", ".o_norm.weight", ".o_proj.weight"});
    else
        add(a, {".q_a_proj.weight", ".q_a_layernorm.weight", ".q_b_proj.weight", ".kv_a_proj_with_mqa.weight",
                ".kv_a_layernorm.weight", ".kv_b_proj.weight", ".g_proj.weight", ".o_proj.weight"});
    add(p, {".self_attention_res_norm.weight", ".self_attention_res_proj.weight", ".input_layernorm.weight"});
    if (config.isDenseLayer(layer))
        add(p, {".mlp.gate_proj.weight", ".mlp.up_proj.weight", ".mlp.down_proj.weight"});
    else
        add(p + ".block_sparse_moe",
            {".gate.weight", ".gate.e_score_correction_bias", ".routed_expert_down_proj.weight",
             ".routed_expert_up_proj.weight", ".routed_expert_norm.weight", ".shared_experts.gate_proj.weight",
             ".shared_experts.up_proj.weight", ".shared_experts.down_proj.weight"});
    add(p, {".mlp_res_norm.weight", ".mlp_res_proj.weight", ".post_attention_layernorm.weight"});
    return names;
}

Model fromCheckpoint(const std::string& folder, const std::optional<std::string>& expertsDirectory) {
    Model model;
    model.configJSON = readWholeFile(folder + "/config.json", configurationFileCap);
    model.config = TinyK3Config::fromData(model.configJSON);
    const TinyK3Config& config = model.config;
    const SafetensorsFile file = SafetensorsFile::open(folder + "/model.safetensors");
    std::optional<RoutedExpertContainers> experts;
    for (std::int64_t layer = 0; layer < config.numHiddenLayers; ++layer) {
        Layer content;
        content.layer = layer;
        for (const std::string& name : tensorNamePlan(config, layer))
            content.tensors.push_back(file.contains(name) ? plainTensor(file, name) : dequantisedTensor(file, name));
        if (!config.isDenseLayer(layer)) {
            // The containers are loaded at the first layer that is not dense and kept for the
            // later ones, so a checkpoint of dense layers alone needs no experts folder. A dense
            // layer's map stays empty, which is how the writer knows to make no containers.
            if (!experts) experts = RoutedExpertContainers::load(expertsDirectory.value_or(folder + "/experts"));
            for (const ExpertProjection projection : allExpertProjections) {
                const auto& entry = experts->container(layer, projection);
                auto& matrices = content.experts[projection];
                // Matrices are appended in ascending expert id, so a matrix's index is its id; the
                // writer looks experts up by that index.
                for (std::int64_t expert = 0; expert < config.numExperts; ++expert)
                    matrices.push_back(expertMatrix(entry, expert));
            }
        }
        model.layers.push_back(std::move(content));
    }
    const std::int64_t table = config.vocabSize * config.hiddenSize;
    model.embedTokens = asBF16(file, "language_model.model.embed_tokens.weight", table);
    model.lmHead = asBF16(file, "language_model.lm_head.weight", table);
    // The order matters: the writer puts the vector at index n into the n-th 16384-byte slot of
    // "global/final.bin", counting from 0.
    model.finalUnits = {asBF16(file, "language_model.model.norm.weight", config.hiddenSize),
                        asBF16(file, "language_model.model.output_attn_res_norm.weight", config.hiddenSize),
                        asBF16(file, "language_model.model.output_attn_res_proj.weight", config.hiddenSize)};
    return model;
}

}  // namespace corvane::PublishedArtifactContent
