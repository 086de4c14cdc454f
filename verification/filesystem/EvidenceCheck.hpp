// Checking verification evidence against the disk: the volume keeps persistent identifiers and
// (when recorded) has the recorded UUID, the folder matches its recorded identity, and every
// listed file, opened below the folder without following links, is on the folder's volume,
// matches its recorded identity and is reached by no other listed path; a second pass and a
// final read of the folder catch anything that changed meanwhile. Reads no file contents.
#pragma once

#include <map>
#include <string>

#include "verification/evidence/ArtifactVerificationEvidence.hpp"
#include "verification/filesystem/FilesystemProbes.hpp"

namespace corvane {

// Throws ArtifactFilesystemEvidenceError for the first problem; `rootPath` names the folder.
void checkEvidenceFiles(const ArtifactVerificationEvidence& evidence, int artifactDescriptor,
                        const std::string& rootPath,
                        const ArtifactFilesystemProbes& probes = productionFilesystemProbes());

// The second pass of checkEvidenceFiles: each file again, equal in all seven fields to its
// first-pass observation and matching the evidence. Returns what it read by path.
std::map<std::string, ArtifactFilesystemIdentity> recheckEvidenceFiles(
    const ArtifactVerificationEvidence& evidence, int artifactDescriptor, const ArtifactFilesystemIdentity& root,
    const std::map<std::string, ArtifactFilesystemIdentity>& firstPass, const ArtifactFilesystemProbes& probes);

// The same from the folder's path, which must still lead to the checked folder afterwards.
void checkEvidenceOnDisk(const ArtifactVerificationEvidence& evidence, const std::string& rootPath,
                         const ArtifactFilesystemProbes& probes = productionFilesystemProbes());

}  // namespace corvane
