/*
 * Writes a small synthetic model artifact to disk for tests, with layer blobs, manifests, tile
 * files and global tables, and can keep the tensor values for comparison. The constructor does all
 * the writing: layers in ascending order, then the embedding, the output head and the final
 * vectors. Every value comes from one seeded generator whose state runs through all tensors, so
 * adding, removing or reordering a tensor changes every value after it. The blobs pass through one
 * function that writes them plain or coded, and each layer's manifest describes whichever form was
 * chosen.
 */
#include "kimi-k3/source/testing/TranslatedArtifactWriter.hpp"

#include <dirent.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "storage/containers/QuantizedTileContainer.hpp"
#include "storage/hashing/SHA256.hpp"
#include "weight-coding/format/CodedRegionFormat.hpp"
#include "weight-coding/writer/CodedRegionWriter.hpp"

namespace corvane::testing {

namespace {

// Band lengths in a layer blob are rounded up to this, final vectors are spaced by it, and coded
// groups are cut at it.
constexpr std::int64_t unitBytes = 16384;

// Rounds to nearest, ties to even, by adding just under half of the dropped part, or exactly half
// when the kept part is odd. The tie 0x3F808000 goes down to 0x3F80, while the tie 0x3F818000 goes
// up to 0x3F82.
std::uint16_t bfloat16Bits(float value) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t rounding = 0x7fff + ((bits >> 16) & 1);
    return static_cast<std::uint16_t>((bits + rounding) >> 16);
}

// Low byte first: 1.0 is 0x3F80 and is written as 80 3F.
void appendBFloat16(std::vector<std::uint8_t>& out, float value) {
    const std::uint16_t bits = bfloat16Bits(value);
    out.push_back(static_cast<std::uint8_t>(bits & 0xff));
    out.push_back(static_cast<std::uint8_t>(bits >> 8));
}

void appendFloat32(std::vector<std::uint8_t>& out, float value) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// reader can open it.
void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Pads to two digits at least: 7 gives "07", 12 gives "12" and 100 stays "100".
std::string twoDigits(std::int64_t layer) { return (layer < 10 ? "0" : "") + std::to_string(layer); }

}  // namespace

// Widening puts 16 zero bits below the rounded ones, so a value that went through here survives
// later bfloat16 packing unchanged and tests can compare exactly.
float roundedToBFloat16(float value) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(bfloat16Bits(value)) << 16);
}

// Counts directory entries, including "." and ".." and the descriptor that the listing itself
// holds open. The number is therefore useful for comparing before and after, not as an exact
// total.
int openDescriptorCount() {
    int count = 0;
    DIR* directory = ::opendir("/proc/self/fd");
    while (::readdir(directory) != nullptr) ++count;
    ::closedir(directory);
    return count;
}

// The seed is read from `options_`, since the parameter has been moved from by then.
TranslatedArtifact::TranslatedArtifact(std::string folder, TinyK3Config config, TranslatedArtifactOptions options)
    : folder_(std::move(folder)), config_(std::move(config)), options_(std::move(options)), state_(options_.seed) {
    std::filesystem::create_directories(layersDirectory());
    std::filesystem::create_directories(globalsDirectory());
    for (std::int64_t layer = 0; layer < config_.numHiddenLayers; ++layer) writeLayer(layer);

    const std::int64_t h = config_.hiddenSize;
    const std::int64_t vocabulary = config_.vocabSize;
    std::vector<std::uint8_t> bytes;
    for (std::vector<float>* table : {&embedding_, &lmHead_}) {
        // These values are already rounded to bfloat16, so the copy kept in memory equals what is
        // packed into the file.
        const WrittenTensor written = makeTensor("", vocabulary, h, false);
        *table = written.values;
        bytes.clear();
        for (const float value : *table) appendBFloat16(bytes, value);
        writeData(globalsDirectory() + (table == &embedding_ ? "/embed_tokens.bin" : "/lm_head.bin"), bytes);
    }
    // Three vectors of one unit each; the space behind each vector stays zero.
    bytes.assign(3 * unitBytes, 0);
    for (int unit = 0; unit < 3; ++unit) {
        WrittenTensor vector = makeTensor("", 1, h, false);
        if (unit == 0) {
            // Generated values lie around -0.3 to 0.3, so this vector lies around 0.97 to 1.03.
            // The arithmetic yields bits that bfloat16 cannot hold, hence the second rounding
            // before the values are packed and kept.
            for (float& value : vector.values) value = roundedToBFloat16(1.0f + 0.1f * value);
        }
        std::vector<std::uint8_t> packed;
        for (const float value : vector.values) appendBFloat16(packed, value);
        // A vector takes 2 bytes per element and must fit its unit, which limits the hidden size
        // to 8192.
        std::memcpy(bytes.data() + unit * unitBytes, packed.data(), packed.size());
        finals_.push_back(vector.values);
    }
    writeData(globalsDirectory() + "/final.bin", bytes);
}

// In coded form the given path is not created; the data goes to that path with the coded extension
// appended.
void TranslatedArtifact::writeData(const std::string& path, const std::vector<std::uint8_t>& bytes) const {
    if (!options_.coded) {
        writeFile(path, bytes);
        return;
    }
    std::vector<CodedGroupPlan> groups;
    for (std::uint64_t offset = 0; offset < bytes.size(); offset += unitBytes) {
        // The last group may be short: 40000 bytes become 16384, 16384 and 7232. Layer blobs are
        // whole units, so there no group spans two bands.
        const std::uint64_t length = std::min<std::uint64_t>(unitBytes, bytes.size() - offset);
        groups.push_back({{{CodedTransform::bytes, length}}});
    }
    writeCodedRegionFile(path + std::string(CodedRegionFormat::fileExtension), groups, bytesContent(bytes));
}

// The plain name in either form; the coded extension is added when the blob is written and again
// in the manifest.
std::string TranslatedArtifact::layerFile(std::int64_t layer) const {
    return layersDirectory() + "/layer" + twoDigits(layer) + ".bin";
}

std::string TranslatedArtifact::manifestFile(std::int64_t layer) const {
    return layersDirectory() + "/layer" + twoDigits(layer) + "-manifest.json";
}

// The name does not influence the values; they depend on the generator's state, the element count
// and `vector`, which also selects the type.
WrittenTensor TranslatedArtifact::makeTensor(const std::string&, std::int64_t rows, std::int64_t cols, bool vector) {
    WrittenTensor tensor{vector ? "F32" : "BF16", rows, cols, {}};
    tensor.values.reserve(static_cast<std::size_t>(rows * cols));
    for (std::int64_t i = 0; i < rows * cols; ++i) {
        state_ = state_ * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float represents exactly, so the division introduces
        // no rounding.
        const float unit = static_cast<float>(state_ >> 8) / static_cast<float>(1u << 24);  // [0, 1)
        // Vectors lie around 0.5 to 1.5 and so are positive, while matrices are centred on zero.
        const float value = vector ? 0.5f + unit : (unit - 0.5f) * 0.6f;
        tensor.values.push_back(vector ? value : roundedToBFloat16(value));
    }
    return tensor;
}

// Collects the layer's tensor shapes first, then generates, bands and packs them in that order,
// and finally writes the blob, the tile files if the layer is routed, and the manifest.
void TranslatedArtifact::writeLayer(std::int64_t layer) {
    const TinyK3Config& c = config_;
    const std::int64_t h = c.hiddenSize;
    const std::string p = "language_model.model.layers." + std::to_string(layer);
    const std::string a = p + ".self_attn";
    const std::string m = p + ".block_sparse_moe";
    // (name, rows, cols, vector)
    struct Shape {
        std::string name;
        std::int64_t rows;
        std::int64_t cols;
        // Selects float32 storage and the positive value range; otherwise the tensor is bfloat16.
        bool vector;
    };
    std::vector<Shape> shapes;
    const auto matrix = [&](const std::string& name, std::int64_t rows, std::int64_t cols) {
        shapes.push_back({name, rows, cols, false});
    };
    const auto vector = [&](const std::string& name, std::int64_t length) {
        shapes.push_back({name, 1, length, true});
    };
    // The two kinds of attention layer have different tensor sets, so the blob's layout varies
    // from layer to layer.
    if (c.isKDALayer(layer)) {
        const std::int64_t channels = c.kdaNumHeads * c.kdaHeadDim;
        matrix(a + ".q_proj.weight", channels, h);
        matrix(a + ".k_proj.weight", channels, h);
        matrix(a + ".v_proj.weight", channels, h);
        matrix(a + ".q_conv1d.weight", channels, c.kdaShortConvKernelSize);
        matrix(a + ".k_conv1d.weight", channels, c.kdaShortConvKernelSize);
        matrix(a + ".v_conv1d.weight", channels, c.kdaShortConvKernelSize);
        // The inner size 4 must agree between this tensor and the next, which are the two factors
        // of one product.
        matrix(a + ".f_a_proj.weight", 4, h);
        matrix(a + ".f_b_proj.weight", channels, 4);
        matrix(a + ".b_proj.weight", c.kdaNumHeads, h);
        matrix(a + ".g_proj.weight", channels, h);
        vector(a + ".A_log", c.kdaNumHeads);
        vector(a + ".dt_bias", channels);
        vector(a + ".o_norm.weight", c.kdaHeadDim);
        matrix(a + ".o_proj.weight", h, channels);
    } else {
        const std::int64_t n = c.numAttentionHeads;
        matrix(a + ".q_a_proj.weight", c.qLoraRank, h);
        vector(a + ".q_a_layernorm.weight", c.qLoraRank);
        // Rows are per-head widths times the head count: 2 heads with widths 8 and 4 give 24 rows.
        matrix(a + ".q_b_proj.weight", n * (c.qkNopeHeadDim + c.qkRopeHeadDim), c.qLoraRank);
        matrix(a + ".kv_a_proj_with_mqa.weight", c.kvLoraRank + c.qkRopeHeadDim, h);
        vector(a + ".kv_a_layernorm.weight", c.kvLoraRank);
        matrix(a + ".kv_b_proj.weight", n * (c.qkNopeHeadDim + c.vHeadDim), c.kvLoraRank);
        matrix(a + ".g_proj.weight", n * c.vHeadDim, h);
        matrix(a + ".o_proj.weight", h, n * c.vHeadDim);
    }
    vector(p + ".self_attention_res_norm.weight", h);
    vector(p + ".self_attention_res_proj.weight", h);
    vector(p + ".input_layernorm.weight", h);
    const bool routed = options_.routedLayers.contains(layer);
    // Layers below the threshold get one plain feed-forward block; the rest get the gate, the
    // projections around the experts and the shared experts.
    if (layer < c.firstKDenseReplace) {
        matrix(p + ".mlp.gate_proj.weight", c.intermediateSize, h);
        matrix(p + ".mlp.up_proj.weight", c.intermediateSize, h);
        matrix(p + ".mlp.down_proj.weight", h, c.intermediateSize);
    } else {
        // The shared experts are stored as one block of their combined width: 2 experts of 64 give
        // 128.
        const std::int64_t shared = c.moeIntermediateSize * c.numSharedExperts;
        matrix(m + ".gate.weight", c.numExperts, h);
        vector(m + ".gate.e_score_correction_bias", c.numExperts);
        matrix(m + ".routed_expert_down_proj.weight", c.routedExpertHiddenSize, h);
        matrix(m + ".routed_expert_up_proj.weight", h, c.routedExpertHiddenSize);
        vector(m + ".routed_expert_norm.weight", c.routedExpertHiddenSize);
        matrix(m + ".shared_experts.gate_proj.weight", shared, h);
        matrix(m + ".shared_experts.up_proj.weight", shared, h);
        matrix(m + ".shared_experts.down_proj.weight", h, shared);
    }
    vector(p + ".mlp_res_norm.weight", h);
    vector(p + ".mlp_res_proj.weight", h);
    vector(p + ".post_attention_layernorm.weight", h);

    std::vector<std::uint8_t> file;
    nlohmann::json units = nlohmann::json::array();
    std::int64_t roleBytes = 0;
    std::uint64_t stored = 0;
    std::uint64_t resident = 0;
    std::int64_t index = 0;
    for (const Shape& shape : shapes) {
        WrittenTensor tensor = makeTensor(shape.name, shape.rows, shape.cols, shape.vector);
        const std::int64_t width = shape.vector ? 4 : 2;
        // Matrices of two rows or more go in two bands, the second band first.
        std::vector<std::pair<std::int64_t, std::int64_t>> bands;  // (rowStart, rows)
        if (shape.rows >= 2) {
            // Five rows give rows 2 to 4 first and then rows 0 to 1, so a reader has to place
            // bands by `row_start`, not by file order.
            const std::int64_t half = shape.rows / 2;
            bands = {{half, shape.rows - half}, {0, half}};
        } else {
            bands = {{0, shape.rows}};
        }
        for (const auto& [rowStart, rows] : bands) {
            const std::int64_t payload = rows * shape.cols * width;
            // Rounds up to whole units: a payload of 20000 B takes 32768 B, and an exact multiple
            // is left as it is.
            const std::int64_t length = (payload + unitBytes - 1) / unitBytes * unitBytes;
            // Taken before the band is appended, so it is the band's start and a multiple of the
            // unit.
            const auto offset = static_cast<std::uint64_t>(file.size());
            std::vector<std::uint8_t> bytes;
            for (std::int64_t i = rowStart * shape.cols; i < (rowStart + rows) * shape.cols; ++i) {
                const float value = tensor.values[static_cast<std::size_t>(i)];
                if (shape.vector) {
                    appendFloat32(bytes, value);
                } else {
                    appendBFloat16(bytes, value);
                }
            }
            bytes.resize(static_cast<std::size_t>(length), 0);
            file.insert(file.end(), bytes.begin(), bytes.end());
            units.push_back({{"index", index++},
                             {"tensor", shape.name},
                             {"role", "dense"},
                             {"dtype", shape.vector ? "F32" : "BF16"},
                             {"row_start", rowStart},
                             {"rows", rows},
                             {"cols", shape.cols},
                             {"offset", offset},
                             {"length", length},
                             {"payload_length", payload}});
            // Three different sums: bytes with padding, payload bytes, and bytes once widened to
            // float32. A bfloat16 band of 48 B adds 16384, 48 and 96.
            roleBytes += length;
            stored += static_cast<std::uint64_t>(payload);
            resident += static_cast<std::uint64_t>(payload * (shape.vector ? 1 : 2));
        }
        // Moved out last, because the bands above still read the values.
        if (options_.keepValues) tensors_.emplace(shape.name, std::move(tensor));
    }
    const std::string blobName = std::filesystem::path(layerFile(layer)).filename().string();
    writeData(layerFile(layer), file);

    nlohmann::json containers = nlohmann::json::array();
    nlohmann::json slots = nlohmann::json::array();
    if (routed) {
        // A layer without its own entry gets 512 rows per expert.
        const std::int64_t expertRows =
            options_.expertRowsByLayer.contains(layer) ? options_.expertRowsByLayer.at(layer) : 512;
        for (const std::string projection : {"w1", "w2", "w3"}) {
            const std::string name = "layer" + twoDigits(layer) + "-" + projection + ".tile";
            const auto layout = QuantizedTileContainer::validateGeometry(
                TileGeometry(expertRows, 1024, 32, 4, TileQuantMode::mxfp4), options_.experts, 1,
                TileContentKind::checkpointDerived, std::nullopt);
            // A real header followed by zeros up to the layout's full size, so the geometry can be
            // read and the length matches, but the tiles hold no weights. These files are written
            // plain even when the blobs are coded.
            std::vector<std::uint8_t> bytes = QuantizedTileContainer::headerBytes(layout);
            bytes.resize(static_cast<std::size_t>(layout.fileBytes()), 0);
            writeFile(layersDirectory() + "/" + name, bytes);
            containers.push_back({{"projection", projection},
                                  {"file", name},
                                  {"tiles_per_expert", 1},
                                  {"tile_count", options_.experts},
                                  {"tile_stride", layout.tileStride},
                                  {"out_features_per_expert", expertRows},
                                  {"in_features", 1024},
                                  {"experts_per_tile", 1}});
        }
        // The identity order: slot e holds expert e. On a layer that is not routed, the list and
        // the containers stay empty.
        for (std::int64_t e = 0; e < options_.experts; ++e) slots.push_back(e);
    }
    // Sizes and unit offsets refer to the uncoded blob in both forms; the coded branch below
    // replaces the file name and adds fields.
    nlohmann::json stream = {
        {"file", blobName}, {"bytes", file.size()}, {"units", units}, {"bytes_by_role", {{"dense", roleBytes}}}};
    nlohmann::json manifest = {
        {"layer", layer},
        {"experts", routed ? options_.experts : 0},
        {"slot_to_expert", slots},
        {"containers", containers},
    };
    if (options_.coded) {
        stream["file"] = blobName + std::string(CodedRegionFormat::fileExtension);
        stream["decoded_bytes"] = file.size();
        // Hashes the bytes before coding, so it can be compared with what a decoder returns.
        const SHA256::Digest digest = SHA256::digest(std::span<const std::uint8_t>(file));
        stream["decoded_sha256"] = hexString(std::span<const std::uint8_t>(digest));
        manifest["format_version"] = 2;
        manifest["coding"] = {{"codec", std::string(CodedRegionFormat::codecName)},
                              {"magic", std::string(CodedRegionFormat::magic)},
                              {"version", CodedRegionFormat::version},
                              {"chunk_bytes", CodedRegionFormat::chunkBytes},
                              {"alignment", CodedRegionFormat::alignment}};
        manifest["deterministic_coded"] = stream;
    } else {
        manifest["deterministic"] = stream;
    }
    // Runs after the manifest is complete and before it is saved, so a test can alter any field
    // while the blob on disk stays as generated.
    if (options_.editManifest) options_.editManifest(layer, manifest);
    std::ofstream(manifestFile(layer)) << manifest.dump();
    // One entry per layer, pushed in ascending order by the constructor's loop, so the index is
    // the layer number.
    stored_.push_back(stored);
    resident_.push_back(resident);
}

}  // namespace corvane::testing
