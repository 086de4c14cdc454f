// The chat's own verification of a model folder as it stands on disk, for runners that open an
// artifact only through a rooted runtime authority: every regular file below the folder is
// opened below the folder's descriptor without following links, hashed (SHA-256) and its size and
// identity recorded, and the folder's "index.json" names the source repository and revision the
// evidence pins. Nothing is compared with the hub: the check proves that the runner reads the
// files that were hashed, not that they are the published ones.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "catalog/identity/ModelIdentity.hpp"
#include "verification/filesystem/FilesystemProbes.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"
#include "verification/runtime/ArtifactVerificationRoot.hpp"

namespace corvane {

struct LocalFolderVerification {
    std::shared_ptr<const ArtifactRuntimeAuthority> authority;
    std::int64_t fileCount = 0;
    std::uint64_t bytes = 0;

    // "verified <n> files (<size>) of <folder> by size and SHA-256 as they stand on disk: a local
    // check, not against the hub"
    std::string line() const;
};

// The folder held open as the verification holds it: the standardised path, neither "/" (a
// ChatModelFileError) nor a link (the root's ArtifactFilesystemEvidenceError).
std::shared_ptr<const ArtifactVerificationRoot> openModelFolder(const std::string& folder);

// The authority over `folder` for `model`. Symbolic links and other entries that are neither
// regular files nor folders are left out (the runner never opens them). `cancelled` is asked
// between reads. Throws ChatModelFileError "<folder>: ..." for a folder that is "/" or whose
// "index.json" is missing or names no single source repository with a 40-digit revision,
// ArtifactFilesystemEvidenceError (a file with more than one link, one that changed while it was
// hashed, a volume without persistent file identities), CancellationError, FileError.
LocalFolderVerification verifyFolderAsItStands(const std::string& folder, const ModelID& model,
                                               const std::function<bool()>& cancelled = {},
                                               const ArtifactFilesystemProbes& probes = productionFilesystemProbes());

// The same check of a container folder, whose "manifest.json" is its index: the evidence pins the
// local publication name `publication` at the first 40 digits of the manifest's SHA-256, instead
// of a source the index names.
// Throws as verifyFolderAsItStands does, and ChatModelFileError "<folder>: holds no manifest.json
// ..." or "<folder>/manifest.json is not a container manifest".
LocalFolderVerification verifyContainerFolderAsItStands(
    const std::string& folder, const ModelID& model, const std::string& publication,
    const std::function<bool()>& cancelled = {}, const ArtifactFilesystemProbes& probes = productionFilesystemProbes());

}  // namespace corvane
