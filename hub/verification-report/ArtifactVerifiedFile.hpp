// One file that a verification hashed and found correct, with its filesystem identity (device,
// inode, size and times) when it was hashed. Download summaries carry these as the evidence of a
// finished download and verification evidence lists them, so they sit here, below both.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "hub/digests/FileDigest.hpp"
#include "platform/json/StrictReader.hpp"

struct stat;

namespace corvane {

struct ArtifactFilesystemIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t sizeBytes = 0;
    std::int64_t modificationSeconds = 0;
    std::int64_t modificationNanoseconds = 0;
    std::int64_t statusChangeSeconds = 0;
    std::int64_t statusChangeNanoseconds = 0;

    bool operator==(const ArtifactFilesystemIdentity&) const = default;

    static ArtifactFilesystemIdentity decode(const StrictReader& reader);
    // The identity a status reports.
    static ArtifactFilesystemIdentity ofStatus(const struct ::stat& facts);
};

struct ArtifactVerifiedFile {
    std::string path;
    std::uint64_t expectedSizeBytes = 0;
    FileDigest digest = FileDigest::sha256({});
    bool isPayload = true;
    ArtifactFilesystemIdentity filesystem;

    bool operator==(const ArtifactVerifiedFile&) const = default;

    // A missing "isPayload" reads as true.
    static ArtifactVerifiedFile decode(const StrictReader& reader);
};

void to_json(nlohmann::json& json, const ArtifactFilesystemIdentity& value);
void to_json(nlohmann::json& json, const ArtifactVerifiedFile& value);

}  // namespace corvane
