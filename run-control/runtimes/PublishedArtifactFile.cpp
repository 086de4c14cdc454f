/*
 * Reads one artifact file and checks it twice against its published identity, first by recorded
 * size and then by content.
 */
#include "run-control/runtimes/PublishedArtifactFile.hpp"

#include <string_view>

#include "run-control/runtimes/VerifiedPromptTokenizing.hpp"
#include "verification/runtime/RecordedDocument.hpp"

namespace corvane {

std::vector<std::uint8_t> readPublishedArtifactFile(const ArtifactRuntimeAuthority& authority, const std::string& file,
                                                    std::uint64_t publishedBytes, const std::string& publishedSHA256,
                                                    std::uint64_t readLimit) {
    const auto opened = authority.openFile(file);
    if (opened->expectedSizeBytes() != publishedBytes) {
        throw artifactNotReady(file + " has a different size from the identity published by index.json");
    }
    // The limit is the caller's own bound, separate from publishedBytes, which comes from the
    // index.
    std::vector<std::uint8_t> bytes = opened->readAll(readLimit);
    const std::string_view contents(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The earlier check compared two recorded numbers; this one covers the bytes actually read,
    // before they reach the caller.
    if (!matchesRecordedDocument(contents, publishedBytes, publishedSHA256)) {
        throw artifactNotReady(file + " does not match the size and SHA-256 published by index.json");
    }
    return bytes;
}

}  // namespace corvane
