/*
 * Reads a runtime document through its authority and hands the text back only when it matches its
 * recorded size and digest.
 */
#include "runners/documents/RecordedRuntimeDocument.hpp"

#include "runs/contract/RunError.hpp"
#include "verification/runtime/RecordedDocument.hpp"

namespace corvane {

std::string readRecordedRuntimeDocument(const ArtifactRuntimeAuthority& authority, const std::string& file,
                                        std::uint64_t bytes, const std::string& sha256, std::uint64_t limit) {
    std::string contents = readVerifiedText(authority, file, limit);
    // The check runs on the text already in memory, so what is returned is exactly what was
    // compared.
    if (!matchesRecordedDocument(contents, bytes, sha256)) {
        throw RunError(
            RunError::ArtifactNotReady{file + " does not match the size and SHA-256 recorded by index.json"});
    }
    return contents;
}

}  // namespace corvane
