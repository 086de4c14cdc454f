// A private folder with a verified K3 artifact's shape, for code that finds its files by path: the
// small metadata documents ("config.json", the layer manifests, also a coded layer's manifest named
// after its folder, "layerNN/layerNN-manifest.json") are copies read through the
// artifact's runtime authority, every weight file is an empty placeholder, and the file access
// opens the real weight files through the authority by repository path. Nothing reads weight
// bytes from the folder; the folder exists from a successful build until the mirror is released.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kimi-k3/admission/K3ScratchFolder.hpp"
#include "model-weights/ModelFileAccess.hpp"
#include "runs/contract/RunContract.hpp"

namespace corvane {

class ArtifactRuntimeAuthority;

class K3RootedArtifactMirror {
public:
    // The largest metadata document copied into the mirror.
    static constexpr std::uint64_t metadataLimitBytes = 67'108'864;

    // Builds the mirror of the verified artifact `reference` in a new "k3-rooted-<UUID>" folder of
    // `directory` (created with its intermediate folders; the mirror folder is 0700), after
    // clearing the scratch folders there that crashed owners left behind. Refusals, in order:
    // no runtime authority (RunError artifactNotReady, "the live K3 runner requires complete
    // rooted verification authority"); the authority's error when its root changed; the folder's
    // FileError; required runtime files missing from the verified set (artifactNotReady, "the
    // verified K3 artifact is missing required runtime files: " and the paths); a metadata file the
    // authority refuses or that is larger than metadataLimitBytes, a write error, or a placeholder
    // that cannot be made (artifactNotReady, "could not prepare the private K3 metadata view for "
    // and the path). No folder remains after a refusal.
    K3RootedArtifactMirror(const ArtifactReference& reference, const std::filesystem::path& directory);
    // Releases the mirror.
    ~K3RootedArtifactMirror();
    K3RootedArtifactMirror(const K3RootedArtifactMirror&) = delete;
    K3RootedArtifactMirror& operator=(const K3RootedArtifactMirror&) = delete;

    // Stands for the artifact from now on: root the mirror folder, no storage scope, the same
    // runtime authority, no auxiliary roots.
    const ArtifactReference& reference() const noexcept { return reference_; }
    // Labelled pathReopen; every open goes through the authority's identity checks and returns a
    // new descriptor the caller closes; its recheck is the authority's of an open file.
    const ModelFileAccess& fileAccess() const noexcept { return fileAccess_; }
    const std::shared_ptr<const ArtifactRuntimeAuthority>& authority() const noexcept {
        return reference_.runtimeAuthority;
    }
    const std::filesystem::path& directory() const noexcept { return reference_.root; }

    // Removes the mirror folder with everything in it (a failure is ignored); later calls do nothing.
    void release() noexcept;

    // Which verified paths the mirror holds: "config.json", everything under "global/", and
    // everything in a "layerNN/" folder (two digits).
    static bool isMirrored(const std::string& repositoryPath);

private:
    std::optional<K3ScratchFolder> folder_;
    ArtifactReference reference_;
    ModelFileAccess fileAccess_;
};

}  // namespace corvane
