#include "run-control/runtimes/PublishedArtifactFile.hpp"

#include "hub/digests/FileDigestComputer.hpp"
#include "run-control/runtimes/VerifiedPromptTokenizing.hpp"

namespace corvane {

std::string readPublishedArtifactFile(const ArtifactRuntimeAuthority& authority, const std::string& file,
                                      std::uint64_t publishedBytes, const std::string& publishedSHA256,
                                      std::uint64_t readLimit) {
    const auto opened = authority.openFile(file);
    if (opened->expectedSizeBytes() != publishedBytes) {
        throw artifactNotReady(file + " has a different size from the identity published by index.json");
    }
    const std::vector<std::uint8_t> bytes = opened->readAll(readLimit);
    std::string contents(bytes.begin(), bytes.end());
    if (contents.size() != publishedBytes || sha256Hex(contents) != publishedSHA256) {
        throw artifactNotReady(file + " does not match the size and SHA-256 published by index.json");
    }
    return contents;
}

}  // namespace corvane
