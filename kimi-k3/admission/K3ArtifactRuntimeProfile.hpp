// The two facts about an installed K3 artifact that memory planning needs before any run: its byte
// census (per-layer stored and resident bytes, the expert geometry, the deterministic bytes read
// per token, the globals figures: the flagship's, or the copy's own) and the size of its generation
// state. Measured from the artifact through the same resolution, rooted mirror and translation a
// run uses, in scratch folders of a preparation folder that are gone again when the measurement
// returns or fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kimi-k3/admission/K3ManifestFloor.hpp"
#include "kimi-k3/forward/K3GenerationStateMemory.hpp"
#include "kimi-k3/source/ArtifactWeightSource.hpp"
#include "model-config/k3/TinyK3Config.hpp"
#include "model-weights/ModelFileAccess.hpp"
#include "runners/resources/ScenarioResources.hpp"
#include "runs/contract/RunContract.hpp"
#include "runs/memory/ArtifactCensus.hpp"

namespace corvane {

// Checks the translated manifests in a folder against the configuration (reading through the file
// access when given, decoding coded files with the resources when given) and takes their census;
// throws TinyK3Error configuration when they disagree. The weight source's check in production.
using K3TranslatedArtifactCheck = std::function<ArtifactWeightSource::MetadataCensus(
    const std::string& translatedPath, const TinyK3Config& config, const std::optional<ModelFileAccess>& fileAccess,
    const CodedDecodeResources* decodeResources)>;

// Where a measured census takes its globals figures from: the flagship's published figures (the
// product's planning of a published K3), or the copy's own global files (a generated model).
enum class K3CensusGlobals { flagship, fromCopy };

struct K3ArtifactRuntimeProfile {
    ArtifactCensus census;
    K3GenerationStateMemory generationState;
    // Measured only with the copy's own globals: the configuration the copy runs with, and its
    // stated-scale floor's weight-dependent part at per-expert reads.
    std::optional<TinyK3Config> config = std::nullopt;
    std::optional<K3ManifestFloor> manifestFloor = std::nullopt;

    // The preparation folder's place inside the user's caches folder.
    static constexpr std::string_view preparationFolderName = "corvane/runtime-preparation";

    // Measures the artifact, in order: the preparation folder (created with its intermediate
    // folders, 0700; its abandoned scratch folders cleared); a rooted mirror in it when the
    // reference carries a runtime authority (its reference and file access are used from then on);
    // the resolution; for a published artifact a "k3-census-<UUID>" folder (0700) receiving the
    // translated manifests (blob references by artifact reference with file access, by absolute
    // path without); for a coded container decode resources of one read per path and one worker;
    // the translated check; the census with the flagship's globals figures and, as the deterministic
    // bytes a token reads, the bytes the layers store plus the globals read per token
    // (artifactNotReady "the artifact's deterministic byte census exceeds UInt64.max" on overflow);
    // the generation state. The decode resources are shut down and the
    // census and mirror folders removed before it returns, and before any error propagates.
    static K3ArtifactRuntimeProfile measure(const ArtifactReference& artifact,
                                            const std::filesystem::path& preparationDirectory,
                                            const ScenarioResourceLookup& resources = scenarioResources());
    // The same with another translated check (tests).
    static K3ArtifactRuntimeProfile measure(const ArtifactReference& artifact,
                                            const std::filesystem::path& preparationDirectory,
                                            const K3TranslatedArtifactCheck& check,
                                            const ScenarioResourceLookup& resources = scenarioResources());
    // The same with the globals figures taken as `globals` says. From the copy: the globals store
    // the embedding table, the output head and the final vectors as their files hold them (decoded
    // for a coded container), and a token reads the whole output head and one embedding row.
    static K3ArtifactRuntimeProfile measure(const ArtifactReference& artifact,
                                            const std::filesystem::path& preparationDirectory, K3CensusGlobals globals,
                                            const ScenarioResourceLookup& resources = scenarioResources());

    bool operator==(const K3ArtifactRuntimeProfile& other) const;
};

}  // namespace corvane
