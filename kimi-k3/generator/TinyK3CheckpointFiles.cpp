/*
 * Writes the files of a tiny K3 checkpoint: the config document, safetensors files, and the tile
 * containers of the routed experts with their manifest. Each container is filled tile by tile from
 * planned expert weights, hashed as it goes, and completed by a header holding the digests. Binary
 * files go through an atomic replacement that is committed only after every write has succeeded.
 * The manifest is written after all containers, from the entries they return.
 */
#include "kimi-k3/generator/TinyK3CheckpointFiles.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/files/AtomicWrite.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/PositionalIO.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"
#include "storage/hashing/SHA256.hpp"

namespace corvane::k3generator {

namespace {

using nlohmann::json;

std::vector<std::int64_t> sorted(const std::set<std::int64_t>& values) { return {values.begin(), values.end()}; }

// Writes the whole range or throws. A transfer that stops short without an error number is
// reported as a full disk, so callers never continue after a partial write.
void writeAt(int descriptor, const void* data, std::size_t length, std::uint64_t offset, const std::string& path) {
    const PositionalTransfer transfer = pwriteFull(descriptor, data, length, offset);
    if (transfer.errorNumber != 0) throw FileError::fromErrno("pwrite", path, transfer.errorNumber);
    if (transfer.bytes != length) throw FileError::fromErrno("pwrite", path, ENOSPC);
}

// One container: the tiles written first, then the header that records their digests.
json writeContainer(const std::string& folder, const TinyK3GeneratorOptions& options, std::int64_t layer,
                    ExpertProjection projection) {
    const TinyK3Config& c = options.config;
    const std::int64_t perTile = tinyK3ExpertsPerTile(c);
    // Rounds up, so a last tile that is only partly needed still counts: 6 experts at 4 per tile
    // give 2 tiles.
    const std::int64_t tileCount = ceilingDivide(c.numExperts, perTile);
    // The w2 projection maps the opposite way from the others, so its rows and columns swap the
    // two expert sizes.
    const bool down = projection == ExpertProjection::w2;
    const std::int64_t rowsPerExpert = down ? c.routedExpertHiddenSize : c.moeIntermediateSize;
    const std::int64_t inFeatures = down ? c.moeIntermediateSize : c.routedExpertHiddenSize;
    const TileGeometry geometry(perTile * rowsPerExpert, inFeatures, QuantizedTileContainer::mxfp4GroupSize, 4,
                                TileQuantMode::mxfp4);
    // The tile offsets are needed before any digest exists, so the layout is first computed with
    // zeroed digests, one per tile and 32 bytes each, as in the final call.
    const std::vector<QuantizedTileContainer::TileDigest> placeholder(static_cast<std::size_t>(tileCount),
                                                                      QuantizedTileContainer::TileDigest(32, 0));
    QuantizedTileContainer::Layout layout = QuantizedTileContainer::validateGeometry(
        geometry, tileCount, 0, TileContentKind::checkpointDerived, placeholder);

    const std::string file = tinyK3ExpertContainerFile(layer, projection);
    const std::string path = folder + "/" + file;
    AtomicReplacement replacement(path);
    // Values take 4 bits, two to a byte, and each group of 32 shares one scale byte. An expert of
    // 1,024 x 1,024 has 524,288 packed bytes and 32,768 scale bytes.
    const auto packedPerExpert = static_cast<std::size_t>(rowsPerExpert * inFeatures / 2);
    const auto scalesPerExpert = static_cast<std::size_t>(rowsPerExpert * inFeatures / 32);
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(layout.tileStride));
    json tiles = json::array();
    std::vector<QuantizedTileContainer::TileDigest> digests;
    for (std::int64_t t = 0; t < tileCount; ++t) {
        // The buffer is reused, so it is cleared to keep bytes of the previous tile out of the
        // gaps between regions, which are hashed and written too.
        std::fill(tile.begin(), tile.end(), std::uint8_t{0});
        std::vector<std::int64_t> experts;
        for (std::int64_t slot = 0; slot < perTile; ++slot) {
            // Slots past the last expert wrap round to the first ones. With 6 experts at 4 per
            // tile, the second tile holds 4, 5, 0 and 1, and the manifest lists the repeats as
            // they stand.
            const std::int64_t expert = (t * perTile + slot) % c.numExperts;
            experts.push_back(expert);
            const PlannedExpert planned = plannedRoutedExpert(options, layer, projection, expert);
            // Packed values of all slots lie back to back from the start of the tile, and their
            // scales lie back to back in the same slot order from the scale offset.
            std::memcpy(tile.data() + static_cast<std::size_t>(slot) * packedPerExpert, planned.packed.data(),
                        packedPerExpert);
            std::memcpy(tile.data() + static_cast<std::size_t>(layout.scaleOffsetInTile) +
                            static_cast<std::size_t>(slot) * scalesPerExpert,
                        planned.scales.data(), scalesPerExpert);
        }
        // The digest covers the full stride, padding included, exactly as the tile is written
        // below.
        const SHA256::Digest digest = SHA256::digest(std::span<const std::uint8_t>(tile));
        digests.emplace_back(digest.begin(), digest.end());
        writeAt(replacement.descriptor(), tile.data(), tile.size(), layout.tileOffset(t), path);
        tiles.push_back({{"tile", t}, {"experts", experts}});
    }
    // Only the digest contents differ from the first call; geometry and tile count must stay the
    // same, because the tiles already sit at the offsets of the first layout.
    layout =
        QuantizedTileContainer::validateGeometry(geometry, tileCount, 0, TileContentKind::checkpointDerived, digests);
    const std::vector<std::uint8_t> header = QuantizedTileContainer::headerBytes(layout);
    writeAt(replacement.descriptor(), header.data(), header.size(), 0, path);
    replacement.commit();
    return {{"layer", layer},
            {"projection", std::string(text(projection))},
            {"file", file},
            {"experts_per_tile", perTile},
            {"out_features_per_expert", rowsPerExpert},
            {"in_features", inFeatures},
            {"tiles", tiles}};
}

}  // namespace

json tinyK3ConfigDocument(const TinyK3Config& c) {
    // An unset gate bound is written as an explicit null, while the optional text settings further
    // down are left out altogether when unset.
    json linear = {{"kda_layers", sorted(c.kdaLayers)},
                   {"full_attn_layers", sorted(c.fullAttentionLayers)},
                   {"num_heads", c.kdaNumHeads},
                   {"head_dim", c.kdaHeadDim},
                   {"short_conv_kernel_size", c.kdaShortConvKernelSize},
                   {"use_full_rank_gate", c.kdaUseFullRankGate},
                   {"gate_lower_bound", c.kdaGateLowerBound ? json(*c.kdaGateLowerBound) : json(nullptr)}};
    json text = {{"hidden_size", c.hiddenSize},
                 {"num_hidden_layers", c.numHiddenLayers},
                 {"vocab_size", c.vocabSize},
                 {"rms_norm_eps", c.rmsNormEps},
                 {"intermediate_size", c.intermediateSize},
                 {"first_k_dense_replace", c.firstKDenseReplace},
                 {"hidden_act", "situ"},
                 {"activation_situ_beta", c.situBeta},
                 {"attn_res_block_size", c.attnResBlockSize},
                 {"linear_attn_config", linear},
                 {"q_lora_rank", c.qLoraRank},
                 {"kv_lora_rank", c.kvLoraRank},
                 {"num_attention_heads", c.numAttentionHeads},
                 {"qk_nope_head_dim", c.qkNopeHeadDim},
                 {"qk_rope_head_dim", c.qkRopeHeadDim},
                 {"v_head_dim", c.vHeadDim},
                 {"mla_use_nope", c.mlaUseNope},
                 {"mla_use_output_gate", c.mlaUseOutputGate},
                 {"num_experts", c.numExperts},
                 {"num_experts_per_token", c.numExpertsPerToken},
                 {"num_shared_experts", c.numSharedExperts},
                 {"routed_expert_hidden_size", c.routedExpertHiddenSize},
                 {"moe_intermediate_size", c.moeIntermediateSize},
                 {"moe_renormalize", c.moeRenormalize},
                 {"routed_scaling_factor", c.routedScalingFactor},
                 {"latent_moe_use_norm", c.latentMoEUseNorm},
                 {"moe_router_activation_func", "sigmoid"},
                 {"num_expert_group", 1},
                 {"topk_group", 1}};
    if (c.situLinearBeta) text["activation_situ_linear_beta"] = *c.situLinearBeta;
    if (c.maximumPositionCount) text["max_position_embeddings"] = *c.maximumPositionCount;
    return {{"model_type", "kimi_k3"}, {"text_config", text}};
}

// Lays out an 8-byte header length, the JSON header and then the tensor bytes in the order given.
// Tensor names must differ, since the header is keyed by name.
void writeSafetensors(const std::string& path, const std::vector<PlannedTensor>& tensors) {
    json header = json::object();
    std::uint64_t offset = 0;
    for (const PlannedTensor& tensor : tensors) {
        const std::uint64_t end = offset + tensor.bytes.size();
        // Offsets count from the start of the data, not of the file: tensors of 16 and 8 bytes get
        // [0, 16] and [16, 24].
        header[tensor.name] = {{"dtype", tensor.dtype}, {"shape", tensor.shape}, {"data_offsets", {offset, end}}};
        offset = end;
    }
    header["__metadata__"] = {{"format", "pt"}};
    std::string text = header.dump();
    // Pads with spaces, which JSON ignores, so that the data starts at a multiple of 8. A 61-byte
    // header gains 3 spaces; the outer modulo makes a 64-byte one gain none.
    text.append((8 - text.size() % 8) % 8, ' ');
    AtomicReplacement replacement(path);
    std::uint8_t length[8];
    // The length is stored lowest byte first whatever the host's byte order, and it includes the
    // padding: 300 becomes 44, 1 and six zeros.
    for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(text.size() >> (8 * i));
    writeAt(replacement.descriptor(), length, 8, 0, path);
    writeAt(replacement.descriptor(), text.data(), text.size(), 8, path);
    std::uint64_t position = 8 + text.size();
    // Must visit the tensors in the same order as the header loop, or the recorded offsets would
    // point at the wrong bytes.
    for (const PlannedTensor& tensor : tensors) {
        writeAt(replacement.descriptor(), tensor.bytes.data(), tensor.bytes.size(), position, path);
        position += tensor.bytes.size();
    }
    replacement.commit();
}

std::string tinyK3ExpertContainerFile(std::int64_t layer, ExpertProjection projection) {
    return "layer" + std::to_string(layer) + "-" + std::string(text(projection)) + ".tile";
}

// Checks the options before touching the disk, then writes one container per projection of each
// routed layer and returns the manifest it saved.
json writeTinyK3ExpertUnit(const std::string& folder, const TinyK3GeneratorOptions& options) {
    checkTinyK3GeneratorOptions(options);
    std::filesystem::create_directories(folder);
    json containers = json::array();
    for (std::int64_t layer = 0; layer < options.config.numHiddenLayers; ++layer) {
        // Dense layers have no routed experts, so they get no container and no manifest entry.
        if (options.config.isDenseLayer(layer)) continue;
        for (const ExpertProjection projection : allExpertProjections) {
            containers.push_back(writeContainer(folder, options, layer, projection));
        }
    }
    json manifest = {{"containers", containers}};
    // Written last, so a container that throws leaves no new manifest naming files that were not
    // finished.
    writeFileAtomically(folder + "/manifest.json", std::string_view(manifest.dump(2)));
    return manifest;
}

}  // namespace corvane::k3generator
