/*
 * Turns a layer unit's manifest into the container set for its routed experts, refusing with a
 * DeepSeekV4Error at the first rule that does not hold. Control runs straight down open: the
 * manifest is decoded, its unit name, layer number and source are checked, then the expert order,
 * then the file names. The loop over the projections finds each container by name, reads its
 * layout through the opener and compares it with the shape the geometry calls for. The unit object
 * is built last, so a refusal leaves nothing half filled.
 */
#include "deepseek-v4/artifacts/DeepSeekV4ExpertUnit.hpp"

#include <filesystem>
#include <map>
#include <set>

#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "model-weights/units/TileContainerEntry.hpp"
#include "model-weights/units/UnitManifest.hpp"
#include "model-weights/units/UnitNumber.hpp"
#include "model-weights/units/UnitSource.hpp"
#include "platform/paths/SafePathComponent.hpp"

namespace corvane {

namespace {

// Because it never returns, callers can use a value right after the check that refuses, and
// decodeManifest can end its catch branch without a return.
[[noreturn]] void refuseExpertUnit(std::string message) {
    throw DeepSeekV4Error(DeepSeekV4Error::Experts{std::move(message)});
}

// The routed-expert view of a layer unit's manifest.
using ExpertManifest = UnitManifest;

// A decoder exception is turned into an experts error that keeps its text. Asking for the expert
// order as required is what open relies on when it dereferences expertOrder without a test.
ExpertManifest decodeManifest(std::string_view bytes) {
    try {
        return ExpertManifest::decode(bytes, {.expertOrder = UnitManifestRules::ExpertOrder::required});
    } catch (const std::exception& error) {
        refuseExpertUnit(std::string("manifest.json could not be decoded: ") + error.what());
    }
}

struct ProjectionShape {
    std::int64_t rows = 0;
    std::int64_t cols = 0;
};

// w2 maps the intermediate width back to the hidden one, so its rows and columns are swapped
// against the other projections. With hidden size 8 and intermediate size 4, w2 is 8x4 and the
// others are 4x8.
ProjectionShape expectedShape(const DeepSeekV4ExpertGeometry& g, ExpertProjection projection) {
    if (projection == ExpertProjection::w2) {
        return {g.hiddenSize, g.intermediateSize};
    }
    return {g.intermediateSize, g.hiddenSize};
}

bool isExpectedStack(const QuantizedTileContainer::Layout& layout, const UnitManifestFile& file,
                     const ProjectionShape& shape, std::int64_t expertCount) {
    const TileGeometry& g = layout.geometry;
    // The order matters here: tileDigests is tested before its size is read. An optional manifest
    // field that is empty compares unequal to a value, so it fails the match instead of being
    // read.
    return g.quantMode == TileQuantMode::mxfp4 && g.bits == 4 && g.groupSize == 32 &&
           layout.contentKind == TileContentKind::checkpointDerived && layout.tileDigests &&
           static_cast<std::int64_t>(layout.tileDigests->size()) == expertCount && layout.tileCount == expertCount &&
           g.rows == shape.rows && g.cols == shape.cols && file.rows == shape.rows && file.cols == shape.cols &&
           file.count == expertCount && file.elementBits == 4 && file.group == 32 && file.layout == "mxfp4";
}

}  // namespace

DeepSeekV4ExpertGeometry DeepSeekV4ExpertGeometry::make(std::int64_t hiddenSize, std::int64_t intermediateSize,
                                                        std::int64_t expertCount) {
    if (hiddenSize <= 0 || intermediateSize <= 0 || expertCount <= 0) {
        refuseExpertUnit("hidden, intermediate, and expert dimensions must be positive");
    }
    return DeepSeekV4ExpertGeometry{
        .hiddenSize = hiddenSize, .intermediateSize = intermediateSize, .expertCount = expertCount};
}

// Goes through make so that sizes from a config meet the same positivity rule.
DeepSeekV4ExpertGeometry DeepSeekV4ExpertGeometry::fromConfig(const DeepSeekV4Config& config) {
    return make(config.hiddenSize, config.expertIntermediateSize, config.routedExpertCount);
}

std::string DeepSeekV4ExpertUnit::containerName(const std::string& unitID, ExpertProjection projection) {
    return unitID + "-" + std::string(text(projection)) + ".mxfp4tile";
}

std::shared_ptr<const DeepSeekV4ExpertUnit> DeepSeekV4ExpertUnit::open(
    std::string_view manifestBytes, const std::string& unitID, const std::optional<std::string>& unitFolder,
    ModelFileAccess fileAccess, DeepSeekV4ExpertGeometry geometry, const std::optional<std::string>& sourceRepository,
    const std::optional<std::string>& sourceRevision) {
    const ExpertManifest manifest = decodeManifest(manifestBytes);
    // The id becomes part of file paths and container names below, so it must be a plain path
    // component before anything is built from it.
    if (!isSafePathComponent(unitID) || manifest.unit != unitID) {
        refuseExpertUnit("manifest unit '" + manifest.unit + "' does not match '" + unitID + "'");
    }
    const std::optional<std::int64_t> layer = unitNumber(manifest.unit, "layers");
    if (!layer) {
        refuseExpertUnit("unit '" + manifest.unit + "' is not a layersNN model layer");
    }
    if (const auto refusal =
            unitSourceRefusal(manifest.sourceRepository, manifest.sourceRevision, sourceRepository, sourceRevision)) {
        refuseExpertUnit(*refusal);
    }
    const std::vector<std::int64_t>& expertOrder = *manifest.expertOrder;
    const std::set<std::int64_t> order(expertOrder.begin(), expertOrder.end());
    // Together these tests prove a permutation: n entries, n distinct values, smallest 0 and
    // largest n - 1. For 4 experts {2, 0, 3, 1} passes, while {0, 1, 1, 3} has 3 distinct values
    // and is refused. The sizes are compared before the ends of the set are read.
    if (static_cast<std::int64_t>(expertOrder.size()) != geometry.expertCount ||
        static_cast<std::int64_t>(order.size()) != geometry.expertCount || *order.begin() != 0 ||
        *order.rbegin() != geometry.expertCount - 1) {
        refuseExpertUnit("expert_order must list every id in 0..<" + std::to_string(geometry.expertCount) +
                         " exactly once");
    }
    // The map points into manifest.files, so the manifest must stay alive and unchanged until the
    // loop over the projections is done.
    std::map<std::string, const UnitManifestFile*> byName;
    for (const UnitManifestFile& file : manifest.files) {
        if (!isSafePathComponent(file.name) || !byName.emplace(file.name, &file).second) {
            refuseExpertUnit("manifest contains an unsafe or repeated file name '" + file.name + "'");
        }
    }
    // Tile i holds the single expert expertOrder[i], so an order of {2, 0, 1} gives {{2}, {0},
    // {1}}. The same table serves every projection, which keeps an expert at one tile index in all
    // its containers.
    std::vector<std::vector<std::int64_t>> tileExperts;
    for (const std::int64_t expert : expertOrder) {
        tileExperts.push_back({expert});
    }
    std::vector<RoutedExpertContainers::Entry> entries;
    for (const ExpertProjection projection : allExpertProjections) {
        const std::string name = containerName(unitID, projection);
        const auto found = byName.find(name);
        if (found == byName.end() || found->second->kind != "tile-container") {
            refuseExpertUnit("manifest has no expert container '" + name + "'");
        }
        const UnitManifestFile& file = *found->second;
        // Tested apart from isExpectedStack, which would also fail on an empty field, so that the
        // error says the geometry is missing and not that it is wrong.
        if (!file.rows || !file.cols || !file.count || !file.elementBits || !file.group || !file.layout) {
            refuseExpertUnit(name + " omits its container geometry");
        }
        const std::string path =
            unitFolder ? (std::filesystem::path(*unitFolder) / name).string() : unitID + "/" + name;
        PayloadTileContainer container = readPayloadTileContainer(fileAccess, path, file);
        if (container.refusal) refuseExpertUnit(*container.refusal);
        QuantizedTileContainer::Layout layout = std::move(container.layout);
        const ProjectionShape shape = expectedShape(geometry, projection);
        if (!isExpectedStack(layout, file, shape, geometry.expertCount)) {
            refuseExpertUnit(name + " is not the expected checkpoint-derived MXFP4 " + std::to_string(shape.rows) +
                             "x" + std::to_string(shape.cols) + " expert stack");
        }
        // The layout is moved away here, so any check that needs it has to come before this line.
        entries.emplace_back(*layer, projection, path, std::move(layout), 1, shape.rows, shape.cols, tileExperts,
                             fileAccess);
    }
    auto containers = std::make_shared<const RoutedExpertContainers>(unitID, std::move(entries));
    // The constructor is private, which rules out std::make_shared; the object is filled through a
    // non-const pointer and handed out as const.
    std::shared_ptr<DeepSeekV4ExpertUnit> unit(new DeepSeekV4ExpertUnit());
    unit->unitID_ = manifest.unit;
    unit->layer_ = *layer;
    unit->sourceRepository_ = manifest.sourceRepository;
    unit->sourceRevision_ = manifest.sourceRevision;
    unit->geometry_ = geometry;
    unit->containers_ = std::move(containers);
    return unit;
}

}  // namespace corvane
