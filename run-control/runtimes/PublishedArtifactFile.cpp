#include "run-control/runtimes/PublishedArtifactFile.hpp"

#include <span>

#include "hub/digests/FileDigestComputer.hpp"
#include "run-control/runtimes/VerifiedPromptTokenizing.hpp"

namespace corvane {

std::vector<std::uint8_t> readPublishedArtifactFile(const ArtifactRuntimeAuthority& authority, const std::string& file,
                                                    std::uint64_t publishedBytes, const std::string& publishedSHA256,
                                                    std::uint64_t readLimit) {
    const auto opened = authority.openFile(file);
    if (opened->expectedSizeBytes() != publishedBytes) {
        throw artifactNotReady(file + " has a different size from the identity published by index.json");
    }
    std::vector<std::uint8_t> bytes = opened->readAll(readLimit);
    if (bytes.size() != publishedBytes || sha256Hex(std::as_bytes(std::span(bytes))) != publishedSHA256) {
        throw artifactNotReady(file + " does not match the size and SHA-256 published by index.json");
    }
    return bytes;
}

}  // namespace corvane
