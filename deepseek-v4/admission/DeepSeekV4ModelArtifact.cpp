/*
 * Admits a whole model publication: configuration and index bytes become a schedule, a layer and
 * an expert unit per main layer, and one global unit, each tested against the index before the
 * artifact is returned. Cheap tests come first: the configuration, the schedule, the index and
 * every unit's manifest pass before a layer unit is opened. Refusals are thrown, so a caller gets
 * a complete artifact or none. Afterwards the artifact hands its units two shared objects, the
 * weight reads, which can be replaced, and a pinned tier, which is installed once.
 */
#include "deepseek-v4/admission/DeepSeekV4ModelArtifact.hpp"

#include <limits>

#include "deepseek-v4/admission/AuxiliaryUnits.hpp"
#include "deepseek-v4/admission/DeepSeekV4ReadArenaPlan.hpp"
#include "deepseek-v4/admission/ManifestSummary.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

namespace {

[[noreturn]] void refuseModelArtifact(std::string message) {
    throw DeepSeekV4Error(DeepSeekV4Error::Artifact{std::move(message)});
}

// What every unit opener is handed unchanged: the file access, the accountings, the diagnostics and
// the source the index declares.
template <typename Options>
Options unitOptions(const DeepSeekV4ModelArtifact::Inputs& inputs, const DeepSeekV4ArtifactIndex& index) {
    Options options;
    options.fileAccess = inputs.fileAccess;
    options.phaseAccounting = inputs.phaseAccounting;
    options.diagnostics = inputs.diagnostics;
    options.indexSourceRepository = index.sourceRepository;
    options.indexSourceRevision = index.sourceRevision;
    return options;
}

}  // namespace

// Gives the manifest bytes by unit id, for every unit of the index, auxiliary ones included. The
// auxiliary units are admitted before the first read, so an unsupported publication is refused
// without reading a manifest.
std::map<std::string, std::string> DeepSeekV4ModelArtifact::readManifests(
    const DeepSeekV4Config& config, const DeepSeekV4ArtifactIndex& index, std::int64_t perManifestBound,
    std::int64_t totalBound, const std::function<void()>& checkCancellation,
    const std::function<std::string(const std::string&)>& readManifest) {
    (void)admitAuxiliaryUnits(config, index);
    std::map<std::string, std::string> manifests;
    std::int64_t total = 0;
    for (const DeepSeekV4ArtifactIndex::Unit& unit : index.units) {
        // The callback returns nothing, so it can stop the work only by throwing; asking once per
        // unit bounds the wait to one manifest.
        checkCancellation();
        std::string bytes = readManifest(unit.id);
        if (bytes.empty() || bytes.size() > static_cast<std::uint64_t>(perManifestBound)) {
            refuseModelArtifact(unit.id + "/manifest.json is empty or exceeds " + std::to_string(perManifestBound) +
                                " bytes");
        }
        // The sum is tested before total takes it, and an overflowing sum is refused like one over
        // the bound. With a bound of 100 and 60 bytes so far, a manifest of 50 gives 110 and
        // throws, while one of 40 gives exactly 100 and passes.
        const auto sum = checkedAdd(total, static_cast<std::int64_t>(bytes.size()));
        if (!sum || *sum > totalBound) {
            refuseModelArtifact("publication manifests exceed the " + std::to_string(totalBound) + "-byte bound");
        }
        total = *sum;
        // Must come before the move below, which gives the bytes away.
        checkManifestAgainstIndex(bytes, unit, index);
        manifests.emplace(unit.id, std::move(bytes));
    }
    return manifests;
}

std::shared_ptr<DeepSeekV4ModelArtifact> DeepSeekV4ModelArtifact::open(std::string_view configBytes,
                                                                       std::string_view indexBytes,
                                                                       const Inputs& inputs) {
    // Built in a private object that only reaches the caller when every step passed; on a throw
    // it and every unit it holds are released.
    std::shared_ptr<DeepSeekV4ModelArtifact> artifact(new DeepSeekV4ModelArtifact());
    const DeepSeekV4Config config = DeepSeekV4Config::load(configBytes);
    artifact->plan_ = DeepSeekV4ModelSchedule{config, inputs.planner(config)};
    artifact->index_ = DeepSeekV4ArtifactIndex::decode(indexBytes, config);
    const DeepSeekV4ArtifactIndex& index = artifact->index_;
    std::map<std::string, std::string> manifests = readManifests(
        config, index, manifestByteBound, publicationManifestByteBound, inputs.checkCancellation, inputs.readManifest);

    const DeepSeekV4ExpertGeometry expertGeometry =
        DeepSeekV4ExpertGeometry::make(config.hiddenSize, config.expertIntermediateSize, config.routedExpertCount);
    // The shorter length keeps both subscripts in range. A shortfall is left to the completeness
    // test after the loop: with 61 configured layers and 60 units, 60 pairs are opened and the
    // count then disagrees.
    const std::size_t pairs = std::min(artifact->plan_.layers.size(), index.mainLayerUnits.size());
    for (std::size_t i = 0; i < pairs; ++i) {
        inputs.checkCancellation();
        const DeepSeekV4ArtifactIndex::Unit& unit = index.mainLayerUnits[i];
        const std::string& manifest = manifests.at(unit.id);
        auto options = unitOptions<DeepSeekV4LayerArtifact::OpenOptions>(inputs, index);
        options.tileDigestPolicy = inputs.tileDigestPolicy;
        // The layer unit and the expert unit are opened from the same manifest bytes under the
        // same id, so both describe one unit of the index.
        std::shared_ptr<DeepSeekV4LayerArtifact> layerUnit =
            DeepSeekV4LayerArtifact::open(manifest, unit.id, std::move(options));
        std::shared_ptr<const DeepSeekV4ExpertUnit> expertUnit =
            DeepSeekV4ExpertUnit::open(manifest, unit.id, std::nullopt, inputs.fileAccess, expertGeometry,
                                       index.sourceRepository, index.sourceRevision);
        if (layerUnit->manifestFileCount() != unit.fileCount || layerUnit->manifestBytes() != unit.bytes) {
            refuseModelArtifact(unit.id + " payload accounting disagrees with index.json");
        }
        const auto& layerPlan = artifact->plan_.layers[i];
        // The kind's weight test runs once per contract key and layer unit.
        DeepSeekV4LayerContract contract = layerPlan->contract(layerUnit, expertUnit, config.vocabularySize);
        (void)layerUnit->admitContract(contract.key, std::move(contract.keepAlive), contract.weightTest);
        // The units are moved away here, so the accounting test and the contract, which read them,
        // have to come earlier.
        artifact->layers_.push_back(Layer{layerPlan, std::move(layerUnit), std::move(expertUnit)});
    }

    // Position i must hold layer i in the schedule entry, the layer unit and the expert unit
    // alike. Comparing with the position catches gaps, repeats and swaps: layers 0, 2, 1 have the
    // right count but fail at position 1.
    bool complete = static_cast<std::int64_t>(artifact->layers_.size()) == config.numberOfLayers;
    for (std::size_t i = 0; complete && i < artifact->layers_.size(); ++i) {
        const Layer& layer = artifact->layers_[i];
        const auto expected = static_cast<std::int64_t>(i);
        complete = layer.plan->layer() == expected && layer.artifact->layer() == expected &&
                   layer.expertUnit->layer() == expected;
    }
    if (!complete) refuseModelArtifact("admitted layers are not the complete consecutive model schedule");

    inputs.checkCancellation();
    const std::string& globalManifest = manifests.at(index.globalUnit.id);
    const DeepSeekV4GlobalArtifact::Geometry geometry =
        DeepSeekV4GlobalArtifact::Geometry::fromConfig(config, inputs.maximumHeadRowsPerRead);
    auto globalOptions = unitOptions<DeepSeekV4GlobalArtifact::OpenOptions>(inputs, index);
    artifact->global_ =
        DeepSeekV4GlobalArtifact::open(globalManifest, index.globalUnit.id, geometry, std::move(globalOptions));
    if (artifact->global_->manifestFileCount() != index.globalUnit.fileCount ||
        artifact->global_->manifestBytes() != index.globalUnit.bytes) {
        refuseModelArtifact("global00 payload accounting disagrees with index.json");
    }

    // Collected without tests, since readManifests has already admitted the same index.
    artifact->auxiliaryUnits_ = collectAuxiliaryUnits(index);
    artifact->phaseAccounting_ = inputs.phaseAccounting;
    // Nothing is mapped until the first read: a run attaches its own reads before that.
    artifact->attachReads(DeepSeekV4WeightReads::deferred(artifact->defaultReadsConfiguration(), inputs.fileAccess,
                                                          static_cast<std::int64_t>(artifact->layers_.size())));
    return artifact;
}

ReadPipelineConfiguration DeepSeekV4ModelArtifact::defaultReadsConfiguration() const {
    return DeepSeekV4ReadArenaPlan::of(*this, defaultExpertTiles, 0).pipelineConfiguration(4, false);
}

// One reads object is shared by the layer units and the global unit. A later call replaces it in
// all of them, so they do not end up on different reads. In open this has to follow the filling of
// the layers and the global unit, because units added later would get no reads.
void DeepSeekV4ModelArtifact::attachReads(std::shared_ptr<DeepSeekV4WeightReads> reads) {
    reads_ = std::move(reads);
    for (const Layer& layer : layers_) layer.artifact->attachReads(reads_);
    if (global_) global_->attachReads(reads_);
}

// The first call that asks for something decides: once a tier is stored, later calls return at
// once, even with other layers or another budget. An empty layer set without the output head
// stores nothing, so a later call can still install a tier.
void DeepSeekV4ModelArtifact::installPinnedTier(const std::set<std::int64_t>& layers, std::uint64_t budgetBytes,
                                                bool pinsOutputHead) {
    if ((layers.empty() && !pinsOutputHead) || pinnedTier_) return;
    auto tier = std::make_shared<DeepSeekV4PinnedWeightCache>(layers, budgetBytes, pinsOutputHead);
    for (const Layer& layer : layers_) {
        // The first tier attached to a unit stays.
        if (layers.contains(layer.artifact->layer()) && !layer.artifact->pinnedTier()) {
            layer.artifact->attachPinnedTier(tier);
        }
    }
    if (pinsOutputHead && !global_->pinnedTier()) global_->attachPinnedTier(tier);
    // Stored last, so a throw while attaching leaves the member empty and does not block another
    // call.
    pinnedTier_ = std::move(tier);
}

std::optional<DeepSeekV4PinnedTierMetrics> DeepSeekV4ModelArtifact::pinnedTierMetrics() const {
    if (!pinnedTier_) return std::nullopt;
    return pinnedTier_->metrics();
}

// The resident head is released even when no tier was installed. The tier object itself stays, so
// its metrics can still be asked for and installPinnedTier still does nothing.
void DeepSeekV4ModelArtifact::releasePinnedTier() {
    global_->releaseResidentHead();
    if (pinnedTier_) pinnedTier_->releaseAll();
}

}  // namespace corvane
