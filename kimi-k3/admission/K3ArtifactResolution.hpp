// What a K3 artifact folder holds, found from the folder alone before any weight is opened:
// translated per-layer manifests (a translated artifact) or only the published layer streams of
// its "layerNN" folders (a published artifact, still to be translated); where the global tensors
// lie and whether they are zstd-coded; and which K3 configuration applies, with where it came
// from. Resolution only tests for existence, lists folders and reads the configuration; it
// creates, writes and opens no weight file, so a refusal leaves nothing to undo.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kimi-k3/source/ArtifactWeightSource.hpp"
#include "model-config/k3/TinyK3Config.hpp"
#include "model-weights/ModelFileAccess.hpp"
#include "runners/resources/ScenarioResources.hpp"
#include "runs/contract/RunContract.hpp"

namespace corvane {

struct K3ArtifactResolution {
    // The folder that holds the translated "layerNN-manifest.json" files.
    struct Translated {
        std::filesystem::path directory;
        bool operator==(const Translated&) const = default;
    };
    // The artifact root whose "layerNN" folders hold the published layer streams.
    struct Published {
        std::filesystem::path root;
        bool operator==(const Published&) const = default;
    };
    using Shape = std::variant<Translated, Published>;

    // The three global tensor files: absolute paths, or repository-relative paths ("global/...")
    // when the artifact is read through file access.
    using GlobalFiles = ArtifactWeightSource::GlobalFiles;

    struct Configuration {
        TinyK3Config config;
        std::string origin;
    };

    // The auxiliary roots of an ArtifactReference that resolution consults.
    static constexpr std::string_view translatedRootName = "translated";
    static constexpr std::string_view configRootName = "config";
    // The origin of the scenario library's flagship configuration.
    static constexpr std::string_view bundledConfigOrigin = "BenchScenarios/k3-flagship-config.json";

    Shape shape;
    std::filesystem::path globals;
    GlobalFiles globalFiles;
    bool coded = false;
    TinyK3Config config;
    std::string configOrigin;

    // Resolves the reference's root, in order: the root must be a folder (RunError artifactNotReady,
    // "<root> is not a directory — is the drive mounted and powered?"); a released storage scope is
    // scopeRefused; "global" must be a folder (artifactLayoutMismatch, k3FlagshipLayerStreams, the
    // root); the configuration; coded detection; the global files; then the translated folder: the
    // auxiliary root "translated", the root itself, then "<root>/translated", the first that lists
    // a "layer...-manifest.json" entry. Without one, a named "translated" root is a layout mismatch
    // at that root; otherwise published layer folders make the shape published, and none is a
    // layout mismatch at the root. The configuration of last resort comes from `resources`.
    static K3ArtifactResolution resolve(const ArtifactReference& reference,
                                        const std::optional<ModelFileAccess>& fileAccess,
                                        const ScenarioResourceLookup& resources = scenarioResources());

    // The first configuration source that exists: the auxiliary root "config", "<root>/config.json",
    // then the scenario library's flagship configuration. A source that exists but cannot be read
    // or parsed is artifactNotReady "<path>: <error>"; a failure of the library's configuration is
    // artifactNotReady with its description alone.
    static Configuration configuration(const ArtifactReference& reference,
                                       const ScenarioResourceLookup& resources = scenarioResources());

    // Whether "lm_head.bin.coded" exists in the globals folder. Both output-head files are refused
    // (artifactNotReady, "... (ADR-0025)"); a test that fails for a reason other than absence is
    // artifactNotReady naming the file and the system's error.
    static bool detectCodedGlobals(const std::filesystem::path& globals);

    bool isTranslated() const { return std::holds_alternative<Translated>(shape); }
};

}  // namespace corvane
