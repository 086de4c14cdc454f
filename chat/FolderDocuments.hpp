// The small documents of a model folder (configuration, index, manifests, tokenizer) read before
// the folder is verified, so that a turn can be priced without a weight file read: each opened
// below the folder without following a link, read whole up to a limit, and its SHA-256 kept. Once
// the folder is verified, requireVerified shows that every document read is one the verification
// hashed, unchanged; the documents' contents are not kept.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "verification/runtime/ArtifactRuntimeAuthority.hpp"
#include "verification/runtime/ArtifactVerificationRoot.hpp"

namespace corvane {

class FolderDocuments {
public:
    // Opens `folder` as the verification does (ChatModelFileError for "/", the verification root's
    // errors for a link or a folder that cannot be opened).
    explicit FolderDocuments(const std::string& folder);

    // The standardised folder.
    const std::string& root() const noexcept;

    // The document at the repository-relative `path`, at most `limit` bytes. Throws
    // ArtifactFilesystemEvidenceError (a link, not a regular file, more than one link, larger than
    // the limit, changed while read, or read again with other bytes than before) or FileError.
    std::string read(const std::string& path, std::uint64_t limit);
    // Whether the folder holds a regular file at `path` (a link is not one).
    bool holds(const std::string& path) const;

    // Throws ArtifactFilesystemEvidenceError changed, naming the document, unless every document
    // read is in the authority's evidence with the size and SHA-256 it was read with.
    void requireVerified(const ArtifactRuntimeAuthority& authority) const;

private:
    struct Read {
        std::uint64_t bytes = 0;
        std::string sha256;
    };
    std::shared_ptr<const ArtifactVerificationRoot> root_;
    std::map<std::string, Read> read_;
};

}  // namespace corvane
