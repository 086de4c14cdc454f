/*
 * Reads documents from an opened model folder and remembers the size and SHA-256 of each, so that
 * what was used early can later be held against the verification's evidence. The record, keyed by
 * path, ties the calls together: reading fills it and requireVerified compares it without changing
 * it, so only documents read before that call are covered.
 */
#include "chat/FolderDocuments.hpp"

#include <algorithm>

#include "chat/LocalFolderVerification.hpp"
#include "hub/digests/FileDigestComputer.hpp"
#include "verification/evidence/ArtifactFilesystemEvidenceError.hpp"
#include "verification/filesystem/AnchoredOpen.hpp"
#include "verification/filesystem/FilesystemProbes.hpp"

namespace corvane {

namespace {

using E = ArtifactFilesystemEvidenceError;

}  // namespace

FolderDocuments::FolderDocuments(const std::string& folder) : root_(openModelFolder(folder)) {}

const std::string& FolderDocuments::root() const noexcept { return root_->rootURL(); }

std::string FolderDocuments::read(const std::string& path, std::uint64_t limit) {
    OwnedDescriptor descriptor = openAnchoredRegularFile(path, root_->artifactDescriptor());
    const ArtifactFilesystemIdentity identity = filesystemIdentity(descriptor.get(), path, false);
    const ArtifactRootedFile file(path, std::move(descriptor), identity);
    const std::vector<std::uint8_t> bytes = file.readAll(limit);
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Size and digest come from the very bytes handed back, not from a second look at the file.
    Read record{text.size(), sha256Hex(text)};
    // try_emplace leaves an existing record alone, so a repeated read is compared with the first:
    // 120 bytes, then 121, throws.
    const auto [entry, first] = read_.try_emplace(path, record);
    if (!first && (entry->second.bytes != record.bytes || entry->second.sha256 != record.sha256)) {
        throw E(E::Changed{root_->rootURL() + "/" + path});
    }
    return text;
}

// A failure to open or identify the file counts as absence. Nothing is recorded, so
// requireVerified does not cover a path that was only asked about here.
bool FolderDocuments::holds(const std::string& path) const {
    try {
        const OwnedDescriptor descriptor = openAnchoredRegularFile(path, root_->artifactDescriptor());
        (void)filesystemIdentity(descriptor.get(), path, false);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void FolderDocuments::requireVerified(const ArtifactRuntimeAuthority& authority) const {
    const auto& files = authority.evidence().files;
    for (const auto& [path, record] : read_) {
        const auto verified =
            std::find_if(files.begin(), files.end(),
                         [&wanted = path](const ArtifactVerifiedFile& file) { return file.path == wanted; });
        // A document the evidence does not list is refused just like one whose size or digest
        // differs.
        if (verified == files.end() || verified->expectedSizeBytes != record.bytes ||
            verified->digest.hex() != record.sha256) {
            throw E(E::Changed{root_->rootURL() + "/" + path});
        }
    }
}

}  // namespace corvane
