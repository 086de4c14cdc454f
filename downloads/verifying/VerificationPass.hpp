// Checks every planned file of a job on disk against its plan at a chosen depth and reports what
// is in order, missing, of the wrong size or digest, unreadable or unplanned. A file proven during
// its transfer counts as proven only while it is still the very object that was hashed (all seven
// identity fields); every other file the depth asks for is hashed. The folder is listed from the
// root's descriptor without following links or entering other mounts; what cannot be listed is
// reported, not skipped. Only reads files; publishes verificationStarted and verificationProgress.
#pragma once

#include <map>
#include <set>
#include <string>

#include "downloads/manager/DownloadManager.hpp"
#include "hub/verification-report/ArtifactVerifiedFile.hpp"
#include "platform/concurrency/CancellationToken.hpp"
#include "platform/files/AnchoredWalk.hpp"

namespace corvane {

struct VerificationPassResult {
    VerificationReport report;
    // Files in `ok` with the identity they had when they were proven or checked.
    std::map<std::string, ArtifactFilesystemIdentity> verifiedIdentities;
    // Files whose digest is proven for the identity above (by this pass or by their transfer).
    std::set<std::string> digestCheckedPaths;
};

// `proven`: identities of files whose digest was proven earlier (a file recorded as verified with
// its identity); such a file whose identity still holds is not hashed again.
VerificationPassResult verificationPass(DownloadManager& manager, const DownloadJobID& job, VerificationDepth depth,
                                        const CancellationToken& task,
                                        const std::map<std::string, ArtifactFilesystemIdentity>& proven = {});

// The planned sizes of `paths` added up (a path without a size adds nothing); an overflow is
// refused as "repair.bytesToRefetch".
std::uint64_t bytesToRefetch(const std::vector<std::string>& paths, const std::map<std::string, std::uint64_t>& sizes);

// Relative paths of the regular files below `root`, in no set order; links are not followed and
// nothing on another mount than the root's (device and mount id) is entered or listed. Each entry
// that cannot be examined or listed, or lies on another mount, is put in `errors` (relative path ->
// the reason in words).
std::vector<std::string> listRegularFiles(const AnchoredFolder& root, std::map<std::string, std::string>& errors);

}  // namespace corvane
