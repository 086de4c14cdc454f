#include "chat/LocalFolderVerification.hpp"

#include <fcntl.h>
#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "chat/ChatModelPath.hpp"
#include "hub/digests/FileDigestComputer.hpp"
#include "hub/plans/RepoFile.hpp"
#include "platform/errors/CancellationError.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/ByteSize.hpp"
#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"
#include "verification/evidence/PlanIdentity.hpp"
#include "verification/filesystem/AnchoredOpen.hpp"
#include "verification/index/ArtifactIndexIdentity.hpp"

namespace corvane {

namespace {

namespace fs = std::filesystem;
using E = ArtifactFilesystemEvidenceError;

constexpr const char* indexFileName = "index.json";
// An artifact's index names its units and runtime files: a few kilobytes.
constexpr std::uint64_t indexByteLimit = 8u << 20;
// A container's manifest lists every tensor of the model: tens of megabytes at most.
constexpr std::uint64_t containerManifestByteLimit = 64u << 20;

// The repository-relative paths of the regular files below the folder, in ascending byte order.
std::vector<std::string> regularFilesBelow(const std::string& folder) {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_symlink() || !entry.is_regular_file()) continue;
        paths.push_back(fs::relative(entry.path(), folder).generic_string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The file's SHA-256, read through the descriptor in the digest's sequential 4 MiB reads; the file
// must not change while it is read. What was read is dropped from the page cache behind the reads
// and at the end, so that verifying a model never leaves it cached (the runs that follow read
// around the cache, and the budget's promise is the process's, not the page cache's).
std::string hashedUnchanged(int descriptor, const std::string& path, const ArtifactFilesystemIdentity& before,
                            const std::function<bool()>& cancelled) {
    std::uint64_t checks = 0;
    const auto dropBehind = [descriptor, &checks, &cancelled] {
        // Called before the first read and after each one.
        if (checks++ > 0) {
            (void)::posix_fadvise(descriptor, 0, static_cast<off_t>((checks - 1) * FileDigestComputer::readChunkBytes),
                                  POSIX_FADV_DONTNEED);
        }
        return cancelled && cancelled();
    };
    std::string digest;
    try {
        digest = FileDigestComputer::sha256Hex(descriptor, dropBehind);
    } catch (...) {
        (void)::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
        throw;
    }
    (void)::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
    if (filesystemIdentity(descriptor, path, false) != before) throw E(E::Changed{path});
    return digest;
}

// The index file's bytes, whose digest is the one just recorded for it.
std::string hashedIndexText(const ArtifactVerificationRoot& root, const ArtifactVerifiedFile& recorded,
                            std::uint64_t limit) {
    // Read only when the open file is still the one hashed (readAll compares its identity).
    const ArtifactRootedFile file(recorded.path, openAnchoredRegularFile(recorded.path, root.artifactDescriptor()),
                                  recorded.filesystem);
    const std::vector<std::uint8_t> bytes = file.readAll(limit);
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (sha256Hex(text) != recorded.digest.hex()) throw E(E::Changed{recorded.path});
    return text;
}

// Which file names the folder's index, how it is read, and which repository the evidence pins.
struct IndexReading {
    std::string fileName;
    std::uint64_t byteLimit = 0;
    // The local publication name to pin, at the index digest's first 40 digits; absent: the
    // index's single source.
    std::optional<std::string> publication;
};

LocalFolderVerification verify(const std::string& folder, const ModelID& model, const IndexReading& reading,
                               const std::function<bool()>& cancelled, const ArtifactFilesystemProbes& probes) {
    std::shared_ptr<const ArtifactVerificationRoot> root = openModelFolder(folder);
    const std::string& rootPath = root->rootURL();

    ArtifactVerificationEvidence evidence;
    evidence.model = model;
    evidence.root = filesystemIdentity(root->artifactDescriptor(), rootPath, true);
    if (const auto uuid = probes.descriptorPersistentVolumeIdentity(root->artifactDescriptor(), rootPath)) {
        evidence.persistentVolume = ArtifactPersistentVolumeIdentity{*uuid};
    }
    std::vector<RepoFile> tree;
    for (const std::string& path : regularFilesBelow(rootPath)) {
        if (cancelled && cancelled()) throw CancellationError();
        const OwnedDescriptor fd = openAnchoredRegularFile(path, root->artifactDescriptor());
        const ArtifactFilesystemIdentity identity = filesystemIdentity(fd.get(), path, false);
        const FileDigest digest = FileDigest::sha256(hashedUnchanged(fd.get(), path, identity, cancelled));
        const bool payload = RepoFile::isPayloadPath(path);
        evidence.files.push_back({path, identity.sizeBytes, digest, payload, identity});
        tree.push_back({path, identity.sizeBytes, digest, payload});
        (payload ? evidence.treePayloadFileCount : evidence.treeMetadataFileCount) += 1;
        auto& kindBytes = payload ? evidence.treePayloadBytes : evidence.treeMetadataBytes;
        const auto sum = checkedAdd(kindBytes, identity.sizeBytes);
        if (!sum) throw ChatModelFileError(rootPath + ": the folder's size leaves 64 bits");
        kindBytes = *sum;
    }
    const auto total = checkedAdd(evidence.treePayloadBytes, evidence.treeMetadataBytes);
    if (!total) throw ChatModelFileError(rootPath + ": the folder's size leaves 64 bits");
    evidence.treeFileCount = static_cast<std::int64_t>(tree.size());
    evidence.treeBytes = evidence.selectedBytes = *total;
    evidence.treeIdentity = evidence.selectedPlanIdentity = planIdentity(tree);
    // The folder itself is all that says which files belong to it.
    evidence.completenessAuthorityIdentity = evidence.treeIdentity;

    const auto indexEntry =
        std::find_if(evidence.files.begin(), evidence.files.end(),
                     [&reading](const ArtifactVerifiedFile& file) { return file.path == reading.fileName; });
    if (indexEntry == evidence.files.end()) {
        throw ChatModelFileError(rootPath + ": holds no " + reading.fileName +
                                 " to name the source the verification pins");
    }
    const std::string indexText = hashedIndexText(*root, *indexEntry, reading.byteLimit);
    if (reading.publication) {
        auto index = ArtifactIndexIdentity::readContainerManifest(indexText);
        if (const auto* problem = std::get_if<std::string>(&index)) {
            throw ChatModelFileError(rootPath + "/" + reading.fileName + " is not a container manifest: it " +
                                     *problem);
        }
        evidence.index = std::get<ArtifactIndexIdentity>(std::move(index));
        evidence.repository = HuggingFaceRepoRef{*reading.publication, indexEntry->digest.hex().substr(0, 40)};
    } else {
        evidence.index = ArtifactIndexIdentity::parse(indexText);
        const auto& sources = evidence.index.repositories;
        if (sources.size() != 1 || !sources.front().revision || sources.front().revision->empty()) {
            throw ChatModelFileError(rootPath + "/index.json names no single source repository with a revision");
        }
        evidence.repository = HuggingFaceRepoRef{sources.front().repoID, *sources.front().revision};
    }
    if (!evidence.isWellFormed(ArtifactVerification::fullyVerified)) {
        throw ChatModelFileError(rootPath + ": the folder cannot be verified as an artifact of " + model.rawValue +
                                 " (source " + evidence.repository.repoID + "@" + evidence.repository.revision + ", " +
                                 std::to_string(evidence.files.size()) +
                                 " files): it needs a hub repository name, a 40-digit revision and one payload file");
    }
    // The digest's read buffers came from the heap once the allocator raised its mapping threshold;
    // what they leave free there goes back, so the runs priced next do not hold it.
    ::malloc_trim(0);
    LocalFolderVerification verification;
    verification.fileCount = evidence.treeFileCount;
    verification.bytes = evidence.treeBytes;
    verification.authority = ArtifactRuntimeAuthority::make(std::move(root), std::move(evidence), probes);
    return verification;
}

}  // namespace

std::shared_ptr<const ArtifactVerificationRoot> openModelFolder(const std::string& folder) {
    const fs::path standard(standardisedFolderPath(folder));
    if (!standard.has_parent_path() || standard.filename().empty() || standard == standard.root_path()) {
        throw ChatModelFileError(standard.string() + ": the root folder cannot be an artifact folder");
    }
    return ArtifactVerificationRoot::open({standard.filename().string()}, standard.parent_path().string());
}

std::string LocalFolderVerification::line() const {
    return "verified " + std::to_string(fileCount) + " files (" + formatByteCount(bytes) + ") of " +
           (authority ? authority->rootURL() : std::string()) +
           " by size and SHA-256 as they stand on disk: a local check, not against the hub";
}

LocalFolderVerification verifyFolderAsItStands(const std::string& folder, const ModelID& model,
                                               const std::function<bool()>& cancelled,
                                               const ArtifactFilesystemProbes& probes) {
    return verify(folder, model, {indexFileName, indexByteLimit, std::nullopt}, cancelled, probes);
}

LocalFolderVerification verifyContainerFolderAsItStands(const std::string& folder, const ModelID& model,
                                                        const std::string& publication,
                                                        const std::function<bool()>& cancelled,
                                                        const ArtifactFilesystemProbes& probes) {
    return verify(folder, model, {std::string(containerManifestFileName), containerManifestByteLimit, publication},
                  cancelled, probes);
}

}  // namespace corvane
