// An admitted DeepSeek V4 model: the configuration and its main-layer schedule, the decoded
// "index.json", every main-layer unit with its routed experts and the global unit, all opened and
// tested against the index before any weight is used, the reads every unit goes through (one read
// pipeline for the whole model) and the run's accountings. Admission hands out a whole model or
// throws and keeps nothing. The pinned tier and the reads are the only fields that change
// afterwards (the tier installed at most once and released at the run's end; the run's reads
// attached before its first read), on the run's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "deepseek-arithmetic/CompiledSinkhornCache.hpp"
#include "deepseek-v4/admission/DeepSeekV4LayerSchedule.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4ArtifactIndex.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4ExpertUnit.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4GlobalArtifact.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4LayerArtifact.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4WeightReads.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/pinned/DeepSeekV4PinnedTierMetrics.hpp"
#include "experts/pinned/DeepSeekV4PinnedWeightCache.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "model-config/digest/TileDigestPolicy.hpp"
#include "model-weights/ModelFileAccess.hpp"

namespace corvane {

// The configuration and its main-layer schedule (element i is layer i), as admission sees it; the
// layer kinds' own plan of the same model carries their geometries.
struct DeepSeekV4ModelSchedule {
    DeepSeekV4Config config;
    std::vector<std::shared_ptr<const DeepSeekV4LayerSchedule>> layers;
};

class DeepSeekV4ModelArtifact {
public:
    struct Layer {
        std::shared_ptr<const DeepSeekV4LayerSchedule> plan;
        std::shared_ptr<DeepSeekV4LayerArtifact> artifact;
        std::shared_ptr<const DeepSeekV4ExpertUnit> expertUnit;
    };

    // What admission reads and hands on, in the order it uses them.
    struct Inputs {
        // Handed unchanged to every unit opener.
        ModelFileAccess fileAccess = ModelFileAccess::defaultAccess();
        TileDigestPolicy tileDigestPolicy = TileDigestPolicy::verifyEveryLoad();
        // Rows of the output head read at once (the global geometry states its limits).
        std::int64_t maximumHeadRowsPerRead = 0;
        std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting;
        DeepSeekV4Diagnostics diagnostics;
        // Throws when the run has been stopped; asked before every manifest read, every main
        // layer and the global unit.
        std::function<void()> checkCancellation;
        // The bytes of "<unit id>/manifest.json", or throws.
        std::function<std::string(const std::string& unitID)> readManifest;
        // The layer kinds' schedule of a configuration.
        DeepSeekV4SchedulePlanner planner;
    };

    // Manifest size bounds: one manifest, and all of a publication's together.
    static constexpr std::int64_t manifestByteBound = 8'388'608;
    static constexpr std::int64_t publicationManifestByteBound = 67'108'864;

    // Admits the model or throws the first failure (DeepSeekV4Error, or the error of the
    // configuration, the index, a unit opener, a contract test, the cancellation test or the
    // manifest reader, unchanged). Everything opened is released on failure.
    static std::shared_ptr<DeepSeekV4ModelArtifact> open(std::string_view configBytes, std::string_view indexBytes,
                                                         const Inputs& inputs);

    // Reads every unit's manifest once, in index order, and tests it against the index (after the
    // auxiliary units' tests). Nothing is read after a manifest crosses the total bound.
    static std::map<std::string, std::string> readManifests(
        const DeepSeekV4Config& config, const DeepSeekV4ArtifactIndex& index, std::int64_t perManifestBound,
        std::int64_t totalBound, const std::function<void()>& checkCancellation,
        const std::function<std::string(const std::string&)>& readManifest);

    // Attaches one pinned tier to the listed layers' units and, when the head is pinned, to the
    // global unit; does nothing when there is nothing to pin or a tier is already installed.
    void installPinnedTier(const std::set<std::int64_t>& layers, std::uint64_t budgetBytes, bool pinsOutputHead);
    std::optional<DeepSeekV4PinnedTierMetrics> pinnedTierMetrics() const;
    // Releases the global unit's resident head, then the tier's tensors; the tier stays attached.
    void releasePinnedTier();

    // The reads of every unit: from admission a pipeline of the model's own, made at its first read
    // and sized by the read arena plan at its defaults; a run attaches its own before reading.
    const std::shared_ptr<DeepSeekV4WeightReads>& reads() const { return reads_; }
    void attachReads(std::shared_ptr<DeepSeekV4WeightReads> reads);
    // The model's own pipeline: the read arena of defaultExpertTiles slots, no read-ahead tiles.
    static constexpr std::int64_t defaultExpertTiles = 24;
    ReadPipelineConfiguration defaultReadsConfiguration() const;

    const DeepSeekV4ModelSchedule& plan() const { return plan_; }
    const DeepSeekV4ArtifactIndex& index() const { return index_; }
    const std::vector<Layer>& layers() const { return layers_; }
    const std::shared_ptr<DeepSeekV4GlobalArtifact>& global() const { return global_; }
    const std::vector<DeepSeekV4ArtifactIndex::Unit>& auxiliaryUnits() const { return auxiliaryUnits_; }
    const std::shared_ptr<DeepSeekV4PhaseAccounting>& phaseAccounting() const { return phaseAccounting_; }
    const std::shared_ptr<DeepSeekV4PinnedWeightCache>& pinnedTier() const { return pinnedTier_; }
    // The model's compiled hyper-connection splits, which every pass over it shares (filled at
    // their first use, under the cache's own lock).
    CompiledSinkhornCache& compiledSinkhorn() const { return *compiledSinkhorn_; }

    DeepSeekV4ModelArtifact(const DeepSeekV4ModelArtifact&) = delete;
    DeepSeekV4ModelArtifact& operator=(const DeepSeekV4ModelArtifact&) = delete;

private:
    DeepSeekV4ModelArtifact() = default;

    DeepSeekV4ModelSchedule plan_;
    DeepSeekV4ArtifactIndex index_;
    std::vector<Layer> layers_;
    std::shared_ptr<DeepSeekV4GlobalArtifact> global_;
    std::vector<DeepSeekV4ArtifactIndex::Unit> auxiliaryUnits_;
    std::shared_ptr<DeepSeekV4WeightReads> reads_;
    std::shared_ptr<DeepSeekV4PhaseAccounting> phaseAccounting_;
    std::shared_ptr<DeepSeekV4PinnedWeightCache> pinnedTier_;
    std::unique_ptr<CompiledSinkhornCache> compiledSinkhorn_ = std::make_unique<CompiledSinkhornCache>();
};

}  // namespace corvane
