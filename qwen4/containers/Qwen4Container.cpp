// Opening a Qwen4 container: the documents, then every file's size, the tile headers and the
// n-gram table header, each compared with the manifest and the configuration.
#include "qwen4/containers/Qwen4Container.hpp"

#include "model-config/common/ConfigFileCap.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "qwen4/containers/Qwen4ManifestText.hpp"
#include "runners/documents/RawValueNames.hpp"
#include "storage/containers/ContainerFiles.hpp"
#include "verification/filesystem/OwnedDescriptor.hpp"

namespace corvane {
namespace {

// The shift makes the cap 256 × 1,048,576 = 268,435,456 bytes; it bounds what load() reads into
// memory before any of the manifest is parsed.
constexpr FileReadCap containerManifestCap{"container manifest", 256ull << 20};

}  // namespace

// These strings are also the names open() passes to the manifest's tileFile lookup, so changing
// one changes which file is looked up, not just the wording of an error.
std::string_view rawValue(Qwen4ExpertProjection projection) {
    static constexpr auto names = rawValueNames<Qwen4ExpertProjection>({{Qwen4ExpertProjection::gate, "gate"},
                                                                        {Qwen4ExpertProjection::up, "up"},
                                                                        {Qwen4ExpertProjection::down, "down"}});
    return names.name(projection);
}

// The order matters: the manifest is checked against the configuration before either drives a
// lookup, and file sizes are compared before any header is parsed. An exception at any step
// destroys the partly filled container, so callers get a complete one or none.
std::shared_ptr<Qwen4Container> Qwen4Container::open(std::string_view configBytes, std::string_view manifestBytes,
                                                     ModelFileAccess fileAccess, std::string prefix) {
    // The constructor is private, which rules out std::make_shared here; the shared_ptr takes
    // ownership at once, so later throws free the object.
    std::shared_ptr<Qwen4Container> container(new Qwen4Container());
    container->config_ = Qwen4Config::load(configBytes);
    container->manifest_ = Qwen4Manifest::decode(manifestBytes);
    container->manifest_.check(container->config_);
    container->fileAccess_ = std::move(fileAccess);
    container->prefix_ = std::move(prefix);
    container->ngramGeometry_ = Qwen4NGramGeometry::make(container->config_, 0);

    // Uses fileAccess_ and prefix_, so both must be set before this call.
    container->checkSizes();
    container->headLayout_ = container->checkedTileHeader(container->manifest_.tileFile("global00", "head"));
    // Every layer needs one tile file per projection: with 48 layers, 48 × 3 = 144 headers are
    // read here.
    for (std::int64_t layer = 0; layer < container->config_.numberOfLayers; ++layer) {
        const std::string unit = Qwen4Manifest::layerUnit(layer);
        for (const Qwen4ExpertProjection projection : allQwen4ExpertProjections) {
            const Qwen4Manifest::File& file = container->manifest_.tileFile(unit, rawValue(projection));
            QuantizedTileContainer::Layout layout = container->checkedTileHeader(file);
            // A tile file holds one tile per routed expert. checkedTileHeader compares the header
            // with the manifest alone, so the tie to the configuration's expert count is made
            // here.
            if (layout.tileCount != container->config_.routedExpertCount) {
                throw qwen4ArtifactError(file.path + " holds " + std::to_string(layout.tileCount) +
                                         " experts; the model has " +
                                         std::to_string(container->config_.routedExpertCount));
            }
            // Stored after the count check, under the same unit string that expertLayout()
            // searches for.
            container->expertLayouts_[unit][projection] = std::move(layout);
        }
    }
    container->openNGramTable();
    return container;
}

std::shared_ptr<Qwen4Container> Qwen4Container::load(const std::string& folder) {
    // An empty folder means the working directory. path() joins by plain concatenation, so the
    // slash has to be there: "models/a" becomes "models/a/". Replacing the empty string first also
    // keeps back() valid.
    std::string prefix = folder.empty() ? "./" : folder;
    if (prefix.back() != '/') prefix += '/';
    const std::string config = readWholeFile(prefix + "config.json", configurationFileCap);
    const std::string manifest = readWholeFile(prefix + "manifest.json", containerManifestCap);
    return open(config, manifest, ModelFileAccess::defaultAccess(), prefix);
}

// The reference points into expertLayouts_, so it lives no longer than the container.
const QuantizedTileContainer::Layout& Qwen4Container::expertLayout(const std::string& unit,
                                                                   Qwen4ExpertProjection projection) const {
    const auto found = expertLayouts_.find(unit);
    // The inner iterator is optional because an unknown unit has no inner map to search; the test
    // below must look at `entry` before it touches `found->second`.
    const auto entry = found == expertLayouts_.end() ? std::nullopt : std::optional(found->second.find(projection));
    if (!entry || *entry == found->second.end()) {
        throw qwen4ArtifactError(unit + " has no " + std::string(rawValue(projection)) + " tiles");
    }
    return (*entry)->second;
}

// Opens the files one after another, each descriptor closing at the end of its pass, so a long
// manifest does not pile up open descriptors. Stops at the first mismatch.
void Qwen4Container::checkSizes() const {
    for (const auto& [manifestPath, file] : manifest_.files) {
        const OwnedDescriptor opened(fileAccess_.open(path(manifestPath)));
        const std::uint64_t size = containers::fileSize(opened.get(), manifestPath);
        if (size != file.bytes) {
            throw qwen4ArtifactError(manifestPath + " is " + std::to_string(size) + " B; the manifest says " +
                                     std::to_string(file.bytes));
        }
    }
}

// Proves that the file's own header and the manifest describe the same tiles, so that later reads
// can rely on the returned layout for offsets and strides.
QuantizedTileContainer::Layout Qwen4Container::checkedTileHeader(const Qwen4Manifest::File& file) const {
    if (!file.tiles) throw qwen4ArtifactError(file.path + " is not a tile file");
    // The inner scope closes the descriptor as soon as the header is read, before the comparison.
    QuantizedTileContainer::Layout layout;
    {
        const OwnedDescriptor opened(fileAccess_.open(path(file.path)));
        layout = QuantizedTileContainer::readDescriptorLayout(opened.get(), file.path);
    }
    const Qwen4Manifest::TileFile& tiles = *file.tiles;
    const TileGeometry& geometry = layout.geometry;
    // Bits in one tile's packed weights, empty on overflow. 1024 rows × 2048 columns × 4 bits is
    // 8,388,608 bits, or 1,048,576 bytes after the division by 8 below.
    const auto packed = checkedMultiply<std::int64_t>(checkedMultiply(geometry.rows, geometry.cols), geometry.bits);
    // Besides matching the manifest, a tile must be packed weights, scales, then biases with no
    // gap. With 1,048,576 packed and 65,536 scale bytes, biases start at 1,114,112 and the stride
    // is 1,179,648. `packed` and the bias offset are tested before they are dereferenced, so the
    // order of these terms matters.
    const bool agrees =
        layout.tileStride == tiles.tileStride && layout.tileCount == tiles.tiles && geometry.rows == tiles.rows &&
        geometry.cols == tiles.cols && geometry.groupSize == tiles.groupSize && geometry.bits == tiles.bits &&
        geometry.quantMode == TileQuantMode::affine && geometry.scaleDType == TileScaleDType::bfloat16 && packed &&
        layout.packedRegionBytes == *packed / 8 && layout.scaleRegionBytes == geometry.scaleBytesPerTile() &&
        layout.biasOffsetInTile && *layout.biasOffsetInTile == layout.packedRegionBytes + layout.scaleRegionBytes &&
        layout.tileStride == layout.packedRegionBytes + 2 * layout.scaleRegionBytes;
    if (!agrees) throw qwen4ArtifactError(file.path + "'s header is not the manifest's affine tile geometry");
    return layout;
}

AffineWeights Qwen4Container::affineWeights(const std::string& module,
                                            const std::map<std::string, tensor::array>& arrays) const {
    // The parts are used by position: 0 is the weight, 1 the scales, 2 the biases.
    const std::vector<Qwen4Manifest::Tensor> parts = manifest_.affineModule(module);
    const auto weight = arrays.find(parts[0].name);
    const auto scales = arrays.find(parts[1].name);
    const auto biases = arrays.find(parts[2].name);
    if (weight == arrays.end() || scales == arrays.end() || biases == arrays.end() || !parts[0].quantization) {
        throw qwen4ArtifactError(module + " was not read");
    }
    return AffineWeights(weight->second, scales->second, biases->second, parts[0].quantization->groupSize,
                         parts[0].quantization->bits);
}

void Qwen4Container::openNGramTable() {
    const Qwen4Manifest::File& file = manifest_.rowPageFile();
    // The table is built first because the layout compared below comes from it; a mismatch throws
    // out of open(), which discards the table with the container.
    ngramTable_ = std::make_unique<Qwen4NGramTable>(fileAccess_.open(path(file.path)), file.path);
    const EngramRowPageContainer::AffineLayout& layout = ngramTable_->layout();
    const Qwen4Manifest::NGram& ngram = manifest_.ngram;
    if (layout.tableRows != static_cast<std::uint64_t>(ngram.tableRows) || layout.rowValues != ngram.rowValues ||
        layout.bits != ngram.bits || layout.groupSize != ngram.groupSize) {
        throw qwen4ArtifactError(file.path + "'s header is not the manifest's n-gram geometry");
    }
}

}  // namespace corvane
