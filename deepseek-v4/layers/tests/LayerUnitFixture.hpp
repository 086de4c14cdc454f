// The fixture of the layer-unit tests: the generated artifact's layer and expert units (file opens
// counted, one phase accounting shared by the units a test opens) and the expert backend over a
// unit's reads.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "deepseek-v4/artifacts/testing/RepackedArtifact.hpp"
#include "deepseek-v4/artifacts/testing/V4UnitFileOpening.hpp"
#include "deepseek-v4/layers/CompressedIndexedBlockUnit.hpp"
#include "deepseek-v4/layers/tests/CheckpointWeights.hpp"
#include "deepseek-v4/layers/tests/LayerTestSupport.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/pipelined/PipelinedRoutedExpertBackend.hpp"

namespace corvane::v4test {

inline std::string unitName(std::int64_t layer) {
    return layer < 10 ? "layers0" + std::to_string(layer) : "layers" + std::to_string(layer);
}

inline const v4reference::V4ReferenceCheckpoint& artifactCheckpoint() {
    static const v4reference::V4ReferenceCheckpoint checkpoint(testing_v4::repackedCheckpoint().string());
    return checkpoint;
}

// The expert unit's backend over the layer unit's reads (its files registered there).
inline std::shared_ptr<PipelinedRoutedExpertBackend> unitExperts(
    const std::shared_ptr<DeepSeekV4LayerArtifact>& unit, const std::shared_ptr<const DeepSeekV4ExpertUnit>& experts) {
    return deepSeekV4ExpertBackend(unit->reads(), {experts->containers()}, 1, unit->phaseAccounting());
}

struct LayerUnit : ::testing::Test {
    const DeepSeekV4Config& config = unitConfig();
    int opens = 0;
    std::shared_ptr<DeepSeekV4PhaseAccounting> phases = std::make_shared<DeepSeekV4PhaseAccounting>(nullptr);

    std::shared_ptr<DeepSeekV4LayerArtifact> layerUnit(std::int64_t layer, bool uncachedReads = false) {
        const std::filesystem::path folder = testing_v4::repackedArtifact() / unitName(layer);
        DeepSeekV4LayerArtifact::OpenOptions options;
        options.unitFolder = folder.string();
        options.phaseAccounting = phases;
        const ModelFileAccess::Opener inner = options.fileAccess.opener;
        options.fileAccess.opener = [this, inner](const std::string& path) {
            ++opens;
            return inner(path);
        };
        auto unit = DeepSeekV4LayerArtifact::open(testing_v4::readManifest(folder).dump(), unitName(layer), options);
        if (uncachedReads) {
            // A pipeline of the unit's own that keeps the weights out of the page cache.
            ReadPipelineConfiguration reads = unit->defaultReadsConfiguration();
            reads.noCache = true;
            unit->attachReads(DeepSeekV4WeightReads::deferred(reads, unit->fileAccess(), layer + 1));
        }
        return unit;
    }
    std::shared_ptr<const DeepSeekV4ExpertUnit> expertUnit(std::int64_t layer) {
        const std::filesystem::path folder = testing_v4::repackedArtifact() / unitName(layer);
        return testing_v4::openExpertUnitFile((folder / "manifest.json").string(),
                                              DeepSeekV4ExpertGeometry::fromConfig(config));
    }
    DeepSeekV4CompressedIndexedBlock::Geometry geometry(std::int64_t layer) {
        namespace B = DeepSeekV4CompressedIndexedBlock;
        return B::Geometry::make(config, layer, layer == 1 ? B::RoutingKind::tokenHash : B::RoutingKind::learned);
    }
};

}  // namespace corvane::v4test
