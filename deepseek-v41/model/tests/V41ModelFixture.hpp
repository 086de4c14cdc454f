// Test support of the model driver: the seeded unit artifact opened as weight source, its Engram
// row-address source over the generated constants, and the model built over them.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"
#include "deepseek-v41/engram/DeepSeekV41EngramIndexSource.hpp"
#include "deepseek-v41/model-artifact/DeepSeekV41ModelArtifact.hpp"
#include "deepseek-v41/model/DeepSeekV41Model.hpp"
#include "deepseek-v41/testing/V41GeneratedEngram.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"

namespace corvane::v41modeltesting {

using namespace v41testing;

// The chat preset's artifact (seeded as the unit one), generated once per build tree.
inline const std::filesystem::path& chatArtifact() {
    static const std::filesystem::path folder = testing_support::cachedTestArtifact(
        {"v41-chat", "v41-tiny-generate chat seed " + std::to_string(artifactSeed) + " pairs; layout 3"},
        [](const std::filesystem::path& into) {
            (void)v41generator::writeV41TinyArtifact(
                v41generator::planV41TinyArtifact({v41generator::V41TinyPreset::chat, artifactSeed}), into);
        });
    return folder;
}

inline const DeepSeekV41Config& unitConfig() {
    static const DeepSeekV41Config value = DeepSeekV41Config::fromDirectory(goodArtifact().string());
    return value;
}

// The generated artifact at `folder`, opened with a phase accounting.
inline std::shared_ptr<DeepSeekV41ModelArtifact> openArtifactAt(
    const std::filesystem::path& folder, const DeepSeekV41Config& config,
    std::shared_ptr<DeepSeekV4PhaseAccounting> accounting = nullptr) {
    DeepSeekV41ModelArtifact::OpenOptions options;
    options.config = config;
    options.indexData = fileText(folder / "index.json");
    options.fileAccess = rootedAccess(folder);
    options.headWindowRows = 16;
    options.readAccounting = std::make_shared<DeepSeekV4ReadAccounting>();
    options.phaseAccounting =
        accounting ? accounting
                   : std::make_shared<DeepSeekV4PhaseAccounting>(std::make_shared<DeepSeekV4EvalCensusCounter>(false));
    options.unitManifest = [folder](const std::string& unit) { return manifestText(folder, unit); };
    return DeepSeekV41ModelArtifact::open(std::move(options));
}

inline std::shared_ptr<DeepSeekV41ModelArtifact> openUnitArtifact(
    std::shared_ptr<DeepSeekV4PhaseAccounting> accounting = nullptr) {
    return openArtifactAt(goodArtifact(), unitConfig(), std::move(accounting));
}

inline std::shared_ptr<DeepSeekV41WeightSource> unitWeightSource(
    std::shared_ptr<DeepSeekV4PhaseAccounting> accounting = nullptr) {
    return openUnitArtifact(std::move(accounting));
}

inline const v41testing::V41GeneratedEngram& unitEngram() {
    static const v41testing::V41GeneratedEngram value = v41testing::readGeneratedEngram(goodArtifact());
    return value;
}

// The production index source over the constants and classes the artifact was generated with.
inline DeepSeekV41Model::EngramIndexFactory generatedEngramRows(const DeepSeekV41Config& config) {
    return [config] { return v41testing::makeIndexSource(unitEngram(), config); };
}

struct ModelOptions {
    std::int64_t positionCount = 96;
    DeepSeekV41ExpertActivation activation = DeepSeekV41ExpertActivation::referenceFP8;
};

inline std::unique_ptr<DeepSeekV41Model> makeUnitModel(
    std::shared_ptr<DeepSeekV41WeightSource> source, const ModelOptions& options = {},
    std::shared_ptr<DeepSeekV4PhaseAccounting> accounting = nullptr) {
    return std::make_unique<DeepSeekV41Model>(unitConfig(), std::move(source), generatedEngramRows(unitConfig()),
                                              options.positionCount, options.activation, std::move(accounting),
                                              DeepSeekV4Diagnostics{});
}

// A generated artifact folder opened: its configuration, weight source and Engram constants, and a
// model over them.
struct OpenedModel {
    DeepSeekV41Config config;
    std::shared_ptr<DeepSeekV41WeightSource> source;
    v41testing::V41GeneratedEngram engram;
};

inline OpenedModel openFolder(const std::filesystem::path& folder) {
    OpenedModel opened{DeepSeekV41Config::fromDirectory(folder.string()), nullptr,
                       v41testing::readGeneratedEngram(folder)};
    opened.source = openArtifactAt(folder, opened.config);
    return opened;
}

inline std::unique_ptr<DeepSeekV41Model> modelOver(const OpenedModel& opened) {
    const DeepSeekV41Config config = opened.config;
    const v41testing::V41GeneratedEngram* engram = &opened.engram;
    return std::make_unique<DeepSeekV41Model>(
        config, opened.source, [engram, config] { return v41testing::makeIndexSource(*engram, config); }, 96,
        DeepSeekV41ExpertActivation::referenceFP8, nullptr, DeepSeekV4Diagnostics{});
}

inline double largestMagnitude(const std::vector<double>& logits) {
    double largest = 0;
    for (const double v : logits) largest = std::max(largest, std::fabs(v));
    return largest;
}

// The reference's top-1 minus top-2 logit.
inline double topGap(const std::vector<double>& logits) {
    double first = -INFINITY, second = -INFINITY;
    for (const double v : logits) {
        if (v > first) {
            second = first;
            first = v;
        } else if (v > second) {
            second = v;
        }
    }
    return first - second;
}

// One weight source and one model over it, shared by the tests of a process.
struct SharedUnitModel {
    std::shared_ptr<DeepSeekV41WeightSource> source = unitWeightSource();
    std::unique_ptr<DeepSeekV41Model> model = makeUnitModel(source);
};

inline SharedUnitModel& shared() {
    static SharedUnitModel value;
    return value;
}

// The ids 1 + (i·7 mod (V − 1)) for i < n: spread over the vocabulary, never 0.
inline std::vector<std::int64_t> promptIDs(std::int64_t n, std::int64_t vocabulary) {
    std::vector<std::int64_t> ids;
    for (std::int64_t i = 0; i < n; ++i) ids.push_back(1 + (i * 7 + 3) % (vocabulary - 1));
    return ids;
}

}  // namespace corvane::v41modeltesting
