// The per-file loop of a verification pass: each selected file opened below the artifact folder
// without following links, proven a distinct object on the folder's volume, compared by size,
// reused from earlier proof when unchanged or hashed, re-identified, and compared by digest.
// Mismatches are collected; a file on another volume, two paths naming one object, a file that
// moved while hashed, a byte-count overflow and cancellation end the pass.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hub/errors/FileMismatch.hpp"
#include "hub/plans/RepoFile.hpp"
#include "verification/coded/CodedPublicationTable.hpp"
#include "verification/verifier/ArtifactVerifier.hpp"

namespace corvane {

struct SelectedFileCheckInputs {
    const std::vector<RepoFile>& selection;
    std::uint64_t bytesToCheck = 0;
    int directory = -1;
    std::uint64_t device = 0;
    // The circumstances every saved checkpoint carries; its files are replaced on each save.
    ArtifactVerificationCheckpoint checkpointValues;
    std::map<std::string, ArtifactVerifiedFile> resumedFiles;
    std::optional<std::map<std::string, ArtifactVerifiedFile>> carryForwardFiles;
    const ArtifactVerificationProgressHandler& progress;
    const ArtifactVerifierHooks& hooks;
    ArtifactVerifierLedger& ledger;
    ArtifactVerificationCheckpointStore* checkpoints = nullptr;
    const CancellationToken& cancellation;
    // A coded container's table entries and the pass's decode resources: the listed payloads are
    // judged as coded payloads, every other file by its plain digest.
    const std::map<std::string, CodedPublicationTable::Entry>* codedEntries = nullptr;
    const CodedDecodeResources* decodeResources = nullptr;
};

struct SelectedFileCheckResults {
    std::vector<std::string> ok;
    std::vector<std::string> missing;
    std::vector<SizeMismatch> wrongSize;
    std::vector<DigestMismatch> wrongDigest;
    std::map<std::string, std::string> unreadable;
    std::vector<ArtifactVerifiedFile> verifiedFiles;
    std::uint64_t bytesChecked = 0;
    std::int64_t filesHashed = 0;
    std::int64_t filesCarriedForward = 0;
};

SelectedFileCheckResults checkSelectedFiles(const SelectedFileCheckInputs& inputs);

// The first candidate recorded for the same published size, digest and flag whose identity
// equals the current one except for the device.
struct ReuseCandidate {
    ArtifactVerifiedFile file;
    bool fromCarryForward = false;
};
std::optional<ReuseCandidate> reusableVerifiedFile(const std::vector<ReuseCandidate>& candidates,
                                                   const RepoFile& selected,
                                                   const ArtifactFilesystemIdentity& identity);

}  // namespace corvane
