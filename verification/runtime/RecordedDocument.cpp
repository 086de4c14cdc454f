/*
 * Reads a document's bytes through the runtime authority and, as a separate step, compares text
 * with a recorded size and digest; reading alone makes no such comparison.
 */
#include "verification/runtime/RecordedDocument.hpp"

#include <span>
#include <vector>

#include "storage/hashing/SHA256.hpp"
#include "verification/runtime/ArtifactRuntimeAuthority.hpp"

namespace corvane {

std::string readVerifiedText(const ArtifactRuntimeAuthority& authority, const std::string& path, std::uint64_t limit) {
    const std::vector<std::uint8_t> bytes = authority.openFile(path)->readAll(limit);
    return {bytes.begin(), bytes.end()};
}

bool matchesRecordedDocument(std::string_view contents, std::uint64_t bytes, const std::string& sha256) {
    // Contents of the wrong length are turned away before any hashing.
    if (contents.size() != bytes) return false;
    const SHA256::Digest digest = SHA256::digest(contents);
    return hexString(std::span<const std::uint8_t>(digest)) == sha256;
}

}  // namespace corvane
