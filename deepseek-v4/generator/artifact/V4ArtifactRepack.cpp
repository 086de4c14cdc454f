/*
 * Repacks a checkpoint folder into an artifact folder without changing a weight byte, one unit per
 * layer and then a global one. For each unit a UnitWriter owns the folder and the growing
 * manifest, while addBlockFP8, addExperts and addPlain read tensors from the open checkpoint, wrap
 * them as containers or blobs and hand them to it. Both container kinds go through containerBytes,
 * which lays codes and scales into tiles and hashes them. The revision string is computed once
 * from the weights and repeated in the unit manifests and in the index. The index is built from
 * what each finish() returned, so units must be finished before it is written.
 */
#include "deepseek-v4/generator/artifact/V4ArtifactRepack.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "deepseek-v4/generator/V4GeneratorError.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "model-config/safetensors/SafetensorsFile.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/WholeFile.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"
#include "storage/hashing/SHA256.hpp"

namespace corvane::v4generator {

namespace {

namespace fs = std::filesystem;
namespace QTC = QuantizedTileContainer;
using nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// Side of a square FP8 block in elements: one scale covers 128 rows by 128 columns.
constexpr std::int64_t repackFp8Block = 128;
// Inputs that share one scale in a row of an MXFP4 matrix.
constexpr std::int64_t repackMxfp4Group = 32;

std::string hexDigest(std::span<const std::uint8_t> bytes) { return hexString(SHA256::digest(bytes)); }

// Hashes the file in 1 MiB pieces, so the weights are never in memory whole.
std::string fileDigest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw V4GeneratorError("cannot read " + path);
    }
    SHA256::Hasher hasher;
    std::vector<char> chunk(1 << 20);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // The last read usually fills only part of the chunk, so gcount decides how much is
        // hashed. When the file ends exactly on a chunk boundary, one more read returns 0 bytes
        // and adds nothing to the digest.
        hasher.update(chunk.data(), static_cast<std::size_t>(in.gcount()));
    }
    const SHA256::Digest digest = hasher.finalize();
    return hexString(std::span<const std::uint8_t>(digest));
}

// Advances the caller's state on every call, so repeated calls with the same variable walk through
// the stream. The unsigned arithmetic wraps modulo 2^64, which the mixing depends on.
std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The checkpoint's small runtime files copied beside the units, each with its size and digest.
constexpr FileReadCap runtimeFileCap{"checkpoint runtime file", std::uint64_t{32} << 20};

// The size and digest in the returned entry come from the same buffer that is written, so the
// entry describes the copy even if the source file changes afterwards. A file above the 32 MiB cap
// is not meant to pass through here.
ordered_json copyRuntimeFile(const std::string& checkpointFolder, const fs::path& root, const std::string& name,
                             const std::string& revision) {
    const std::string bytes = readWholeFile(checkpointFolder + "/" + name, runtimeFileCap);
    writeFileAtomically((root / name).string(), std::string_view(bytes));
    return ordered_json{{"file", name},
                        {"bytes", bytes.size()},
                        {"sha256", hexDigest({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})},
                        {"source_repo", v4ArtifactSourceRepository},
                        {"source_revision", revision}};
}

void writeBytes(const fs::path& path, const Bytes& bytes) {
    writeFileAtomically(path.string(),
                        std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
}

// A container of `tiles` (each one whole tile's packed bytes and scale bytes) with a digest per tile.
Bytes containerBytes(const TileGeometry& geometry, const std::vector<std::pair<Bytes, Bytes>>& tiles,
                     QTC::Layout& layout) {
    // The tile stride and offsets are needed before any tile can be hashed, yet the layout wants
    // one digest per tile. It is therefore validated with 32-byte zero placeholders, which are
    // replaced once the payload is filled.
    layout =
        QTC::validateGeometry(geometry, static_cast<std::int64_t>(tiles.size()), 0, TileContentKind::checkpointDerived,
                              std::vector<QTC::TileDigest>(tiles.size(), QTC::TileDigest(32, 0)));
    const auto stride = static_cast<std::size_t>(layout.tileStride);
    // Zero filling gives the bytes of a tile that neither codes nor scales cover a fixed value.
    // They are part of the digest, so they must be the same on every run.
    Bytes payload(stride * tiles.size(), 0);
    std::vector<QTC::TileDigest> digests;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        std::uint8_t* tile = payload.data() + i * stride;
        const auto& [packed, scales] = tiles[i];
        // Both sizes must match exactly before the copies below: longer codes would run into the
        // scale area, and shorter ones would leave zeros that read as codes.
        if (packed.size() != static_cast<std::size_t>(geometry.packedBytesPerTile()) ||
            scales.size() != static_cast<std::size_t>(geometry.scaleBytesPerTile())) {
            throw V4GeneratorError("a tile's codes or scales do not fill its container geometry");
        }
        std::copy(packed.begin(), packed.end(), tile);
        std::copy(scales.begin(), scales.end(), tile + layout.scaleOffsetInTile);
        // The digest covers the full stride, padding included, and not just the codes and scales.
        const SHA256::Digest digest = SHA256::digest(tile, stride);
        digests.emplace_back(digest.begin(), digest.end());
    }
    // The real digests must be in place before headerBytes serializes the layout, or the header
    // would carry the zero placeholders.
    layout.tileDigests = digests;
    Bytes bytes = QTC::headerBytes(layout);
    // Pads the header with zeros so that the first tile starts at the offset the layout states.
    bytes.resize(static_cast<std::size_t>(layout.firstTileOffset), 0);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// Collects one unit: files go to disk as they are added, and their entries and running totals stay
// in memory until finish() writes the manifest. Construct it, add files, then call finish() once
// at the end.
class UnitWriter {
public:
    UnitWriter(fs::path folder, std::string id, const std::string& revision) : folder_(std::move(folder)) {
        fs::create_directories(folder_);
        // The id is copied into the manifest here and moved into unit_ at the end of the
        // constructor; moving it earlier would leave the manifest with an emptied string.
        manifest_["unit"] = id;
        manifest_["source_repo"] = v4ArtifactSourceRepository;
        manifest_["source_revision"] = revision;
        manifest_["files"] = ordered_json::array();
        unit_.id = std::move(id);
    }

    // Position i of this list names the expert held by tile i of each of the unit's expert
    // containers, so it must be the same order that addExperts is given.
    void setExpertOrder(const std::vector<std::int64_t>& order) { manifest_["expert_order"] = order; }

    // Writes the file first and records it afterwards, so a failed write adds neither an entry nor
    // a count. The name and byte size are filled in here; callers supply the remaining keys.
    void addFile(const std::string& name, const Bytes& bytes, ordered_json entry) {
        writeBytes(folder_ / name, bytes);
        entry["name"] = name;
        entry["bytes"] = bytes.size();
        manifest_["files"].push_back(std::move(entry));
        unit_.files += 1;
        unit_.bytes += bytes.size();
    }

    // Blobs have no header of their own, so their digest goes into the manifest. Containers skip
    // this and call addFile directly, because their tile digests are in the container header.
    void addBlob(const std::string& name, const Bytes& bytes, ordered_json entry) {
        entry["kind"] = "blob";
        entry["sha256"] = hexDigest(bytes);
        addFile(name, bytes, std::move(entry));
    }

    // Writes the manifest after the files it lists. The manifest itself is not counted in the
    // returned file and byte totals.
    V4ArtifactUnit finish() {
        writeFileAtomically((folder_ / "manifest.json").string(), std::string_view(manifest_.dump(2)));
        return unit_;
    }

private:
    fs::path folder_;
    ordered_json manifest_;
    V4ArtifactUnit unit_;
};

// Dense block-FP8 matrix "<name>.weight" with its "<name>.scale": one single-tile container.
void addBlockFP8(UnitWriter& unit, const SafetensorsFile& checkpoint, const std::string& weightName,
                 const std::string& fileName) {
    const auto& info = checkpoint.info(weightName);
    // Cuts the 7 characters of ".weight" and adds ".scale": "layers.2.attn.wq_b.weight" gives
    // "layers.2.attn.wq_b.scale". The name passed in must end in ".weight".
    const std::string scaleName = weightName.substr(0, weightName.size() - 7) + ".scale";
    const std::int64_t rows = info.shape.at(0);
    const std::int64_t cols = info.shape.at(1);
    // The container geometry is built from whole blocks, so a partial one is refused. A 256x128
    // matrix passes with 2 scales; 130 rows would not.
    if (rows % repackFp8Block != 0 || cols % repackFp8Block != 0) {
        throw V4GeneratorError(weightName + " is not whole 128x128 blocks");
    }
    const TileGeometry geometry(rows, cols, repackFp8Block, 8, TileQuantMode::fp8E4M3Block, TileScaleDType::uint8E8M0,
                                repackFp8Block);
    QTC::Layout layout;
    const Bytes bytes =
        containerBytes(geometry, {{checkpoint.resolvedRange(weightName), checkpoint.resolvedRange(scaleName)}}, layout);
    unit.addFile(fileName, bytes,
                 ordered_json{{"kind", "tile-container"},
                              {"rows", rows},
                              {"cols", cols},
                              {"count", 1},
                              {"element_bits", 8},
                              {"group", repackFp8Block},
                              {"block_rows", repackFp8Block},
                              {"layout", "fp8-e4m3-block"},
                              {"source_tensor", weightName}});
}

// Writes one container per projection, with the experts as tiles in the shuffled order. With order
// {2, 0, 3, 1}, tile 0 holds expert 2 and tile 1 expert 0. All tiles of a projection are in memory
// together while its container is built.
void addExperts(UnitWriter& unit, const SafetensorsFile& checkpoint, const std::string& unitID, std::int64_t layer,
                const std::vector<std::int64_t>& order) {
    for (const char* projection : {"w1", "w2", "w3"}) {
        std::vector<std::pair<Bytes, Bytes>> tiles;
        std::int64_t rows = 0;
        std::int64_t cols = 0;
        for (const std::int64_t expert : order) {
            const std::string base =
                "layers." + std::to_string(layer) + ".ffn.experts." + std::to_string(expert) + "." + projection;
            const auto& info = checkpoint.info(base + ".weight");
            rows = info.shape.at(0);
            // The stored shape counts bytes, each holding two codes, so [2048, 128] is a matrix
            // with 256 inputs. The geometry takes its size from the last expert read; an expert
            // whose byte counts differ from it is refused in containerBytes.
            cols = info.shape.at(1) * 2;
            tiles.emplace_back(checkpoint.resolvedRange(base + ".weight"), checkpoint.resolvedRange(base + ".scale"));
        }
        QTC::Layout layout;
        const Bytes bytes =
            containerBytes(TileGeometry(rows, cols, repackMxfp4Group, 4, TileQuantMode::mxfp4), tiles, layout);
        unit.addFile(unitID + "-" + projection + ".mxfp4tile", bytes,
                     ordered_json{{"kind", "tile-container"},
                                  {"rows", rows},
                                  {"cols", cols},
                                  {"count", order.size()},
                                  {"element_bits", 4},
                                  {"group", repackMxfp4Group},
                                  {"layout", "mxfp4"}});
    }
}

// Plain tensors: F32 ones packed into one bundle (in name order), the others standalone.
void addPlain(UnitWriter& unit, const SafetensorsFile& checkpoint, const std::vector<std::string>& names,
              const std::string& bundleName, const std::string& prefix) {
    Bytes bundle;
    ordered_json members = ordered_json::array();
    for (const std::string& name : names) {
        const auto& info = checkpoint.info(name);
        const Bytes bytes = checkpoint.resolvedRange(name);
        if (info.dtype == "F32") {
            // The offset is the bundle's size before this tensor is appended, so the entry has to
            // be made before the insert. Tensors of 16 and 4 bytes get offsets 0 and 16.
            members.push_back(ordered_json{{"source_tensor", name},
                                           {"dtype", info.dtype},
                                           {"shape", info.shape},
                                           {"offset", bundle.size()},
                                           {"bytes", bytes.size()}});
            bundle.insert(bundle.end(), bytes.begin(), bytes.end());
            continue;
        }
        // The prefix is cut from the file name, as the unit folder already tells the layer:
        // "layers.1.ffn.gate.tid2eid" becomes "ffn.gate.tid2eid.bin". The entry keeps the full
        // name.
        unit.addBlob(name.substr(prefix.size()) + ".bin", bytes,
                     ordered_json{{"source_tensor", name}, {"dtype", info.dtype}, {"shape", info.shape}});
    }
    // Without F32 tensors there is no bundle file and no entry for one.
    if (!members.empty()) {
        unit.addBlob(bundleName, bundle, ordered_json{{"members", members}});
    }
}

void requireFreeSpaceArtifactRepack(const fs::path& folder, std::uint64_t bytes) {
    // The folder must already exist, since fs::space throws for a missing path. For a checkpoint
    // of 1000 bytes the check below asks for 1250.
    const fs::space_info space = fs::space(folder);
    // Containers add a header and alignment per file: ask for a quarter more than the checkpoint.
    if (space.available < bytes + bytes / 4) {
        throw V4GeneratorError("the artifact folder has " + std::to_string(space.available) + " bytes free; about " +
                               std::to_string(bytes + bytes / 4) + " are needed");
    }
}

}  // namespace

std::vector<std::int64_t> v4ArtifactExpertOrder(std::uint64_t shuffleSeed, std::int64_t layer,
                                                std::int64_t expertCount) {
    std::vector<std::int64_t> order;
    for (std::int64_t e = 0; e < expertCount; ++e) {
        order.push_back(e);
    }
    // The layer number is mixed into the seed, so each layer starts its own stream and its order
    // does not depend on which layers were shuffled before.
    std::uint64_t state = shuffleSeed ^ (0x5EED0000ull + static_cast<std::uint64_t>(layer));
    // Shuffles from the top down, swapping slot i with a slot j in 0...i, which keeps the list a
    // permutation at every step. With zero or one expert nothing is drawn.
    for (std::int64_t i = expertCount - 1; i > 0; --i) {
        const auto j = static_cast<std::int64_t>(splitmix64(state) % static_cast<std::uint64_t>(i + 1));
        std::swap(order[static_cast<std::size_t>(i)], order[static_cast<std::size_t>(j)]);
    }
    return order;
}

WrittenV4Artifact writeV4Artifact(const std::string& checkpointFolder, const std::string& artifactFolder,
                                  std::uint64_t shuffleSeed) {
    const std::string weightsPath = checkpointFolder + "/model.safetensors";
    const DeepSeekV4Config config = DeepSeekV4Config::fromFile(checkpointFolder + "/config.json");
    const SafetensorsFile checkpoint = SafetensorsFile::open(weightsPath);
    const fs::path root(artifactFolder);
    // Created before the space check, which queries this folder.
    fs::create_directories(root);
    requireFreeSpaceArtifactRepack(root, checkpoint.fileBytes());
    // A hub revision is a 40-hex commit: the first 40 digits of the weights' digest stand in for it.
    const std::string revision = fileDigest(weightsPath).substr(0, 40);

    WrittenV4Artifact written{artifactFolder, {}, {}};
    for (std::int64_t layer = 0; layer < config.numberOfLayers; ++layer) {
        // Pads to two digits, so layer 3 is "layers03" and layer 12 is "layers12".
        const std::string id = std::string("layers") + (layer <= 9 ? "0" : "") + std::to_string(layer);
        // The closing dot keeps layer 1 from also taking the tensors of layer 10.
        const std::string prefix = "layers." + std::to_string(layer) + ".";
        UnitWriter unit(root / id, id, revision);
        const std::vector<std::int64_t> order = v4ArtifactExpertOrder(shuffleSeed, layer, config.routedExpertCount);
        unit.setExpertOrder(order);
        std::vector<std::string> plain;
        for (const auto& [name, info] : checkpoint.tensors()) {
            if (!name.starts_with(prefix) || name.find(".ffn.experts.") != std::string::npos) {
                continue;
            }
            // In what remains, U8 marks a block-FP8 pair. The ".weight" tensor brings its ".scale"
            // into the same container, so a scale met on its own is passed over.
            if (info.dtype == "U8") {
                if (name.ends_with(".weight")) {
                    addBlockFP8(unit, checkpoint, name,
                                name.substr(prefix.size(), name.size() - prefix.size() - 7) + ".fp8tile");
                }
                continue;
            }
            plain.push_back(name);
        }
        addPlain(unit, checkpoint, plain, "packed.f32", prefix);
        addExperts(unit, checkpoint, id, layer, order);
        written.units.push_back(unit.finish());
    }
    {
        UnitWriter unit(root / "global00", "global00", revision);
        // The empty prefix keeps full names, as in "embed.weight.bin". The F32 tensors among these
        // are bundled in the order listed, which fixes their offsets.
        addPlain(unit, checkpoint,
                 {"embed.weight", "head.weight", "norm.weight", "hc_head_fn", "hc_head_scale", "hc_head_base"},
                 "hc_head.f32", "");
        written.units.push_back(unit.finish());
    }
    ordered_json units = ordered_json::array();
    std::uint64_t total = 0;
    for (const V4ArtifactUnit& unit : written.units) {
        units.push_back(ordered_json{{"unit", unit.id}, {"files", unit.files}, {"bytes", unit.bytes}});
        // The total adds up container and blob bytes only; manifests and the copied runtime files
        // are outside it.
        total += unit.bytes;
    }
    ordered_json tokenizer = copyRuntimeFile(checkpointFolder, root, "tokenizer.json", revision);
    tokenizer["license"] = v4ArtifactLicenseFile;
    // The returned entry is dropped: the index refers to the license only by file name, through
    // the tokenizer entry.
    copyRuntimeFile(checkpointFolder, root, v4ArtifactLicenseFile, revision);
    const ordered_json configuration = copyRuntimeFile(checkpointFolder, root, "config.json", revision);
    const ordered_json index{{"source_repo", v4ArtifactSourceRepository},
                             {"source_revision", revision},
                             {"relationship", "byte-preserving repack"},
                             {"units", units},
                             {"total_bytes", total},
                             {"tokenizer", tokenizer},
                             {"configuration", configuration}};
    // Any earlier failure throws past this point, so this run writes an index only after all the
    // files it describes.
    writeFileAtomically((root / "index.json").string(), std::string_view(index.dump(2)));
    written.index = index;
    return written;
}

}  // namespace corvane::v4generator
