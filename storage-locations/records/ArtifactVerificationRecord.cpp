/*
 * Normalises artifact root paths by text alone, and moves a catalog descriptor to the commit its
 * verification evidence names.
 */
#include "storage-locations/records/ArtifactVerificationRecord.hpp"

#include <filesystem>
#include <system_error>

#include "catalog/identity/HubReferenceRules.hpp"
#include "catalog/publications/RetainedPublications.hpp"
#include "platform/paths/PathNormaliser.hpp"

namespace corvane {

std::string canonicalRootPath(std::string_view path) {
    std::string absolute(path);
    if (!absolute.starts_with('/')) {
        std::error_code error;
        const auto current = std::filesystem::current_path(error);
        // If the working folder cannot be read, the path stays relative and is only normalised.
        if (!error) absolute = current.string() + "/" + absolute;
    }
    std::string standardized = normalisePathLexically(absolute);
    constexpr std::string_view privateVar = "/private/var";
    if (standardized == privateVar) return "/var";
    // Dropping the 8 characters of "/private" turns "/private/var/x" into "/var/x"; the slash in
    // the test keeps "/private/variant" unchanged.
    if (standardized.starts_with("/private/var/")) return standardized.substr(8);
    return standardized;
}

ModelDescriptor pinnedToVerifiedRevision(const ModelDescriptor& descriptor,
                                         const std::optional<ArtifactVerificationRecord>& record) {
    if (!record || !record->evidence) return descriptor;
    const HuggingFaceRepoRef& proved = record->evidence->repository;
    if (!equalIgnoringCase(proved.repoID, descriptor.sourceRepoID())) return descriptor;
    if (!isFortyHexCommit(proved.revision)) return descriptor;
    const auto current = descriptor.source.repoRef();
    // A source without a repository reference does not return here, so it takes the evidence's
    // repository and revision too.
    if (current && current->revision == proved.revision) return descriptor;
    return descriptor.replacingSource(proved.repoID, proved.revision);
}

}  // namespace corvane
