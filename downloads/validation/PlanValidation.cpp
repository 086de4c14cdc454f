/*
 * Decides whether a download plan may be carried out at a destination, and returns the paths to
 * use. The plan's own contents are checked first, then its storage paths against each other under
 * the volume's case rule, and last the root directory's identity. The first broken rule throws, so
 * later steps can rely on the earlier ones. The final and part paths are built only after the root
 * has been accepted.
 */
#include "downloads/validation/PlanValidation.hpp"

#include <cerrno>
#include <set>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "catalog/identity/HubReferenceRules.hpp"
#include "downloads/anchored/Refusals.hpp"
#include "platform/files/AnchoredWalk.hpp"
#include "platform/paths/RepositoryPath.hpp"
#include "verification/index/IndexValueRules.hpp"

namespace corvane {

namespace {

// The description exists for the refusal text, so that a collision can name the planned file on
// the other side.
struct StoragePath {
    std::string path;
    std::string description;
};

}  // namespace

std::string destinationFolderPath(const std::string& destination) {
    constexpr std::string_view fileScheme = "file://";
    std::string path = destination;
    if (destination.starts_with(fileScheme)) path = destination.substr(fileScheme.size());
    // A zero byte would end the path early in system calls that take a C string.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
        refuseOption("downloadDestination", destination, "an absolute file URL");
    }
    return path;
}

std::optional<ArtifactRootIdentity> readRootIdentity(const std::string& path) {
    struct stat facts {};
    if (::lstat(path.c_str(), &facts) != 0) {
        if (errno == ENOENT) return std::nullopt;
        throw notWritable(path, errorText(errno));
    }
    if (!S_ISDIR(facts.st_mode)) refuseOption("downloadDestination.root", path, "a directory");
    // Device and inode together identify the directory object, whatever path leads to it.
    return ArtifactRootIdentity{static_cast<std::uint64_t>(facts.st_dev), static_cast<std::uint64_t>(facts.st_ino)};
}

ValidatedPlan validateDownloadPlan(const DownloadPlan& plan, const std::string& destination,
                                   const std::optional<std::string>& registeredRoot,
                                   const std::optional<ArtifactRootIdentity>& expectedIdentity,
                                   const CaseSensitivityProbe& probe) {
    if (!isValidHubRepoID(plan.repo.repoID)) {
        refuseOption("downloadPlan.repoID", plan.repo.repoID,
                     "a canonical Hugging Face repository ID in the form 'owner/name'");
    }
    if (!isFortyHexCommit(plan.repo.revision)) {
        refuseOption("downloadPlan.revision", plan.repo.revision, "a lowercase 40-hex commit");
    }
    if (plan.files.empty()) refuseOption("downloadPlan.files", "0", "at least one file");

    std::set<std::string> seen;
    std::uint64_t total = 0;
    std::vector<StoragePath> storagePaths;
    for (const auto& file : plan.files) {
        if (!isCanonicalRepositoryPath(file.path)) {
            refuseOption("downloadPlan.path", file.path, "a canonical repository-relative path");
        }
        // The same name rule as the hub's plan check, for the part file as well: a name the disk
        // cannot hold is refused here, before any byte is fetched.
        for (const std::string& stored : {file.path, file.path + std::string(partFileSuffix)}) {
            if (const auto problem = storedNameProblem(stored)) refuseOption("downloadPlan.path", stored, *problem);
        }
        // Exact repeats are refused here on any volume; names that merely fold together are caught
        // further down, once the volume's case rule is known.
        if (!seen.insert(file.path).second) {
            refuseOption("downloadPlan.path", file.path, "a path occurring exactly once in the plan");
        }
        // The flag is derived from the path again, so a plan cannot carry a classification that
        // disagrees with its own file name.
        if (file.isPayload != RepoFile::isPayloadPath(file.path)) {
            refuseOption("downloadPlan.isPayload", (file.isPayload ? "true for '" : "false for '") + file.path + "'",
                         "the repository path classification");
        }
        // Upper-case hex digits are accepted, as only the lower-cased copy is tested.
        const std::string hex = asciiLowercased(file.digest.carriedText());
        const bool sha = file.digest.algorithm() == DigestAlgorithm::sha256;
        if (hex.size() != (sha ? 64u : 40u) || containsNonHexDigit(hex)) {
            refuseOption("downloadPlan.digest", file.path,
                         sha ? "a 64-digit hexadecimal sha256 digest" : "a 40-digit hexadecimal gitBlobSHA1 digest");
        }
        // The builtin returns true when the sum does not fit: a total of 18446744073709551615 plus
        // 1 is refused instead of wrapping to 0.
        if (__builtin_add_overflow(total, file.sizeBytes, &total)) {
            refuseOption("downloadPlan.totalBytes", "overflow while adding '" + file.path + "'",
                         "a byte total representable by UInt64");
        }
        // Both names are entered for each file, so a planned file whose name equals another file's
        // part path is found as a collision.
        storagePaths.push_back({file.path, "final path for '" + file.path + "'"});
        storagePaths.push_back({file.path + std::string(partFileSuffix), "part path for '" + file.path + "'"});
    }
    if (IndexReconciliation::make(plan.files, plan.index) != plan.reconciliation) {
        refuseOption("downloadPlan.reconciliation", "does not match the plan's files and index",
                     "the reconciliation derived from downloadPlan.files and downloadPlan.index");
    }

    const std::string folder = destinationFolderPath(destination);
    const std::string lexicalRoot = standardisedPath(folder);
    // The destination may not exist yet; the nearest ancestor that answers then stands for it.
    const bool caseSensitive = destinationIsCaseSensitive(lexicalRoot, probe);
    // On an insensitive volume "Model.bin" and "model.bin" get the same key and collide; on a
    // sensitive one the text is its own key.
    const auto keyOf = [&](const std::string& text) {
        return caseSensitive ? text : foldedForCaseInsensitiveComparison(text);
    };

    // The values point into storagePaths, which must not grow or be reordered from here on.
    std::map<std::string, const StoragePath*> keys;
    for (const auto& entry : storagePaths) {
        const auto [at, inserted] = keys.emplace(keyOf(entry.path), &entry);
        if (!inserted) {
            refuseOption("downloadPlan.path", entry.path,
                         "a storage path distinct from " + at->second->description + " at '" + at->second->path + "'");
        }
    }
    // A separate pass, because an ancestor may stand later in the plan and all keys must be
    // present before the lookup.
    for (const auto& entry : storagePaths) {
        const auto components = relativePathPieces(entry.path);
        // For "a/b/c.bin" this tries "a/b" and then "a", not the path itself. A single component
        // starts at 0 and skips the loop, and stopping at 1 keeps the unsigned counter from
        // passing below zero.
        for (std::size_t k = components.size() > 0 ? components.size() - 1 : 0; k >= 1; --k) {
            std::string ancestor;
            for (std::size_t i = 0; i < k; ++i) ancestor += (i ? "/" : "") + components[i];
            // A file stored at "a" would leave no room for the folder "a" that "a/b" needs.
            if (keys.contains(keyOf(ancestor))) {
                refuseOption("downloadPlan.path", entry.path,
                             "a storage path with no planned file or part path at ancestor '" + ancestor + "'");
            }
        }
    }

    const std::string physicalRoot = physicalPath(lexicalRoot);
    // Without a registered root this comparison is skipped.
    if (registeredRoot && physicalRoot != standardisedPath(*registeredRoot)) {
        refuseOption("downloadDestination.root", physicalRoot,
                     "the registered artifact root (" + standardisedPath(*registeredRoot) + ")");
    }
    const auto rootIdentity = readRootIdentity(physicalRoot);
    // An absent directory compares unequal to an expected identity and is refused. When no
    // identity is expected, absence is allowed and passed on in the result.
    if (expectedIdentity && rootIdentity != expectedIdentity) {
        refuseOption("downloadDestination.root", physicalRoot, "the directory object registered for this job");
    }

    ValidatedPlan validated{total, lexicalRoot, physicalRoot, rootIdentity, {}};
    for (const auto& file : plan.files) {
        const std::string part = file.path + std::string(partFileSuffix);
        // The map is keyed by the plan's own spelling of the path, which the duplicate check above
        // has made unique.
        validated.pathsByFile[file.path] = ArtifactPaths{containedLeafURL(file.path, lexicalRoot, physicalRoot, false),
                                                         containedLeafURL(part, lexicalRoot, physicalRoot, true)};
    }
    return validated;
}

}  // namespace corvane
