/*
 * Loads a checkpoint folder into settings and double-precision weights, can alter the loaded
 * weights in chosen ways, and runs a greedy generation whose record it turns into JSON. Loading
 * reads the configuration, then the expert manifest and container headers, then the main weight
 * file; expert matrices stay on disk and are read through the loadExpert closure at each request.
 * The altering functions need a loaded checkpoint and must come before the run they are to affect.
 * Expert changes wrap the current loader, so they build on one another in call order. Violations
 * found by the explicit checks here go through fail as a runtime_error.
 */
#include "kimi-k3/reference/K3ReferenceCheckpoint.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "model-config/common/ConfigFileCap.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"

namespace corvane::k3reference {

namespace {

using nlohmann::json;

// Being noreturn lets functions with a result, such as readAll, end in a call to it without a
// return statement.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("k3 reference: " + what); }

// The reference reads its small test checkpoints whole: weight files of at most 4 GiB, manifests
// of at most 64 MiB (the container loader's cap), configurations under the configuration cap.
constexpr FileReadCap referenceWeightFileCap{"reference weight file", 4ull << 30};
constexpr FileReadCap referenceManifestFileCap{"container manifest", 64ull << 20};

// A FileError is turned into the runtime_error that the rest of this code raises, with the path
// added; other exceptions pass through unchanged.
std::string readAll(const std::string& path, const FileReadCap& cap) {
    try {
        return readWholeFile(path, cap, FinalLink::follow);
    } catch (const FileError& error) {
        fail("cannot read " + path + ": " + error.what());
    }
}

// Builds the value from the highest byte down, so the result does not depend on the host's byte
// order. The bytes 34 12 with width 2 give 0x1234. The width is at most 8.
std::uint64_t littleEndian(const std::uint8_t* bytes, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

std::size_t index(std::int64_t value) { return static_cast<std::size_t>(value); }

// The tensors of one safetensors file, held whole.
class Tensors {
public:
    // The file starts with an 8-byte little-endian header length, then the JSON header, then the
    // tensor data.
    explicit Tensors(const std::string& path) : path_(path), bytes_(readAll(path, referenceWeightFileCap)) {
        if (bytes_.size() < 8) fail(path + " is shorter than its header length");
        const std::uint64_t length = littleEndian(data(0), 8);
        // The length is compared with the remaining size, which cannot wrap after the check above.
        // Adding 8 to a huge length first could overflow and pass.
        if (length > bytes_.size() - 8) fail(path + " has a header longer than the file");
        header_ = parseBoundedJSON<json>(std::string_view(bytes_).substr(8, length));
        base_ = 8 + length;
    }

    std::vector<std::int64_t> shape(const std::string& name) const {
        return entry(name).at("shape").get<std::vector<std::int64_t>>();
    }

    // F32 unchanged, BF16 as the float32 whose upper half it is.
    std::vector<double> floats(const std::string& name) const {
        const json& e = entry(name);
        const std::string dtype = e.at("dtype");
        const auto [begin, end] = range(name);
        std::vector<double> values;
        if (dtype == "F32") {
            for (std::uint64_t o = begin; o + 4 <= end; o += 4) {
                // The bits are assembled as an integer and copied into a float, which avoids
                // alignment and aliasing trouble. Widening to double is exact.
                const auto bits = static_cast<std::uint32_t>(littleEndian(data(o), 4));
                float value = 0;
                std::memcpy(&value, &bits, 4);
                values.push_back(value);
            }
        } else if (dtype == "BF16") {
            for (std::uint64_t o = begin; o + 2 <= end; o += 2) {
                // The two bytes become the upper half of a float32: 0x3F80 turns into 0x3F800000,
                // which is 1.0.
                const std::uint32_t bits = static_cast<std::uint32_t>(littleEndian(data(o), 2)) << 16;
                float value = 0;
                std::memcpy(&value, &bits, 4);
                values.push_back(value);
            }
        } else {
            fail(path_ + ": tensor '" + name + "' has dtype " + dtype);
        }
        return values;
    }

    // A tensor as a matrix of its first axis by the product of the others.
    Matrix matrix(const std::string& name) const {
        // The column count comes from the number of values, so the trailing axes fold together: a
        // [8, 1, 4] convolution weight becomes 8 x 4. An empty shape, a scalar, counts as one row,
        // and zero rows give zero columns instead of a division by zero.
        const std::vector<std::int64_t> s = shape(name);
        Matrix m;
        m.rows = s.empty() ? 1 : s[0];
        m.values = floats(name);
        m.cols = m.rows == 0 ? 0 : static_cast<std::int64_t>(m.values.size()) / m.rows;
        return m;
    }

    // "<prefix>.weight_packed" [out, in/2] and "<prefix>.weight_scale" [out, in/32], U8 both.
    Matrix mxfp4(const std::string& prefix) const {
        const std::string packedName = prefix + ".weight_packed";
        const std::string scaleName = prefix + ".weight_scale";
        const std::vector<std::int64_t> s = shape(packedName);
        if (entry(packedName).at("dtype") != "U8" || entry(scaleName).at("dtype") != "U8" || s.size() != 2) {
            fail(path_ + ": '" + prefix + "' is not a U8 MXFP4 pair");
        }
        const auto [pb, pe] = range(packedName);
        const auto [sb, se] = range(scaleName);
        // The packed shape counts bytes and each byte holds two codes, so a [4, 32] tensor stands
        // for 4 x 64 values.
        return decodeBytes(data(pb), pe - pb, data(sb), se - sb, s[0], 2 * s[1]);
    }

    // Static so that Container::expert can decode bytes it read itself, without a Tensors object.
    // The sizes are checked against the shape in decodeMXFP4.
    static Matrix decodeBytes(const std::uint8_t* packed, std::uint64_t packedBytes, const std::uint8_t* scales,
                              std::uint64_t scaleBytes, std::int64_t out, std::int64_t in) {
        // Four bytes form a little-endian word, which puts the low half of the first byte in bits
        // 0..3, where decodeMXFP4 looks for code 0.
        std::vector<std::uint32_t> words(packedBytes / 4);
        for (std::size_t w = 0; w < words.size(); ++w) {
            words[w] = static_cast<std::uint32_t>(littleEndian(packed + 4 * w, 4));
        }
        return decodeMXFP4(words, std::vector<std::uint8_t>(scales, scales + scaleBytes), out, in);
    }

private:
    // Returns a reference into header_, valid as long as this object lives.
    const json& entry(const std::string& name) const {
        const auto found = header_.find(name);
        if (found == header_.end()) fail(path_ + " has no tensor '" + name + "'");
        return *found;
    }
    // Returns positions in the whole file, while the header's offsets count from the data section.
    // The begin <= end check also keeps the unsigned size subtraction in mxfp4 from wrapping.
    std::pair<std::uint64_t, std::uint64_t> range(const std::string& name) const {
        const auto offsets = entry(name).at("data_offsets").get<std::vector<std::uint64_t>>();
        if (offsets.size() != 2 || offsets[0] > offsets[1] || base_ + offsets[1] > bytes_.size()) {
            fail(path_ + ": tensor '" + name + "' lies outside the file");
        }
        return {base_ + offsets[0], base_ + offsets[1]};
    }
    // Does no bounds check of its own: callers pass offsets that the constructor or range has
    // already tested. The pointer is into bytes_ and lasts as long as this object.
    const std::uint8_t* data(std::uint64_t offset) const {
        return reinterpret_cast<const std::uint8_t*>(bytes_.data()) + offset;
    }

    std::string path_;
    std::string bytes_;
    json header_;
    // Start of the data section: 8 plus the header length.
    std::uint64_t base_ = 0;
};

// One routed-expert container, read an expert at a time from its header fields.
struct Container {
    std::string path;
    // Output rows of a single expert; a tile stacks several experts' rows.
    std::int64_t rowsPerExpert = 0;
    std::int64_t inFeatures = 0;
    // Bytes from the start of one tile to the start of the next.
    std::uint64_t tileStride = 0;
    std::uint64_t firstTileOffset = 0;
    // Counted from the tile's start; the packed codes occupy the part before the scales.
    std::uint64_t scaleOffsetInTile = 0;
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> placement;  // expert -> (tile, local index)

    // Within a tile the codes of all its experts come first and their scales follow from
    // scaleOffsetInTile, so one expert takes two reads. With 4 rows of 64 inputs an expert has 128
    // code bytes and 8 scale bytes; local index 2 then starts 256 bytes into the codes and 16
    // bytes into the scales.
    Matrix expert(std::int64_t e) const {
        const auto found = placement.find(e);
        if (found == placement.end()) fail(path + " holds no expert " + std::to_string(e));
        const auto [tile, local] = found->second;
        const auto packedBytes = static_cast<std::uint64_t>(rowsPerExpert * inFeatures / 2);
        const auto scaleBytes = static_cast<std::uint64_t>(rowsPerExpert * inFeatures / 32);
        const std::uint64_t tileStart = firstTileOffset + static_cast<std::uint64_t>(tile) * tileStride;
        // The file is opened on each call, so the object holds no stream position and the method
        // can be const.
        std::ifstream in(path, std::ios::binary);
        std::vector<std::uint8_t> packed(packedBytes);
        std::vector<std::uint8_t> scales(scaleBytes);
        in.seekg(static_cast<std::streamoff>(tileStart + static_cast<std::uint64_t>(local) * packedBytes));
        in.read(reinterpret_cast<char*>(packed.data()), static_cast<std::streamsize>(packedBytes));
        in.seekg(static_cast<std::streamoff>(tileStart + scaleOffsetInTile +
                                             static_cast<std::uint64_t>(local) * scaleBytes));
        in.read(reinterpret_cast<char*>(scales.data()), static_cast<std::streamsize>(scaleBytes));
        // One check covers everything above, because a failed open or a short read leaves the
        // stream in a failed state that the later seek does not clear.
        if (!in) fail(path + " ends inside expert " + std::to_string(e));
        return Tensors::decodeBytes(packed.data(), packedBytes, scales.data(), scaleBytes, rowsPerExpert, inFeatures);
    }
};

// Takes the geometry from the manifest record and the tile layout from the container's own header,
// and refuses the pair when they disagree.
Container openContainer(const std::string& folder, const json& record) {
    Container c;
    c.path = folder + "/" + record.at("file").get<std::string>();
    c.rowsPerExpert = record.at("out_features_per_expert");
    c.inFeatures = record.at("in_features");
    const std::int64_t perTile = record.at("experts_per_tile");
    std::ifstream in(c.path, std::ios::binary);
    std::vector<std::uint8_t> h(160);
    in.read(reinterpret_cast<char*>(h.data()), static_cast<std::streamsize>(h.size()));
    // A file shorter than the 160 bytes requested fails here too, before any field is interpreted.
    if (!in || std::memcmp(h.data(), "CRVNTIL1", 8) != 0) fail(c.path + " is not a CRVNTIL1 container");
    const std::uint64_t version = littleEndian(&h[8], 4);
    const std::uint64_t rows = littleEndian(&h[20], 4);
    const std::uint64_t cols = littleEndian(&h[24], 4);
    const std::uint64_t group = littleEndian(&h[28], 4);
    c.scaleOffsetInTile = littleEndian(&h[48], 8);
    c.tileStride = littleEndian(&h[56], 8);
    c.firstTileOffset = littleEndian(&h[64], 8);
    // These two fields are read only from version 2 on; an earlier version is taken as mode 0 with
    // 4 bits.
    const std::uint64_t mode = version >= 2 ? littleEndian(&h[80], 4) : 0;
    const std::uint64_t bits = version >= 2 ? littleEndian(&h[84], 4) : 4;
    // The header counts the rows of a whole tile, so 8 experts per tile with 4 rows each must show
    // 32.
    if (mode != 0 || bits != 4 || group != 32 || static_cast<std::int64_t>(cols) != c.inFeatures ||
        static_cast<std::int64_t>(rows) != perTile * c.rowsPerExpert) {
        fail(c.path + " is not a 4-bit MXFP4 container of the manifest's geometry");
    }
    // An expert's place in the list is its local index: tile 3 with experts [10, 42] puts expert
    // 42 at (3, 1). If an expert is listed twice, emplace keeps the first place.
    for (const json& tile : record.at("tiles")) {
        const std::int64_t t = tile.at("tile");
        const auto experts = tile.at("experts").get<std::vector<std::int64_t>>();
        for (std::size_t local = 0; local < experts.size(); ++local) {
            c.placement.emplace(experts[local], std::pair{t, static_cast<std::int64_t>(local)});
        }
    }
    return c;
}

// A key that is absent, null or not a number gives no value, so a null in the configuration means
// the same as leaving the key out.
std::optional<double> optionalNumber(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number()) return std::nullopt;
    return found->get<double>();
}

}  // namespace

// Required keys are read with at, which throws when one is missing, so a checkpoint is returned
// only after everything needed has been read.
ReferenceCheckpoint loadReferenceCheckpoint(const std::string& folder) {
    const json config = parseBoundedJSON<json>(readAll(folder + "/config.json", configurationFileCap));
    const json& text = config.at("text_config");
    const json& linear = text.at("linear_attn_config");
    ReferenceCheckpoint checkpoint;
    ModelSettings& s = checkpoint.settings;
    // The real-valued settings are narrowed to float32 on the way in: 1e-6, for example, becomes
    // the nearest float32 value, not the nearest double.
    s.eps = static_cast<float>(text.at("rms_norm_eps").get<double>());
    s.attnResBlockSize = text.at("attn_res_block_size");
    s.kdaHeads = linear.at("num_heads");
    s.kdaHeadDim = linear.at("head_dim");
    s.kdaKernel = linear.at("short_conv_kernel_size");
    if (const auto bound = optionalNumber(linear, "gate_lower_bound")) s.kdaGateLowerBound = static_cast<float>(*bound);
    s.nopeDim = text.at("qk_nope_head_dim");
    s.ropeDim = text.at("qk_rope_head_dim");
    s.valueDim = text.at("v_head_dim");
    s.latentRank = text.at("kv_lora_rank");
    s.mlaUseOutputGate = text.at("mla_use_output_gate");
    s.expertsPerToken = text.at("num_experts_per_token");
    s.renormalize = text.at("moe_renormalize");
    s.routedScalingFactor = static_cast<float>(text.at("routed_scaling_factor").get<double>());
    s.latentMoEUseNorm = text.at("latent_moe_use_norm");
    s.situBeta = static_cast<float>(text.at("activation_situ_beta").get<double>());
    if (const auto beta = optionalNumber(text, "activation_situ_linear_beta")) {
        s.situLinearBeta = static_cast<float>(*beta);
    }
    checkpoint.vocabSize = text.at("vocab_size");
    const std::int64_t layers = text.at("num_hidden_layers");
    const std::int64_t firstDense = text.at("first_k_dense_replace");
    const auto kdaLayers = linear.at("kda_layers").get<std::vector<std::int64_t>>();

    // Shared ownership lets the loadExpert closures keep their containers after this local map is
    // gone.
    std::map<std::string, std::shared_ptr<const Container>> containers;
    const std::string expertFolder = folder + "/experts";
    const json manifest = parseBoundedJSON<json>(readAll(expertFolder + "/manifest.json", referenceManifestFileCap));
    for (const json& record : manifest.at("containers")) {
        // The key has the form "3.w1", and the lookup in the layer loop must build it the same
        // way. A later record with the same key replaces the earlier one.
        const std::string key =
            std::to_string(record.at("layer").get<std::int64_t>()) + "." + record.at("projection").get<std::string>();
        containers[key] = std::make_shared<const Container>(openContainer(expertFolder, record));
    }

    // Holds the whole weight file only during loading; the matrices and vectors below are copies,
    // so nothing in the result points into it.
    const Tensors t(folder + "/model.safetensors");
    ModelWeights& w = checkpoint.weights;
    const auto vector = [&](const std::string& name) { return t.floats(name); };
    // Folds a norm weight and a one-row projection into one vector, as the sum of p[j]·(n[j]·x[j])
    // equals the sum of (n[j]·p[j])·x[j]. Each product is rounded to float32.
    const auto score = [&](const std::string& norm, const std::string& projection) {
        std::vector<double> values = t.floats(norm);
        const std::vector<double> p = t.floats(projection);
        if (p.size() != values.size()) fail(norm + " and " + projection + " differ in width");
        for (std::size_t j = 0; j < values.size(); ++j) values[j] = static_cast<float>(values[j] * p[j]);
        return values;
    };
    for (std::int64_t i = 0; i < layers; ++i) {
        const std::string l = "language_model.model.layers." + std::to_string(i);
        const std::string a = l + ".self_attn";
        const std::string m = l + ".block_sparse_moe";
        LayerWeights layer;
        // The list counts layers from 1 while i counts from 0, so layer 0 is looked up as 1.
        if (std::find(kdaLayers.begin(), kdaLayers.end(), i + 1) != kdaLayers.end()) {
            std::vector<double> aLog = vector(a + ".A_log");
            // kdaStep reads one entry per head, so a longer tensor is cut to that many.
            aLog.resize(index(s.kdaHeads));
            // The values fill KDAWeights in the order its members are declared. Most are plain
            // matrices, so two exchanged lines would still compile and give wrong weights.
            layer.kda = KDAWeights{t.matrix(a + ".q_proj.weight"),
                                   t.matrix(a + ".k_proj.weight"),
                                   t.matrix(a + ".v_proj.weight"),
                                   t.matrix(a + ".q_conv1d.weight"),
                                   t.matrix(a + ".k_conv1d.weight"),
                                   t.matrix(a + ".v_conv1d.weight"),
                                   t.matrix(a + ".f_a_proj.weight"),
                                   t.matrix(a + ".f_b_proj.weight"),
                                   t.matrix(a + ".b_proj.weight"),
                                   t.matrix(a + ".g_proj.weight"),
                                   aLog,
                                   vector(a + ".dt_bias"),
                                   vector(a + ".o_norm.weight"),
                                   t.matrix(a + ".o_proj.weight")};
        } else {
            layer.mla = MLAWeights{t.matrix(a + ".q_a_proj.weight"),     vector(a + ".q_a_layernorm.weight"),
                                   t.matrix(a + ".q_b_proj.weight"),     t.matrix(a + ".kv_a_proj_with_mqa.weight"),
                                   vector(a + ".kv_a_layernorm.weight"), t.matrix(a + ".kv_b_proj.weight"),
                                   t.matrix(a + ".g_proj.weight"),       t.matrix(a + ".o_proj.weight")};
        }
        // With a first_k_dense_replace of 2, layers 0 and 1 get a dense block and later layers get
        // experts. This choice is independent of the attention kind chosen above.
        if (i < firstDense) {
            layer.dense = DenseMLPWeights{t.matrix(l + ".mlp.gate_proj.weight"), t.matrix(l + ".mlp.up_proj.weight"),
                                          t.matrix(l + ".mlp.down_proj.weight")};
        } else {
            LatentMoEWeights moe;
            moe.gateWeight = t.matrix(m + ".gate.weight");
            moe.bias = vector(m + ".gate.e_score_correction_bias");
            // These projections and the shared experts are decoded at once, unlike the routed
            // experts, which are read on demand.
            moe.routedDownProj = t.mxfp4(m + ".routed_expert_down_proj");
            moe.routedUpProj = t.mxfp4(m + ".routed_expert_up_proj");
            moe.routedNorm = vector(m + ".routed_expert_norm.weight");
            moe.shared =
                DenseMLPWeights{t.mxfp4(m + ".shared_experts.gate_proj"), t.mxfp4(m + ".shared_experts.up_proj"),
                                t.mxfp4(m + ".shared_experts.down_proj")};
            // The three containers are looked up during loading, so a missing one is reported here
            // and not at the first request for an expert.
            std::array<std::shared_ptr<const Container>, 3> projections;
            for (int p = 0; p < 3; ++p) {
                const std::string key = std::to_string(i) + ".w" + std::to_string(p + 1);
                const auto found = containers.find(key);
                if (found == containers.end()) fail(expertFolder + "/manifest.json has no container " + key);
                projections[static_cast<std::size_t>(p)] = found->second;
            }
            // The closure copies the shared pointers and reads from disk on each call. Projections
            // are numbered 1 to 3; at throws for any other number, including 0, which wraps to a
            // huge index.
            moe.loadExpert = [projections](std::int64_t expert, int projection) {
                return projections.at(static_cast<std::size_t>(projection - 1))->expert(expert);
            };
            layer.moe = std::move(moe);
        }
        layer.selfAttentionResScore =
            score(l + ".self_attention_res_norm.weight", l + ".self_attention_res_proj.weight");
        layer.mlpResScore = score(l + ".mlp_res_norm.weight", l + ".mlp_res_proj.weight");
        layer.inputLayerNorm = vector(l + ".input_layernorm.weight");
        layer.postAttentionLayerNorm = vector(l + ".post_attention_layernorm.weight");
        w.layers.push_back(std::move(layer));
    }
    w.outputAttnResScore =
        score("language_model.model.output_attn_res_norm.weight", "language_model.model.output_attn_res_proj.weight");
    w.finalNorm = vector("language_model.model.norm.weight");
    w.embedding = t.matrix("language_model.model.embed_tokens.weight");
    w.lmHead = t.matrix("language_model.lm_head.weight");
    return checkpoint;
}

// Alters the checkpoint in place; a fault other than the two handled here leaves it unchanged.
void plantFault(ReferenceCheckpoint& checkpoint, ReferenceFault fault) {
    if (fault == ReferenceFault::droppedNorm) {
        // Ones remove the learned per-column scale while the vector keeps its length, so shapes
        // still agree.
        std::fill(checkpoint.weights.finalNorm.begin(), checkpoint.weights.finalNorm.end(), 1.0);
        return;
    }
    if (fault != ReferenceFault::swappedExperts) return;
    for (LayerWeights& layer : checkpoint.weights.layers) {
        if (!layer.moe) continue;
        LatentMoEWeights& moe = *layer.moe;
        // Experts are either held as matrices or come from the loader, and a non-empty w1 decides
        // which. Held experts are exchanged directly, in all three projections together.
        if (!moe.w1.empty()) {
            for (std::vector<Matrix>* held : {&moe.w1, &moe.w2, &moe.w3})
                if (held->size() >= 2) std::swap((*held)[0], (*held)[1]);
        } else if (moe.loadExpert) {
            // The old loader is moved into the new closure before the assignment happens, so the
            // wrapper calls the previous loader and not itself. Expert 0 is served by 1 and 1 by
            // 0, while 2 and above pass through.
            moe.loadExpert = [load = std::move(moe.loadExpert)](std::int64_t expert, int projection) {
                return load(expert < 2 ? 1 - expert : expert, projection);
            };
        }
    }
}

namespace {

// BF16 values of a file read whole: `count` of them from byte `offset`.
std::vector<double> bfloat16Values(const std::string& bytes, const std::string& path, std::uint64_t offset,
                                   std::uint64_t count) {
    // The offset is tested first so that the subtraction cannot wrap, and halving the remaining
    // size avoids an overflow from doubling count.
    if (offset > bytes.size() || count > (bytes.size() - offset) / 2) fail(path + " is too short");
    std::vector<double> values(count);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint32_t bits = static_cast<std::uint32_t>(littleEndian(data + 2 * i, 2)) << 16;
        float value = 0;
        std::memcpy(&value, &bits, 4);
        values[index(static_cast<std::int64_t>(i))] = value;
    }
    return values;
}

// Returns a reference into the checkpoint, so callers change the layer in place. The range test
// must come before the subscript, and a layer without experts is refused too.
LatentMoEWeights& moeOf(ReferenceCheckpoint& checkpoint, std::int64_t layer) {
    if (layer < 0 || layer >= static_cast<std::int64_t>(checkpoint.weights.layers.size()) ||
        !checkpoint.weights.layers[index(layer)].moe) {
        fail("layer " + std::to_string(layer) + " has no routed experts");
    }
    return *checkpoint.weights.layers[index(layer)].moe;
}

// Replaces the expert loader (or the held matrices) of `moe` by `change` applied to what it gives.
void changeExperts(
    LatentMoEWeights& moe,
    const std::function<Matrix(std::int64_t, int, const std::function<Matrix(std::int64_t, int)>&)>& change) {
    std::function<Matrix(std::int64_t, int)> load;
    // Held matrices are first turned into a loader, so that change sees a single form of source.
    if (!moe.w1.empty()) {
        // The matrices are copied into the closure before the originals are cleared. They must be
        // cleared afterwards, because a non-empty w1 marks the held form, as tested here and in
        // plantFault.
        load = [w1 = moe.w1, w2 = moe.w2, w3 = moe.w3](std::int64_t expert, int projection) {
            const std::vector<Matrix>& held = projection == 1 ? w1 : projection == 2 ? w2 : w3;
            if (expert < 0 || expert >= static_cast<std::int64_t>(held.size()))
                fail("no expert " + std::to_string(expert));
            return held[index(expert)];
        };
        moe.w1.clear();
        moe.w2.clear();
        moe.w3.clear();
    } else {
        load = std::move(moe.loadExpert);
    }
    // Each call adds a layer around the previous loader, so a later change receives what the
    // earlier ones produced.
    moe.loadExpert = [load = std::move(load), change](std::int64_t expert, int projection) {
        return change(expert, projection, load);
    };
}

}  // namespace

// Replaces the embedding, output head, final norm and output residual score with values from raw
// files; the layers stay as loaded.
void useArtifactGlobals(ReferenceCheckpoint& checkpoint, const std::string& globalsDirectory) {
    ModelWeights& w = checkpoint.weights;
    // The width comes from the norm already loaded and is fixed before that norm is replaced
    // below.
    const auto hidden = static_cast<std::uint64_t>(w.finalNorm.size());
    const auto vocabulary = static_cast<std::uint64_t>(checkpoint.vocabSize);
    const auto table = [&](const std::string& name) {
        const std::string path = globalsDirectory + "/" + name;
        const std::string bytes = readAll(path, referenceWeightFileCap);
        // The files carry no header, so the exact byte size is the only check on their shape: 10
        // tokens of width 4 need 80 bytes.
        if (bytes.size() != vocabulary * hidden * 2)
            fail(path + " is not " + std::to_string(vocabulary) + " x " + std::to_string(hidden) + " BF16 values");
        Matrix m;
        m.rows = static_cast<std::int64_t>(vocabulary);
        m.cols = static_cast<std::int64_t>(hidden);
        m.values = bfloat16Values(bytes, path, 0, vocabulary * hidden);
        return m;
    };
    w.embedding = table("embed_tokens.bin");
    w.lmHead = table("lm_head.bin");
    // The three vectors each start on a unit boundary, at bytes 0, 16384 and 32768, and the
    // remainder of a unit is not read. A unit has room for 8192 BF16 values.
    constexpr std::uint64_t unitBytes = 16384;
    const std::string path = globalsDirectory + "/final.bin";
    const std::string bytes = readAll(path, referenceWeightFileCap);
    if (bytes.size() != 3 * unitBytes) fail(path + " is not three 16384-byte units");
    w.finalNorm = bfloat16Values(bytes, path, 0, hidden);
    const std::vector<double> norm = bfloat16Values(bytes, path, unitBytes, hidden);
    const std::vector<double> projection = bfloat16Values(bytes, path, 2 * unitBytes, hidden);
    w.outputAttnResScore.assign(hidden, 0.0);
    for (std::size_t j = 0; j < norm.size(); ++j) {
        // The same float32 product as the score helper in loadReferenceCheckpoint, so both sources
        // give this vector the same form.
        w.outputAttnResScore[j] = static_cast<float>(norm[j] * projection[j]);
    }
}

void scaleExpertProjection(ReferenceCheckpoint& checkpoint, std::int64_t layer, std::int64_t expert, int projection,
                           double factor) {
    // The factor is applied to the loaded copy at each request, so nothing on disk changes.
    // Repeated calls multiply: factors 2 and then 3 give 6.
    changeExperts(moeOf(checkpoint, layer), [expert, projection, factor](std::int64_t e, int p, const auto& load) {
        Matrix m = load(e, p);
        if (e == expert && p == projection) {
            for (double& value : m.values) value *= factor;
        }
        return m;
    });
}

// Accepts a dense layer as well as one with experts, and so checks only the range instead of using
// moeOf.
void setLayerNormEpsilon(ReferenceCheckpoint& checkpoint, std::int64_t layer, double epsilon) {
    if (layer < 0 || layer >= static_cast<std::int64_t>(checkpoint.weights.layers.size())) {
        fail("there is no layer " + std::to_string(layer));
    }
    checkpoint.weights.layers[index(layer)].normEpsilon = epsilon;
}

// Exchanges the two experts in all three projections. Order matters with other changes: if expert
// 3 was scaled before 3 and 7 are swapped, the scaled matrices are then served as expert 7. Equal
// indices change nothing.
void swapExperts(ReferenceCheckpoint& checkpoint, std::int64_t layer, std::int64_t first, std::int64_t second) {
    changeExperts(moeOf(checkpoint, layer), [first, second](std::int64_t e, int p, const auto& load) {
        return load(e == first ? second : e == second ? first : e, p);
    });
}

// Runs steps + 1 forward passes, the first over the whole prompt and the rest over one token each,
// so steps = 0 still yields one token. The state object carries the context between passes.
ReferenceRun runReferenceGreedy(const ReferenceCheckpoint& checkpoint, const std::vector<std::int64_t>& prompt,
                                std::int64_t steps, bool recordIntermediates) {
    ReferenceRun run;
    run.prompt = prompt;
    ModelState state;
    // Both minima start at infinity so that the first real value replaces it. std::fmin ignores a
    // NaN when the other operand is a number.
    double margin = std::numeric_limits<double>::infinity();
    double gap = std::numeric_limits<double>::infinity();
    std::vector<std::int64_t> ids = prompt;
    for (std::int64_t step = 0; step <= steps; ++step) {
        ForwardResult result = forward(ids, checkpoint.weights, checkpoint.settings, state, recordIntermediates);
        // A pass that routed nothing has no margin to contribute. The test must come before
        // routedIds is moved out below.
        if (!result.routedIds.empty()) margin = std::fmin(margin, result.minimumRoutingMargin);
        gap = std::fmin(gap, result.topGap);
        for (const double logit : result.logits) {
            // std::fmax skips NaN, so a NaN logit does not show up in this maximum;
            // referenceRunJSON rejects it when it goes through the logits.
            run.largestLogitMagnitude = std::fmax(run.largestLogitMagnitude, std::fabs(logit));
        }
        run.greedyIds.push_back(result.greedyTokenId);
        run.logits.push_back(std::move(result.logits));
        run.routedIds.push_back(std::move(result.routedIds));
        if (recordIntermediates) run.intermediates.push_back(std::move(result.intermediates));
        // Only the newest token is fed back, since the earlier ones are already represented in the
        // state.
        ids = {run.greedyIds.back()};
    }
    // If no pass routed anything the margin is still infinite and is reported as 0, which lets
    // referenceRunJSON accept the run.
    run.minimumRoutingMargin = std::isfinite(margin) ? margin : 0.0;
    run.minimumTopGap = gap;
    return run;
}

json referenceRunJSON(const ReferenceRun& run) {
    // JSON has no form for NaN or infinity, and the library would write null for them, so such a
    // run is refused with the name of the value at fault.
    const auto finite = [](double value, const char* what) {
        if (!std::isfinite(value)) fail(std::string("the run's ") + what + " is not finite");
        return value;
    };
    json logits = json::array();
    for (const std::vector<double>& row : run.logits) {
        json values = json::array();
        for (const double value : row) values.push_back(finite(value, "logits"));
        logits.push_back(std::move(values));
    }
    return {{"prompt", run.prompt},
            {"greedy_ids", run.greedyIds},
            {"logits", logits},
            {"routed_ids", run.routedIds},
            {"minimum_routing_margin", finite(run.minimumRoutingMargin, "routing margin")},
            {"minimum_top_gap", finite(run.minimumTopGap, "top gap")},
            {"largest_logit_magnitude", finite(run.largestLogitMagnitude, "largest logit")}};
}

}  // namespace corvane::k3reference
