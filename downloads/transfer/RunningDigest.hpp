// The digest of a part file kept up as its ranges land: each new stretch is read back (from the
// page cache, right after it was written) and added, so a completed file needs no second pass. The
// file's seven-field identity is noted after each addition; when the file is not exactly as it was
// left (another object, other times or size: something wrote between our writes), the digest
// starts again from the first byte.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "hub/digests/FileDigest.hpp"
#include "hub/digests/FileDigestComputer.hpp"
#include "hub/verification-report/ArtifactVerifiedFile.hpp"

namespace corvane {

class RunningDigest {
public:
    // `sizeBytes`: the planned size (the git blob header names it).
    RunningDigest(DigestAlgorithm algorithm, std::uint64_t sizeBytes);

    // Starts again unless the open part file is exactly as it was left.
    void checkUnchanged(const ArtifactFilesystemIdentity& current);
    // Adds the part file's bytes from the digested length up to its current length and notes its
    // identity. Throws FileError (reads) or CancellationError.
    void advance(int descriptor, const std::string& path, const CancellationTest& isCancelled);
    std::uint64_t digestedBytes() const noexcept { return digested_; }
    // The lower-case hex digest when the whole planned size was added and the file is still
    // exactly as it was left; else nothing.
    std::optional<std::string> finish(const ArtifactFilesystemIdentity& current);

private:
    void restart();

    DigestAlgorithm algorithm_;
    std::uint64_t sizeBytes_;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
    std::uint64_t digested_ = 0;
    std::optional<ArtifactFilesystemIdentity> left_;
};

}  // namespace corvane
