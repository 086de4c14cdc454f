// The seeded tiny Qwen4 container writer.
#include "qwen4/containers/testing/Qwen4TinyContainer.hpp"

#include <cstring>
#include <filesystem>
#include <map>

#include "model-config/qwen4/Qwen4Config.hpp"
#include "model-config/testing/ConfigDocuments.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "qwen4/containers/testing/Qwen4ChatFiles.hpp"
#include "qwen4/ngram/Qwen4NGramGeometry.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"
#include "storage/hashing/SHA256.hpp"

namespace corvane::qwen4testing {
namespace {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Writes a small seeded Qwen4 container: stream, tile and row page files, then config.json,
// manifest.json and generator.json. writeTinyContainer turns the options into a config document,
// loads it, and sizes tensors from the loaded config as it hands them to a ManifestBuilder. The
// builder holds stream files in memory but writes tile and row page files at once; finish writes
// the streams and fills the manifest, so it must follow the last tensor. Weight bytes trace back
// to one SeededBytes state that every draw advances, so adding or reordering tensors changes the
// bytes of later ones.
struct SeededBytes {
    std::uint64_t state;
    // SplitMix64: the state moves on by a fixed odd step and the result is a mixed copy of it, so
    // the sequence follows from the seed alone and a seed of 0 works too.
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [low, high).
    float uniform(float low, float high) {
        // The top 24 bits of the draw become the fraction. A float's significand holds 24 bits, so
        // the conversion and the division are exact and the fraction stays at or below 1 - 2^-24;
        // more bits could round up to 1.
        return low + (high - low) * static_cast<float>(next() >> 40) / static_cast<float>(1ull << 24);
    }
    void fill(std::uint8_t* out, std::size_t count) {
        // Spends a whole draw on each byte and keeps its top 8 bits, so filling count bytes moves
        // the state on by count steps. Taking several bytes from one draw would give other files
        // for the same seed.
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(next() >> 56);
    }
};

std::uint16_t bfloat16Bits(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    // Adding 0x7FFF carries into the kept half when the dropped half is above 0x8000, and the
    // lowest kept bit settles a tie. 0x3F808000 becomes 0x3F80FFFF and keeps 0x3F80, while
    // 0x3F818000 becomes 0x3F820000 and gives 0x3F82. A carry out of the mantissa raises the
    // exponent, which is the next value up.
    bits += 0x7FFF + ((bits >> 16) & 1);  // round to nearest even
    return static_cast<std::uint16_t>(bits >> 16);
}

// Stores the low byte first by shifting, so the file bytes do not depend on the host's byte order.
// The caller provides two bytes of room.
void putBFloat16(std::uint8_t* out, float value) {
    const std::uint16_t bits = bfloat16Bits(value);
    out[0] = static_cast<std::uint8_t>(bits & 0xFF);
    out[1] = static_cast<std::uint8_t>(bits >> 8);
}

// Writes the low 32 bits of value, low byte first, over bytes that must already exist: the buffer
// is not grown, and higher bits are dropped.
void put32(Bytes& b, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put64(Bytes& b, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Affine scales and biases of one group: w = s * q + b stays small around zero.
void fillScalesAndBiases(SeededBytes& rng, std::uint8_t* scales, std::uint8_t* biases, std::int64_t count,
                         std::int64_t bits) {
    // At 4 bits there are 15 levels, and scale * levels falls between 0.08 and 0.24. A bias of
    // minus half that span centres codes 0 to 15 on zero, so weights stay within about 0.13 of it.
    const float levels = static_cast<float>((1 << bits) - 1);
    for (std::int64_t i = 0; i < count; ++i) {
        const float scale = rng.uniform(0.02f, 0.06f) / levels * 4.0f;
        putBFloat16(scales + 2 * i, scale);
        // The bias is worked out from the scale before rounding; each is then rounded to bfloat16
        // on its own.
        putBFloat16(biases + 2 * i, -scale * levels / 2.0f + rng.uniform(-0.01f, 0.01f));
    }
}

std::string hexDigest(const Bytes& bytes) { return hexString(SHA256::digest(std::span(bytes))); }

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    // Files lie in unit subfolders such as global00, which are made here before the write.
    std::filesystem::create_directories(path.parent_path());
    writeFileAtomically(path.string(), std::as_bytes(std::span(bytes)));
}

// One stream file being assembled and the manifest entries of its tensors.
class ManifestBuilder {
public:
    ManifestBuilder(std::string folder, std::uint64_t seed) : folder_(std::move(folder)), rng_{seed} {}

    // Hands out a reference, so a caller's draws advance the same state as the builder's own.
    // writeTinyContainer takes the row page file's seed this way.
    SeededBytes& rng() { return rng_; }

    // Appends one tensor to its file's bytes in memory and records where it starts. Tensors lie
    // end to end in call order without padding: after a first tensor of 128 bytes, the next has
    // offset 128. A file should belong to one unit, as the last unit passed for it is the one
    // kept.
    void streamTensor(const std::string& file, const std::string& unit, const std::string& name,
                      const std::string& dtype, std::vector<std::int64_t> shape, const Bytes& bytes,
                      const std::string& family, std::optional<std::string> module = std::nullopt,
                      std::optional<Qwen4Quantization> quant = std::nullopt) {
        Bytes& stream = streams_[file];
        fileUnits_[file] = unit;
        // The offset has to be taken before the insert below, while the stream's size is still the
        // tensor's first byte.
        Json placement{{"kind", "stream"}, {"file", file}, {"offset", stream.size()}};
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        addTensor(name, dtype, std::move(shape), static_cast<std::int64_t>(bytes.size()), family, unit,
                  std::move(placement), std::move(module), quant, hexDigest(bytes));
    }

    // An affine module in a stream: U32 codes, BF16 scales and biases.
    void streamAffine(const std::string& file, const std::string& unit, const std::string& module, std::int64_t rows,
                      std::int64_t cols, Qwen4Quantization quant, const std::string& family) {
        // Four rows of 64 values at 4 bits in groups of 32 take 128 bytes of codes and 8 groups,
        // so 16 bytes each of scales and biases. The weight's shape counts 32-bit words, {4, 8}. A
        // row must be a whole number of groups and of words, since the divisions drop a remainder.
        Bytes codes(static_cast<std::size_t>(rows * cols * quant.bits / 8));
        rng_.fill(codes.data(), codes.size());
        const std::int64_t groups = rows * (cols / quant.groupSize);
        Bytes scales(static_cast<std::size_t>(2 * groups));
        Bytes biases(scales.size());
        fillScalesAndBiases(rng_, scales.data(), biases.data(), groups, quant.bits);
        // All three entries carry the same module name and quantization, which ties codes, scales
        // and biases together in the manifest.
        streamTensor(file, unit, module + ".weight", "U32", {rows, cols * quant.bits / 32}, codes, family, module,
                     quant);
        streamTensor(file, unit, module + ".scales", "BF16", {rows, cols / quant.groupSize}, scales, family, module,
                     quant);
        streamTensor(file, unit, module + ".biases", "BF16", {rows, cols / quant.groupSize}, biases, family, module,
                     quant);
    }

    void streamVector(const std::string& file, const std::string& unit, const std::string& name, std::int64_t length,
                      const std::string& family, float centre = 0.0f) {
        streamMatrix(file, unit, name, {length}, family, centre);
    }

    // A plain BF16 tensor of any shape, values centre +- 0.2.
    void streamMatrix(const std::string& file, const std::string& unit, const std::string& name,
                      std::vector<std::int64_t> shape, const std::string& family, float centre = 0.0f) {
        std::int64_t length = 1;
        for (const std::int64_t extent : shape) length *= extent;
        Bytes bytes(static_cast<std::size_t>(2 * length));
        for (std::int64_t i = 0; i < length; ++i) {
            putBFloat16(bytes.data() + 2 * i, centre + rng_.uniform(-0.2f, 0.2f));
        }
        streamTensor(file, unit, name, "BF16", std::move(shape), bytes, family);
    }

    // A tile file and its module's tensors, placed as tiles.
    void tileModule(const std::string& unit, const std::string& component, const std::string& module, std::int64_t rows,
                    std::int64_t cols, std::int64_t tiles, Qwen4Quantization quant, const std::string& family) {
        const std::string file = Qwen4Manifest::tileFilePath(unit, component);
        // The file's seed costs one draw whatever its size, so changing a tile's dimensions or the
        // tile count leaves later tensors' random draws where they were.
        Bytes bytes = affineTileFile(rows, cols, quant.bits, quant.groupSize, tiles, rng_.next());
        // These sums repeat those in affineTileFile: codes, then scales, then biases, with 2 bytes
        // a group in each of the last two. The stride and offsets in the manifest hold only while
        // both agree.
        const std::int64_t packed = rows * cols * quant.bits / 8;
        const std::int64_t scale = rows * (cols / quant.groupSize) * 2;
        const std::int64_t stride = packed + 2 * scale;
        files_[file] = Json{{"kind", "tiles"},       {"rows", rows},
                            {"cols", cols},          {"tiles", tiles},
                            {"bits", quant.bits},    {"group_size", quant.groupSize},
                            {"tile_stride", stride}, {"unit", unit},
                            {"bytes", bytes.size()}, {"sha256", hexDigest(bytes)}};
        // Gives the place of a tensor's piece in the first tile; its piece in tile t lies t *
        // stride further on. The scales of tile 2 start at headerLength + 2 * stride + packed.
        const auto placed = [&](std::int64_t offsetInTile) {
            return Json{{"kind", "tiles"},
                        {"file", file},
                        {"offset", QuantizedTileContainer::headerLength + offsetInTile},
                        {"stride", stride},
                        {"count", tiles}};
        };
        // The manifest sees the tiles stacked along the rows: 4 tiles of 1024 rows make tensors of
        // 4096 rows. Each byte count covers the pieces in all tiles, though they do not lie
        // together in the file.
        const std::int64_t outRows = rows * tiles;
        addTensor(module + ".weight", "U32", {outRows, cols * quant.bits / 32}, packed * tiles, family, unit, placed(0),
                  module, quant, std::string(64, '0'));
        addTensor(module + ".scales", "BF16", {outRows, cols / quant.groupSize}, scale * tiles, family, unit,
                  placed(packed), module, quant, std::string(64, '0'));
        addTensor(module + ".biases", "BF16", {outRows, cols / quant.groupSize}, scale * tiles, family, unit,
                  placed(packed + scale), module, quant, std::string(64, '0'));
        writeFile(std::filesystem::path(folder_) / file, bytes);
    }

    void rowPageFile(const std::string& unit, const std::string& file, const Bytes& bytes, std::uint64_t rows) {
        files_[file] = Json{{"kind", "rowpage"}, {"unit", unit}, {"bytes", bytes.size()}, {"sha256", hexDigest(bytes)}};
        // The table is entered with 0 bytes, so the "ple" census gains a tensor but no bytes. The
        // file's size still reaches container_bytes through files_.
        addTensor("model.ngram_embeddings.table", "U32", {static_cast<std::int64_t>(rows)}, 0, "ple", unit,
                  Json{{"kind", "rows"}, {"file", file}, {"first_row", 0}, {"rows", rows}, {"region", "table"}},
                  std::nullopt, std::nullopt, hexDigest(bytes));
        writeFile(std::filesystem::path(folder_) / file, bytes);
    }

    // Writes the stream files; returns the files and tensors objects and the container's bytes.
    void finish(Json& manifest) {
        // A stream's size and digest are final only once its last tensor is in, so its file entry
        // is made here; tile and row page files got theirs when they were written.
        for (const auto& [file, bytes] : streams_) {
            files_[file] = Json{
                {"kind", "stream"}, {"unit", fileUnits_[file]}, {"bytes", bytes.size()}, {"sha256", hexDigest(bytes)}};
            writeFile(std::filesystem::path(folder_) / file, bytes);
        }
        // Sums whole files, tile headers and row pages included, whereas the census adds up the
        // byte counts of tensors.
        std::uint64_t total = 0;
        for (const auto& [path, file] : files_.items()) total += file["bytes"].get<std::uint64_t>();
        manifest["files"] = files_;
        manifest["tensors"] = tensors_;
        manifest["census"] = census_;
        manifest["container_bytes"] = total;
    }

private:
    void addTensor(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape,
                   std::int64_t bytes, const std::string& family, const std::string& unit, Json placement,
                   std::optional<std::string> module, std::optional<Qwen4Quantization> quant, std::string sha256) {
        Json entry{{"dtype", dtype}, {"shape", shape},   {"bytes", bytes},        {"family", family},
                   {"unit", unit},   {"sha256", sha256}, {"placement", placement}};
        // Plain tensors leave out the module and quant keys altogether; they are not written as
        // null.
        if (module) entry["module"] = *module;
        if (quant) entry["quant"] = Json{{"mode", "affine"}, {"bits", quant->bits}, {"group_size", quant->groupSize}};
        // Names must be unique in a container: a second tensor of the same name would replace this
        // entry yet be counted in the census again.
        tensors_[name] = entry;
        // Indexing adds a null value for a family met for the first time, which is the cue to
        // start its counts at zero. The reference then updates the census in place.
        Json& census = census_[family];
        if (census.is_null()) census = Json{{"tensors", 0}, {"bytes", 0}};
        census["tensors"] = census["tensors"].get<std::int64_t>() + 1;
        census["bytes"] = census["bytes"].get<std::int64_t>() + bytes;
    }

    std::string folder_;
    SeededBytes rng_;
    // File path to the bytes gathered so far; none of them reach the disk before finish.
    std::map<std::string, Bytes> streams_;
    std::map<std::string, std::string> fileUnits_;
    Json files_ = Json::object();
    Json tensors_ = Json::object();
    Json census_ = Json::object();
};

// The dense tensors of one layer that the Qwen4 model binds, into the layer's stream.
void writeModelLayer(ManifestBuilder& builder, const Qwen4Config& config, const TinyContainerOptions& options,
                     const Qwen4LayerSpec& layer, const std::string& file, const std::string& unit,
                     const std::string& layerPrefix) {
    const std::int64_t H = config.hiddenSize, S = config.hyperConnectionCount, r = config.hyperConnectionLowRank;
    const std::int64_t W = S * H;
    // A norm weight scales by 1 + w under offset_one and by w when folded.
    const float normCentre = options.normConvention == Qwen4NormWeightConvention::folded ? 1.0f : 0.0f;
    // The lookup uses the full module name, layer prefix included, the form in which
    // tinyConfigDocument keys its per-module entry.
    auto affine = [&](const std::string& module, std::int64_t rows, std::int64_t cols) {
        const std::string name = layerPrefix + module;
        builder.streamAffine(file, unit, name, rows, cols, config.quantization.lookup(name), "layer_dense");
    };
    auto plain = [&](const std::string& name, std::vector<std::int64_t> shape, float centre = 0.0f) {
        builder.streamMatrix(file, unit, layerPrefix + name, std::move(shape), "layer_dense", centre);
    };
    for (const std::string mixer : {"attn_hyper_connection", "mlp_hyper_connection"}) {
        plain(mixer + ".hc_norm.weight", {W}, normCentre);
        // When merged, the inject rows join the down projection; otherwise they form
        // block_inject_weight below. Both ways hold r + S rows of width W in total: with r 32 and
        // S 4, 36 rows in one module or 32 and 4 in two.
        affine(mixer + ".input_mix_weight_down", options.mergedInject ? r + S : r, W);
        affine(mixer + ".input_mix_weight_up", W, r);
        if (!options.mergedInject) affine(mixer + ".block_inject_weight", S, W);
    }
    if (layer.kind == Qwen4LayerKind::gatedDeltaNet) {
        const std::int64_t key = config.linearKeyHeadCount * config.linearKeyHeadDimension;
        const std::int64_t value = config.linearValueHeadCount * config.linearValueHeadDimension;
        // One projection yields queries, keys and values together, hence two key widths and one
        // value width. The convolution below has a row of kernel weights for each of these
        // outputs, so the two sizes must change together.
        affine("linear_attn.in_proj_qkv", 2 * key + value, H);
        affine("linear_attn.in_proj_z", value, H);
        affine("linear_attn.in_proj_b", config.linearValueHeadCount, H);
        affine("linear_attn.in_proj_a", config.linearValueHeadCount, H);
        affine("linear_attn.out_proj", H, value);
        plain("linear_attn.conv1d.weight", {2 * key + value, config.linearConvolutionKernel});
        plain("linear_attn.A_log", {config.linearValueHeadCount});
        plain("linear_attn.dt_bias", {config.linearValueHeadCount});
        plain("linear_attn.norm.weight", {config.linearValueHeadDimension}, normCentre);
    } else {
        const std::int64_t D = config.attentionHeadDimension;
        // q_proj puts out twice the attentionHeadCount * D values that o_proj takes in, while
        // k_proj and v_proj are sized by keyValueHeadCount.
        affine("self_attn.q_proj", 2 * config.attentionHeadCount * D, H);
        affine("self_attn.k_proj", config.keyValueHeadCount * D, H);
        affine("self_attn.v_proj", config.keyValueHeadCount * D, H);
        affine("self_attn.o_proj", H, config.attentionHeadCount * D);
        plain("self_attn.q_norm.weight", {D}, normCentre);
        plain("self_attn.k_norm.weight", {D}, normCentre);
        affine("self_attn.indexer.index_qk_proj", (config.indexerHeadCount + 1) * config.indexerHeadDimension, H);
        plain("self_attn.indexer.q_norm.weight", {config.indexerHeadDimension}, normCentre);
        plain("self_attn.indexer.k_norm.weight", {config.indexerHeadDimension}, normCentre);
    }
    // The gate is a plain BF16 tensor here, unlike the affine mlp.gate written when modelTensors
    // is off. The routed experts' projections are not part of this stream; writeTinyContainer adds
    // them as tile files.
    plain("mlp.gate.weight", {config.routedExpertCount, H});
    affine("mlp.shared_expert.gate_proj", config.sharedExpertIntermediateSize, H);
    affine("mlp.shared_expert.up_proj", config.sharedExpertIntermediateSize, H);
    affine("mlp.shared_expert.down_proj", H, config.sharedExpertIntermediateSize);
    affine("mlp.shared_expert_gate", 1, H);
    if (layer.hasPLE) {
        plain("ple.conv.weight", {W, config.pleConvolutionKernel});
        affine("ple.key_proj", W, config.pleEmbedDimension);
        affine("ple.value_proj", H, config.pleEmbedDimension);
        plain("ple.norm_key.weight", {W}, normCentre);
        plain("ple.norm_query.weight", {W}, normCentre);
        plain("ple.norm_conv.weight", {W}, normCentre);
    }
}

}  // namespace

Json tinyConfigDocument(const TinyContainerOptions& options) {
    Json document = configtesting::minimalQwen4Document();
    const std::string prefix(modelPrefix(options.layout));
    // The entry for layer 0's gate is keyed by its full name with the layout's prefix, the same
    // string writeTinyContainer builds for its lookup; under another spelling the two would not
    // meet.
    document["quantization"] = Json{{"bits", options.bits},
                                    {"group_size", options.groupSize},
                                    {prefix + "layers.0.mlp.gate", {{"bits", 8}, {"group_size", 64}}}};
    // This reference stays valid while keys are added to document below, because nlohmann::json
    // keeps objects in a node-based map.
    Json& text = document["text_config"];
    text["hidden_size"] = tinyHidden;
    document["eos_token_id"] = options.eosTokenIDs;
    // The text config takes the first id and the document keeps the whole list. An empty list
    // makes at(0) throw std::out_of_range.
    text["eos_token_id"] = options.eosTokenIDs.at(0);
    text["vocab_size"] = options.vocabulary;
    text["num_hidden_layers"] = options.layers;
    Json layerTypes = Json::array();
    // Layers alternate, starting with a linear one: three layers give linear, full, linear. It
    // takes at least two layers to have both kinds.
    for (std::int64_t layer = 0; layer < options.layers; ++layer)
        layerTypes.push_back(layer % 2 == 0 ? "linear_attention" : "full_attention");
    text["layer_types"] = std::move(layerTypes);
    if (options.equalLinearHeads) text["linear_num_key_heads"] = text["linear_num_value_heads"];
    text["num_experts"] = options.experts;
    text["num_experts_per_tok"] = options.expertsPerToken;
    text["moe_intermediate_size"] = options.expertIntermediate;
    text["shared_expert_intermediate_size"] = tinyIntermediate;
    text["ple_embed_dim"] = 256;
    // The braces make a one-element array, [1], not the number 1.
    text["ple_layer_ids"] = {1};
    if (options.ngramVocabularyBase) text["ngram_vocab_size_base"] = *options.ngramVocabularyBase;
    // The mixers' up projection takes the low rank as its input width: one whole group.
    // The indexer head holds the rotated dimensions too.
    if (options.modelTensors) {
        text["hc_lowrank"] = options.groupSize;
        text["indexer_head_dim"] = 64;
    }
    return document;
}

Bytes affineTileFile(std::int64_t rows, std::int64_t cols, std::int64_t bits, std::int64_t groupSize,
                     std::int64_t tiles, std::uint64_t seed) {
    SeededBytes rng{seed};
    const std::int64_t packed = rows * cols * bits / 8;
    const std::int64_t groups = rows * (cols / groupSize);
    // Each group adds 2 bytes of scale and 2 of bias. A tile of 1024 x 256 at 4 bits in groups of
    // 32 has 131072 bytes of codes and 8192 groups, so 16384 bytes each of scales and biases and a
    // stride of 163840.
    const std::int64_t stride = packed + 4 * groups;
    Bytes payload(static_cast<std::size_t>(stride * tiles));
    std::vector<QuantizedTileContainer::TileDigest> digests;
    for (std::int64_t t = 0; t < tiles; ++t) {
        std::uint8_t* tile = payload.data() + t * stride;
        rng.fill(tile, static_cast<std::size_t>(packed));
        fillScalesAndBiases(rng, tile + packed, tile + packed + 2 * groups, groups, bits);
        // The digest spans codes, scales and biases, so it can be taken only after all three are
        // filled.
        const SHA256::Digest digest = SHA256::digest(tile, static_cast<std::size_t>(stride));
        digests.emplace_back(digest.begin(), digest.end());
    }
    const TileGeometry geometry(rows, cols, groupSize, bits, TileQuantMode::affine);
    // The layout takes the tile digests, which is why the payload is built before the header.
    const QuantizedTileContainer::Layout layout =
        QuantizedTileContainer::validateGeometry(geometry, tiles, seed, TileContentKind::checkpointDerived, digests);
    // The payload has no gaps between its regions. A layout with another stride would look for
    // every tile after the first in the wrong place, so it is refused.
    if (layout.tileStride != stride) throw std::invalid_argument("tile regions are not whole 16 KiB blocks");
    Bytes file = QuantizedTileContainer::headerBytes(layout);
    // Brings the header to exactly firstTileOffset bytes, with zeros where it grows, so that the
    // payload appended next starts where the layout puts the first tile.
    file.resize(static_cast<std::size_t>(layout.firstTileOffset));
    file.insert(file.end(), payload.begin(), payload.end());
    return file;
}

Bytes affineRowPageFile(std::uint64_t tableRows, std::int64_t rowValues, std::int64_t bits, std::int64_t groupSize,
                        std::uint64_t seed) {
    SeededBytes rng{seed};
    constexpr std::uint64_t pageBytes = 4096;
    const std::uint64_t groups = static_cast<std::uint64_t>(rowValues / groupSize);
    const std::uint64_t packed = static_cast<std::uint64_t>(rowValues * bits / 8);
    const std::uint64_t scale = 2 * groups;
    // A row of 64 values at 4 bits in groups of 32 takes 32 bytes of codes and 4 each of scales
    // and biases, 40 in all, so a page holds 102. A row must fit in one page, since rowsPerPage is
    // a divisor below.
    const std::uint64_t rowsPerPage = pageBytes / (packed + 2 * scale);
    // Within a page the codes of all slots come first, then all scales, then all biases. With 102
    // rows of 40 bytes, scales start at 3264 and biases at 3672, and the last 16 bytes stay zero.
    const std::uint64_t scaleAt = rowsPerPage * packed;
    const std::uint64_t biasAt = scaleAt + rowsPerPage * scale;
    // Rounds up so that a part-filled last page counts: 1000 rows at 102 a page need 10 pages.
    const std::uint64_t pageCount = (tableRows + rowsPerPage - 1) / rowsPerPage;
    // The file has its full size from the start because the header and row writes below go in
    // place. Unused slots and the header bytes from 108 on stay zero.
    Bytes file(16384 + pageCount * pageBytes, 0);
    std::memcpy(file.data(), "CRVNENG1", 8);
    put32(file, 8, 2);
    put32(file, 12, 16384);
    put64(file, 16, tableRows);
    put64(file, 24, 0);
    put64(file, 32, tableRows);
    put32(file, 40, packed);
    put32(file, 44, scale);
    put32(file, 48, pageBytes);
    put32(file, 52, rowsPerPage);
    put64(file, 56, pageCount);
    put64(file, 64, 16384);
    put32(file, 72, 1);
    put32(file, 76, 2);
    put32(file, 80, static_cast<std::uint64_t>(groupSize));
    put32(file, 84, 0);
    put32(file, 88, static_cast<std::uint64_t>(bits));
    put32(file, 92, static_cast<std::uint64_t>(rowValues));
    put32(file, 96, scale);
    put32(file, 100, scaleAt);
    put32(file, 104, biasAt);
    for (std::uint64_t row = 0; row < tableRows; ++row) {
        // With 102 rows a page, row 250 goes to page 2, slot 46. At 32 bytes of codes and 4 of
        // scales a row, its codes start at 1472 in the page, its scales at 3448 and its biases at
        // 3856.
        std::uint8_t* page = file.data() + 16384 + (row / rowsPerPage) * pageBytes;
        const std::uint64_t slot = row % rowsPerPage;
        rng.fill(page + slot * packed, packed);
        fillScalesAndBiases(rng, page + scaleAt + slot * scale, page + biasAt + slot * scale,
                            static_cast<std::int64_t>(groups), bits);
    }
    return file;
}

Json writeTinyContainer(const std::string& folder, const TinyContainerOptions& options) {
    // Checked before anything is written. The test for a tile of less than one row comes first,
    // which keeps the remainder from dividing by zero. With 1024-row tiles, 2048 tokens pass and
    // 1500 are refused.
    if (options.headTileRows < 1 || options.vocabulary < options.headTileRows ||
        options.vocabulary % options.headTileRows != 0) {
        throw std::invalid_argument("the vocabulary must be a whole number of " + std::to_string(options.headTileRows) +
                                    "-row head tiles, got " + std::to_string(options.vocabulary));
    }
    const Json configDocument = tinyConfigDocument(options);
    // The config is loaded from the same document that is later saved as config.json, so the
    // tensor shapes follow what a reader of that file will parse.
    const Qwen4Config config = Qwen4Config::load(configDocument.dump());
    const std::string prefix(modelPrefix(options.layout));
    ManifestBuilder builder(folder, options.seed);

    for (std::int64_t layer = 0; layer < config.numberOfLayers; ++layer) {
        const std::string unit = Qwen4Manifest::layerUnit(layer);
        const std::string dense = unit + "/" + unit + "-dense.bin";
        const std::string layerPrefix = prefix + "layers." + std::to_string(layer) + ".";
        if (options.modelTensors) {
            writeModelLayer(builder, config, options, config.layerPlan().layers.at(static_cast<std::size_t>(layer)),
                            dense, unit, layerPrefix);
        } else {
            builder.streamVector(dense, unit, layerPrefix + "input_layernorm.weight", config.hiddenSize, "layer_dense");
            builder.streamAffine(dense, unit, layerPrefix + "mlp.gate", config.routedExpertCount, config.hiddenSize,
                                 config.quantization.lookup(layerPrefix + "mlp.gate"), "layer_dense");
            const std::int64_t lowRank = config.hyperConnectionLowRank;
            // Both forms hold lowRank + 1 values, in one vector when merged and split over two
            // when not.
            if (options.mergedInject) {
                builder.streamVector(dense, unit, layerPrefix + "hc_mixer.down.weight", lowRank + 1, "layer_dense");
            } else {
                builder.streamVector(dense, unit, layerPrefix + "hc_mixer.down.weight", lowRank, "layer_dense");
                builder.streamVector(dense, unit, layerPrefix + "hc_mixer.inject.weight", 1, "layer_dense");
            }
        }
        // Expert tiles take the default quantization directly, without a lookup by module name.
        const Qwen4Quantization expertQuant = config.quantization.defaultQuantization;
        const std::string experts = layerPrefix + "mlp.switch_mlp.";
        builder.tileModule(unit, "gate", experts + "gate_proj", config.expertIntermediateSize, config.hiddenSize,
                           config.routedExpertCount, expertQuant, "routed_expert");
        builder.tileModule(unit, "up", experts + "up_proj", config.expertIntermediateSize, config.hiddenSize,
                           config.routedExpertCount, expertQuant, "routed_expert");
        // Rows and columns change places for the down projection. Groups run along the columns, so
        // expertIntermediateSize must be a whole number of groups here, as hiddenSize must for the
        // other two.
        builder.tileModule(unit, "down", experts + "down_proj", config.hiddenSize, config.expertIntermediateSize,
                           config.routedExpertCount, expertQuant, "routed_expert");
    }
    const std::string global = "global00/global00-dense.bin";
    if (options.modelTensors) {
        const std::string mixer = prefix + "hyper_connection_mixer.";
        const std::int64_t W = config.hyperConnectionCount * config.hiddenSize;
        const float normCentre = options.normConvention == Qwen4NormWeightConvention::folded ? 1.0f : 0.0f;
        builder.streamVector(global, "global00", mixer + "hc_norm.weight", W, "final_mixer", normCentre);
        builder.streamAffine(global, "global00", mixer + "input_mix_weight_down", config.hyperConnectionLowRank, W,
                             config.quantization.lookup(mixer + "input_mix_weight_down"), "final_mixer");
        builder.streamAffine(global, "global00", mixer + "input_mix_weight_up", W, config.hyperConnectionLowRank,
                             config.quantization.lookup(mixer + "input_mix_weight_up"), "final_mixer");
    } else {
        builder.streamVector(global, "global00", prefix + "norm.weight", config.hiddenSize, "final_mixer");
    }
    // The embedding has a stream file of its own, so its offsets start at 0 and do not depend on
    // the dense tensors.
    builder.streamAffine("global00/global00-embed.bin", "global00", prefix + "embed_tokens", config.vocabularySize,
                         config.hiddenSize, config.quantization.defaultQuantization, "embedding");
    // The head is cut by rows: 4096 tokens in tiles of 1024 rows give 4 tiles. The check at the
    // top rules out a remainder.
    builder.tileModule("global00", "head", std::string(headName(options.layout)), options.headTileRows,
                       config.hiddenSize, config.vocabularySize / options.headTileRows,
                       config.quantization.defaultQuantization, "head");

    const std::string ple = Qwen4Manifest::pleUnit(config);
    const Qwen4NGramGeometry geometry = Qwen4NGramGeometry::make(config, 0);
    // Divides the embedding width over the rows that make it up: 256 with ngramSize 3 and
    // headsPerNGram 2 gives 64 values a row. The result has to be a whole number of rowGroup
    // values, or affineRowPageFile would leave some without a scale.
    const std::int64_t rowValues = config.pleEmbedDimension / ((config.ngramSize - 1) * config.headsPerNGram);
    const std::int64_t rowBits = 4;
    const std::int64_t rowGroup = 32;
    builder.streamVector(ple + "/" + ple + "-dense.bin", ple, prefix + "ple.norm_key.weight", config.pleEmbedDimension,
                         "ple");
    // The padded row count sizes both the file and its manifest entry, and table_rows below
    // repeats it; the three must stay equal.
    builder.rowPageFile(ple, ple + "/" + ple + "-ngram.rowpage",
                        affineRowPageFile(geometry.paddedRows, rowValues, rowBits, rowGroup, builder.rng().next()),
                        geometry.paddedRows);

    Json manifest{
        {"format", "qwen4_moe_container"},
        {"format_version", 1},
        {"source",
         {{"name", "tiny-qwen4"},
          {"repo", "corvane/tiny-qwen4"},
          {"revision", options.chatFiles ? seededRevision(options.seed) : "seed-" + std::to_string(options.seed)},
          {"layout", std::string(rawValue(options.layout))}}},
        {"model",
         {{"norm_weight_convention", std::string(rawValue(options.normConvention))},
          {"router_arithmetic", std::string(rawValue(options.routerArithmetic))},
          {"qsa_tie_rule", std::string(rawValue(options.tieRule))},
          {"hc_down_includes_inject", options.mergedInject},
          {"mtp_units", Json::array()},
          {"ngram",
           {{"rows", geometry.rows},
            {"padded_rows", geometry.paddedRows},
            {"table_rows", geometry.paddedRows},
            {"row_values", rowValues},
            {"bits", rowBits},
            {"group_size", rowGroup},
            {"head_vocab_sizes", geometry.headVocabularySizes},
            {"head_offsets", geometry.headOffsets},
            {"multipliers", geometry.multipliers},
            {"eos", config.eosTokenID}}}}},
    };
    // Lists the units the tensors above were filed under: the layers in order, then global00, then
    // the ple unit.
    Json units = Json::array();
    for (std::int64_t layer = 0; layer < config.numberOfLayers; ++layer)
        units.push_back(Qwen4Manifest::layerUnit(layer));
    units.push_back("global00");
    units.push_back(ple);
    manifest["units"] = units;
    builder.finish(manifest);

    const std::filesystem::path root(folder);
    std::filesystem::create_directories(root);
    // One text serves both the file and the digest below. A second dump with another indentation
    // would have other bytes and not match.
    const std::string configText = configDocument.dump(2);
    writeFileAtomically((root / "config.json").string(), configText);
    if (options.chatFiles) {
        const Bytes configBytes(configText.begin(), configText.end());
        // The licence is written by the same call but gets no entry here, since the call returns
        // only the rank file's size and digest.
        manifest["metadata_files"] =
            Json{{"config.json", {{"bytes", configBytes.size()}, {"sha256", hexDigest(configBytes)}}},
                 {"tiktoken.model", writeChatTokenizerFiles(folder, options.seed)}};
    }
    // Written after the files it lists, so a first run that stops early leaves no manifest naming
    // files that are not there yet.
    writeFileAtomically((root / "manifest.json").string(), manifest.dump(2));
    // The prompt has a generator of its own, so its tokens depend on the seed and the vocabulary
    // size but not on how many draws the weights took. The remainder keeps each token inside the
    // vocabulary.
    SeededBytes promptRng{options.seed ^ 0x50524F4D5054ull};
    Json prompt = Json::array();
    for (int i = 0; i < 8; ++i) prompt.push_back(promptRng.next() % static_cast<std::uint64_t>(config.vocabularySize));
    writeFileAtomically((root / "generator.json").string(),
                        Json{{"seed", options.seed}, {"preset", options.preset}, {"probe_prompt", prompt}}.dump(2));
    return manifest;
}

}  // namespace corvane::qwen4testing
