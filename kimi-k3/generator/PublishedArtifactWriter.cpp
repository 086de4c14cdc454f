/*
 * Writes a model held in memory as an artifact folder, plain or with its payload files coded, and
 * returns an account of what was written. write stores the configuration, has writeLayer fill one
 * folder per layer, and ends with the global tables. In a layer, dense tensors become padded units
 * of one stream and routed experts become tile containers; the manifest follows because it quotes
 * their file names. Files reach the disk through FileSink, which adds their sizes to one shared
 * ArtifactTruth. A refusal throws and leaves the files written so far for the caller to remove.
 */
#include "kimi-k3/generator/PublishedArtifactWriter.hpp"

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "kimi-k3/artifacts/PublishedLayerScan.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/hashing/SHA256.hpp"
#include "weight-coding/format/CodedRegionFormat.hpp"
#include "weight-coding/writer/CodedRegionWriter.hpp"
#include "weight-coding/zstd/LibzstdVersion.hpp"

namespace corvane::PublishedArtifactWriter {
namespace {

namespace fs = std::filesystem;
using Unit = FlagshipLayerStreams::DeterministicUnit;
using Bytes = std::vector<std::uint8_t>;

// rows x cols of a canonical MXFP4 tile must be a multiple of this for its scale region
// (one byte per 32 values) to fill whole 16 KiB pages.
constexpr std::int64_t scalePageElements = 32 * QuantizedTileContainer::tileAlignment;
// Digests a version-2 header has room for after its 128 bytes of fields.
constexpr std::int64_t headerDigestRoom =
    (QuantizedTileContainer::headerLength - 128) / QuantizedTileContainer::digestBytes;
// The largest coded group written.
constexpr std::uint64_t codedGroupBytes = std::uint64_t{64} << 20;

[[noreturn]] void refusePublishedArtifactWriter(const std::string& sentence) {
    throw TinyK3Error::configuration(sentence);
}

// Goes up to the next multiple and leaves a multiple unchanged: with alignment 64, 100 gives 163 /
// 64 * 64 = 128 in integer division. The value must not be negative.
std::int64_t roundUp(std::int64_t value, std::int64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Goes by the names that tensorNamePlan builds; a name that matches nothing here counts as
// feed-forward. That includes post_attention_layernorm, which the plan lists in the feed-forward
// half in spite of its name.
bool isAttentionTensor(const std::string& name) {
    return name.find(".self_attn.") != std::string::npos || name.ends_with(".self_attention_res_norm.weight") ||
           name.ends_with(".self_attention_res_proj.weight") || name.ends_with(".input_layernorm.weight");
}

std::string sha256Hex(const Bytes& bytes) { return hexString(SHA256::digest(std::span(bytes))); }

// The bands of a tensor split into row ranges, listed out of row order: (start, rows) pairs.
std::vector<std::pair<std::int64_t, std::int64_t>> splitBands(std::int64_t rows) {
    // Eight rows give first = 2 and second = 3, so the bands are (5, 3), (0, 2) and (2, 3), which
    // cover rows 0 to 7 once. The last range takes what the divisions leave over, and from three
    // rows up no band is empty.
    if (rows >= 3) {
        const std::int64_t first = rows / 3;
        const std::int64_t second = (rows - first) / 2;
        return {{first + second, rows - first - second}, {0, first}, {first, second}};
    }
    // Meant for exactly two rows. deterministicStream splits no tensor with fewer; for a single
    // row this would name a row that does not exist.
    return {{1, 1}, {0, 1}};
}

// Writes payload files of one kind under the root and records their sizes.
class FileSink {
public:
    FileSink(fs::path root, Kind kind, ArtifactTruth& truth) : root_(std::move(root)), kind_(kind), truth_(truth) {}

    // Writes `bytes` as `relative` (plain) or `relative` + ".coded"; returns the name written.
    std::string put(const std::string& relative, const Bytes& bytes) {
        const std::string name =
            kind_ == Kind::coded ? relative + std::string(CodedRegionFormat::fileExtension) : relative;
        const fs::path path = root_ / name;
        if (kind_ == Kind::coded) {
            std::vector<CodedGroupPlan> groups;
            // A payload of 150 MiB is coded as groups of 64, 64 and 22 MiB; an empty one gets no
            // groups.
            for (std::uint64_t done = 0; done < bytes.size(); done += codedGroupBytes)
                groups.push_back({{{CodedTransform::bytes, std::min(codedGroupBytes, bytes.size() - done)}}});
            (void)writeCodedRegionFile(path.string(), groups, bytesContent(bytes));
        } else {
            writeFileAtomically(path.string(), std::as_bytes(std::span(bytes)));
        }
        // The size is read back from disk because a coded file's length is not its payload's
        // length. The translation record keeps these numbers, and isCurrent later compares them
        // with the files.
        truth_.fileBytes[name] = fs::file_size(path);
        // The folder part is dropped because a layer's manifest lies in the same folder as the
        // files it names.
        return fs::path(name).filename().string();
    }

    void putText(const std::string& relative, const std::string& text) {
        const fs::path path = root_ / relative;
        writeFileAtomically(path.string(), text);
        truth_.fileBytes[relative] = text.size();
    }

private:
    fs::path root_;
    Kind kind_;
    // Held by reference: the ArtifactTruth must outlive the sink, and the sinks of one write call
    // add to the same map.
    ArtifactTruth& truth_;
};

// The units describe ranges of `bytes`. bytesByRole counts padding too, so its values add up to
// bytes.size().
struct Stream {
    std::vector<Unit> units;
    std::map<std::string, std::int64_t> bytesByRole;
    Bytes bytes;
};

// Copies `rows` rows from `rowStart` and pads them with zeros. The row range and the tensor's byte
// count must have been checked by the caller, because the copy uses raw pointers: rows 5 to 7 of a
// 4-column F32 tensor are 48 bytes read from byte 80.
void appendUnit(Stream& stream, const PublishedArtifactContent::DenseTensor& tensor, std::int64_t rowStart,
                std::int64_t rows, std::int64_t elementBytes) {
    const std::int64_t rowBytes = tensor.cols * elementBytes;
    Unit unit;
    unit.index = static_cast<std::int64_t>(stream.units.size());
    unit.tensor = tensor.name;
    unit.role = isAttentionTensor(tensor.name) ? attentionRole : feedForwardRole;
    unit.dtype = tensor.dtype;
    unit.rowStart = rowStart;
    unit.rows = rows;
    unit.cols = tensor.cols;
    // Taken before the bytes are added. The offset is aligned because the units before it were
    // padded to a multiple of the alignment.
    unit.offset = stream.bytes.size();
    unit.payloadLength = rows * rowBytes;
    unit.length = roundUp(unit.payloadLength, deterministicUnitAlignment);
    const auto* first = tensor.bytes.data() + rowStart * rowBytes;
    stream.bytes.insert(stream.bytes.end(), first, first + unit.payloadLength);
    stream.bytes.resize(stream.bytes.size() + static_cast<std::size_t>(unit.length - unit.payloadLength), 0);
    stream.bytesByRole[unit.role] += unit.length;
    stream.units.push_back(std::move(unit));
}

// The layer's dense tensors as units; the first tensor of two or more rows is split into bands
// listed out of row order.
Stream deterministicStream(const PublishedArtifactContent::Layer& layer) {
    Stream stream;
    bool split = false;
    for (const auto& tensor : layer.tensors) {
        // An unknown dtype gets 0 here and is refused below with the same message as a wrong size.
        const std::int64_t elementBytes = tensor.dtype == "F32" ? 4 : tensor.dtype == "BF16" ? 2 : 0;
        const auto payload = checkedMultiply(checkedMultiply(tensor.rows, tensor.cols), elementBytes);
        // A product that cannot be formed leaves `payload` empty, and that is tested before it is
        // dereferenced. This check is what lets appendUnit copy without testing bounds itself.
        if (elementBytes == 0 || tensor.rows < 1 || tensor.cols < 1 || !payload ||
            static_cast<std::uint64_t>(*payload) != tensor.bytes.size())
            refusePublishedArtifactWriter("tensor " + tensor.name + " is not " + std::to_string(tensor.rows) + "x" +
                                          std::to_string(tensor.cols) + " " + tensor.dtype + " in " +
                                          std::to_string(tensor.bytes.size()) + " bytes");
        // The flag makes the split happen at most once per layer; later tensors stay whole however
        // many rows they have.
        if (!split && tensor.rows >= 2) {
            split = true;
            for (const auto& [start, rows] : splitBands(tensor.rows))
                appendUnit(stream, tensor, start, rows, elementBytes);
        } else {
            appendUnit(stream, tensor, 0, tensor.rows, elementBytes);
        }
    }
    if (stream.units.empty())
        refusePublishedArtifactWriter("layer " + std::to_string(layer.layer) + " has no dense tensors");
    return stream;
}

// One expert per tile, `bands` tiles per expert, the expert in slot s at tiles s x bands ...
Bytes expertContainer(const std::vector<PublishedArtifactContent::ExpertMatrix>& experts,
                      const std::vector<std::int64_t>& slotToExpert, ContainerTruth& truth) {
    // The first matrix sets the shape for the rest, so `experts` must not be empty; writeLayer
    // checks this before the call.
    const auto& shape = experts.front();
    const std::int64_t rows = expertBandRows(shape.rows, shape.cols, static_cast<std::int64_t>(experts.size()));
    const std::int64_t bands = shape.rows / rows;
    const TileGeometry geometry(rows, shape.cols, QuantizedTileContainer::mxfp4GroupSize, 4, TileQuantMode::mxfp4);
    const std::int64_t tileCount = bands * static_cast<std::int64_t>(experts.size());
    // A layout without digests is made first to learn the file size and the tile offsets. The
    // digests need the filled tiles and the header needs the digests, so the layout is made again
    // with them further down.
    QuantizedTileContainer::Layout layout = QuantizedTileContainer::validateGeometry(
        geometry, tileCount, 0, TileContentKind::checkpointDerived, std::nullopt);
    const std::int64_t packedBand = geometry.packedBytesPerTile();
    const std::int64_t scaleBand = geometry.scaleBytesPerTile();
    // The copies below take packedBand and scaleBand bytes per band from a matrix, so one of
    // another size must be refused before they run.
    for (const auto& matrix : experts)
        if (matrix.rows != shape.rows || matrix.cols != shape.cols ||
            static_cast<std::int64_t>(matrix.packed.size()) != packedBand * bands ||
            static_cast<std::int64_t>(matrix.scales.size()) != scaleBand * bands)
            refusePublishedArtifactWriter("routed experts of one projection differ in shape or size");

    // The zero fill gives bytes that no copy reaches a fixed value, so equal experts yield equal
    // files and equal tile digests.
    Bytes file(static_cast<std::size_t>(layout.fileBytes()), 0);
    std::vector<QuantizedTileContainer::TileDigest> digests;
    for (std::size_t slot = 0; slot < slotToExpert.size(); ++slot) {
        const auto& matrix = experts[static_cast<std::size_t>(slotToExpert[slot])];
        for (std::int64_t band = 0; band < bands; ++band) {
            // With 2 bands, slot 3 fills tiles 6 and 7: the first half of its expert's rows goes
            // to tile 6, the second half to tile 7.
            const std::int64_t tile = static_cast<std::int64_t>(slot) * bands + band;
            std::uint8_t* start = file.data() + layout.tileOffset(tile);
            std::memcpy(start, matrix.packed.data() + band * packedBand, static_cast<std::size_t>(packedBand));
            std::memcpy(start + layout.scaleOffsetInTile, matrix.scales.data() + band * scaleBand,
                        static_cast<std::size_t>(scaleBand));
            // Hashed after both copies and over the whole stride, padding included, so a tile must
            // not be changed from here on.
            const auto digest = SHA256::digest(std::span(start, static_cast<std::size_t>(layout.tileStride)));
            digests.emplace_back(digest.begin(), digest.end());
        }
    }
    layout =
        QuantizedTileContainer::validateGeometry(geometry, tileCount, 0, TileContentKind::checkpointDerived, digests);
    QuantizedTileContainer::encodeHeader(
        layout, std::span(file.data(), static_cast<std::size_t>(QuantizedTileContainer::headerLength)));
    truth.layout = layout;
    truth.tilesPerExpert = bands;
    truth.outFeaturesPerExpert = shape.rows;
    truth.inFeatures = shape.cols;
    truth.fileBytes = file.size();
    return file;
}

nlohmann::ordered_json unitArray(const std::vector<Unit>& units) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const Unit& unit : units) array.push_back(unit.json());
    return array;
}

nlohmann::ordered_json codingBlock() {
    return {{"codec", std::string(CodedRegionFormat::codecName)},
            {"magic", std::string(CodedRegionFormat::magic)},
            {"version", CodedRegionFormat::version},
            {"chunk_bytes", CodedRegionFormat::chunkBytes},
            {"alignment", CodedRegionFormat::alignment},
            {"libzstd", libzstdVersionString()}};
}

LayerTruth writeLayer(const PublishedArtifactContent::Layer& layer, const fs::path& root, Kind kind,
                      ArtifactTruth& truth) {
    // The layer's folder name has room for two digits, so layer numbers end at 99.
    if (layer.layer < 0 || layer.layer > 99)
        refusePublishedArtifactWriter("layer " + std::to_string(layer.layer) + " has no layerNN name");
    const std::string name = PublishedArtifactLayout::layerDirectoryName(layer.layer);
    fs::create_directories(root / name);
    FileSink sink(root, kind, truth);
    LayerTruth result;
    result.layer = layer.layer;
    result.directory = (root / name).string();

    Stream stream = deterministicStream(layer);
    result.units = stream.units;
    result.bytesByRole = stream.bytesByRole;
    result.streamBytes = static_cast<std::int64_t>(stream.bytes.size());
    // The digest covers the stream before coding. The plain manifest has no field for it, so the
    // hashing is skipped there.
    const std::string streamSHA = kind == Kind::coded ? sha256Hex(stream.bytes) : std::string();
    result.deterministicFile = sink.put(name + "/" + name + "-deterministic.bin", stream.bytes);

    nlohmann::ordered_json containers = nlohmann::ordered_json::array();
    if (!layer.experts.empty()) {
        if (layer.experts.size() != 3)
            refusePublishedArtifactWriter("layer " + std::to_string(layer.layer) + " lacks a projection");
        result.experts = static_cast<std::int64_t>(layer.experts.begin()->second.size());
        if (result.experts < 1)
            refusePublishedArtifactWriter("layer " + std::to_string(layer.layer) + " has no experts");
        // The containers are filled through this map and the coded manifest records it, so both
        // agree on which expert a slot holds.
        result.slotToExpert = PublishedArtifactLayout::identitySlotMap(result.experts);
        for (const auto& [projection, experts] : layer.experts) {
            if (static_cast<std::int64_t>(experts.size()) != result.experts)
                refusePublishedArtifactWriter("layer " + std::to_string(layer.layer) +
                                              " projections disagree on the expert count");
            ContainerTruth container;
            const Bytes bytes = expertContainer(experts, result.slotToExpert, container);
            const std::string projectionText(text(projection));
            container.file = sink.put(name + "/" + name + "-" + projectionText + ".mxfp4tile", bytes);
            if (kind == Kind::coded)
                containers.push_back({{"projection", projectionText},
                                      {"file", container.file},
                                      {"tiles_per_expert", container.tilesPerExpert},
                                      {"tile_count", container.layout.tileCount},
                                      {"tile_stride", container.layout.tileStride},
                                      {"out_features_per_expert", container.outFeaturesPerExpert},
                                      {"in_features", container.inFeatures},
                                      {"experts_per_tile", 1},
                                      {"decoded_bytes", bytes.size()},
                                      {"decoded_sha256", sha256Hex(bytes)}});
            result.containers.emplace(projection, std::move(container));
        }
    }

    // The plain manifest describes the dense stream alone; expert containers are written for this
    // kind too but are not listed in it.
    if (kind == Kind::plain) {
        result.manifestFile = "manifest.json";
        const nlohmann::ordered_json manifest = {
            {"layer", layer.layer},
            {"nonexpert",
             {{"file", result.deterministicFile}, {"bytes", result.streamBytes}, {"units", unitArray(result.units)}}}};
        sink.putText(name + "/" + result.manifestFile, manifest.dump());
    } else {
        result.manifestFile = name + "-manifest.json";
        // Under "deterministic_coded", "bytes" and "decoded_bytes" are the same number, the
        // stream's length before coding; the coded file's own size is kept in fileBytes. A dense
        // layer gets an empty "containers" array.
        const nlohmann::ordered_json manifest = {{"format_version", 2},
                                                 {"coding", codingBlock()},
                                                 {"layer", layer.layer},
                                                 {"experts", result.experts},
                                                 {"slot_to_expert", result.slotToExpert},
                                                 {"containers", containers},
                                                 {"deterministic_coded",
                                                  {{"file", result.deterministicFile},
                                                   {"bytes", result.streamBytes},
                                                   {"units", unitArray(result.units)},
                                                   {"bytes_by_role", result.bytesByRole},
                                                   {"decoded_bytes", stream.bytes.size()},
                                                   {"decoded_sha256", streamSHA}}}};
        sink.putText(name + "/" + result.manifestFile, manifest.dump());
    }
    return result;
}

}  // namespace

// Adds up sizes on disk, so a coded artifact counts its coded bytes. The record that ensure writes
// afterwards is not included.
std::uint64_t ArtifactTruth::totalBytes() const {
    std::uint64_t total = 0;
    for (const auto& [file, bytes] : fileBytes) total += bytes;
    return total;
}

// Finds the smallest number of rows per tile that meets the rules, trying upwards from 1. For 1024
// x 2048 experts and 16 KiB pages, a tile needs a multiple of 32 * 16384 = 524288 values, so 256
// rows come first, with 4 tiles per expert. If the tiles of the experts together exceed the
// header's digest room, 512 rows and then 1024 are tried; when nothing fits, it throws.
std::int64_t expertBandRows(std::int64_t out, std::int64_t in, std::int64_t experts) {
    if (out >= 1 && in >= QuantizedTileContainer::mxfp4GroupSize && in % QuantizedTileContainer::mxfp4GroupSize == 0 &&
        experts >= 1)
        for (std::int64_t rows = 1; rows <= out; ++rows) {
            const auto elements = checkedMultiply(rows, in);
            if (out % rows != 0 || !elements || *elements % scalePageElements != 0) continue;
            const auto tiles = checkedMultiply(out / rows, experts);
            if (tiles && *tiles <= headerDigestRoom) return rows;
        }
    refusePublishedArtifactWriter("routed experts of " + std::to_string(out) + "x" + std::to_string(in) +
                                  " cannot be published one expert per tile: a tile's rows must divide " +
                                  std::to_string(out) + ", rows x " + std::to_string(in) + " must be a multiple of " +
                                  std::to_string(scalePageElements) + ", and " + std::to_string(experts) +
                                  " experts' tiles must fit " + std::to_string(headerDigestRoom) + " header digests");
}

ArtifactTruth write(const PublishedArtifactContent::Model& model, const std::string& root, Kind kind) {
    // The absolute path keeps the folders recorded in the truth valid if the working directory
    // changes later.
    const fs::path rootPath = fs::absolute(root);
    fs::create_directories(rootPath / "global");
    ArtifactTruth truth;
    truth.root = rootPath.string();
    truth.coded = kind == Kind::coded;
    truth.globalDirectory = (rootPath / "global").string();
    FileSink sink(rootPath, kind, truth);
    sink.putText("config.json", model.configJSON);
    for (const auto& layer : model.layers) truth.layers.push_back(writeLayer(layer, rootPath, kind, truth));

    const auto tableBytes =
        checkedMultiply(checkedMultiply(model.config.vocabSize, model.config.hiddenSize), std::int64_t{2});
    if (!tableBytes || model.embedTokens.size() != static_cast<std::uint64_t>(*tableBytes) ||
        model.lmHead.size() != static_cast<std::uint64_t>(*tableBytes))
        refusePublishedArtifactWriter(
            "the embedding and the output head must each be vocabSize x hiddenSize BF16 values");
    (void)sink.put("global/embed_tokens.bin", model.embedTokens);
    (void)sink.put("global/lm_head.bin", model.lmHead);
    // A vector must fit its slot of 16384 bytes, so hiddenSize may be at most 8192. With 1000
    // values, the 2000-byte vectors start at 0, 16384 and 32768, and the rest of the 49152 bytes
    // stays zero.
    constexpr std::size_t finalUnit = 16384;
    Bytes final(3 * finalUnit, 0);
    for (std::size_t unit = 0; unit < 3; ++unit) {
        const auto& vector = model.finalUnits[unit];
        if (vector.size() != static_cast<std::uint64_t>(model.config.hiddenSize) * 2 || vector.size() > finalUnit)
            refusePublishedArtifactWriter("a final vector must be hiddenSize BF16 values within 16384 bytes");
        std::memcpy(final.data() + unit * finalUnit, vector.data(), vector.size());
    }
    (void)sink.put("global/final.bin", final);
    return truth;
}

}  // namespace corvane::PublishedArtifactWriter
