/*
 * Checks a job's planned files one at a time and collects the outcome in a VerificationPassResult.
 * Each file is opened below the artifact root, compared by size, then accepted on an earlier
 * proof, accepted on size alone, or hashed, depending on its identity and the chosen depth. A
 * problem with one file is recorded and the loop goes on, while cancellation or a path that was
 * not validated ends the pass with an exception. After the loop the root is listed to find
 * unplanned files, and the bytes to fetch again are added up from the finished report.
 */
#include "downloads/verifying/VerificationPass.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "downloads/validation/PlanValidation.hpp"
#include "hub/digests/FileDigestComputer.hpp"
#include "platform/errors/CancellationError.hpp"
#include "platform/files/FileError.hpp"
#include "storage-locations/manager/StorageManaging.hpp"
#include "verification/filesystem/FilesystemProbes.hpp"

namespace corvane {

namespace {

constexpr std::string_view kPartSuffix = ".corvane-part";

// Caps at the largest value where plain addition would wrap to a small number. With a two below
// the maximum and b = 5, 5 > 2 holds and the maximum is returned.
std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Turns any failure to read the identity into nullopt. The caller then neither uses an earlier
// proof nor records an identity for that file, but can still hash it.
std::optional<ArtifactFilesystemIdentity> identityOfVerificationPass(int descriptor, const std::string& path) {
    try {
        return filesystemIdentity(descriptor, path, false);
    } catch (...) {
        return std::nullopt;
    }
}

// Releases a reopened destination scope on every exit.
struct ScopeRelease {
    std::shared_ptr<StorageScope> scope;
    ~ScopeRelease() {
        if (scope) scope->release();
    }
};

}  // namespace

std::vector<std::string> listRegularFiles(const AnchoredFolder& root, std::map<std::string, std::string>& errors) {
    std::vector<std::string> files;
    walkAnchored(root, [&](const AnchoredWalkEntry& entry) {
        // The returned step steers the walk: only a folder is descended into, so links and other
        // mounts are never followed.
        switch (entry.kind) {
            case AnchoredWalkEntry::Kind::regularFile:
                files.push_back(entry.relativePath);
                return AnchoredWalkStep::skip;
            case AnchoredWalkEntry::Kind::folder:
                return AnchoredWalkStep::descend;
            case AnchoredWalkEntry::Kind::otherMount:
            case AnchoredWalkEntry::Kind::unreadable:
                // An empty relative path is the root itself and is filed under ".", the key the
                // caller also uses for problems with the root.
                errors[entry.relativePath.empty() ? "." : entry.relativePath] = anchoredEntryProblem(entry);
                return AnchoredWalkStep::skip;
            case AnchoredWalkEntry::Kind::symbolicLink:
            case AnchoredWalkEntry::Kind::other:
                return AnchoredWalkStep::skip;
        }
        return AnchoredWalkStep::skip;
    });
    return files;
}

VerificationPassResult verificationPass(DownloadManager& manager, const DownloadJobID& job, VerificationDepth depth,
                                        const CancellationToken& task,
                                        const std::map<std::string, ArtifactFilesystemIdentity>& proven) {
    // Declared first so that it is destroyed last: the scope stays held until the view and all
    // other locals are gone, also when an exception leaves the function.
    ScopeRelease reopened{manager.reacquireDestination(job)};
    auto view = manager.jobView(job);
    if (!view) throw DownloadError(DownloadError::UnknownJob{job});
    const DownloadPlan& plan = view->state.plan;
    const ValidatedPlan validated =
        validateDownloadPlan(plan, view->destinationDirectory, view->artifactRoot, view->artifactRootIdentity);

    std::uint64_t bytesTotal = 0;
    for (const auto& file : plan.files) bytesTotal = saturatingSum(bytesTotal, file.sizeBytes);
    const auto filesTotal = static_cast<std::int64_t>(plan.files.size());
    manager.publish(DownloadEvent{DownloadEvent::VerificationStarted{depth, filesTotal, bytesTotal}}, job);

    VerificationPassResult result;
    VerificationReport& report = result.report;
    report.job = job;
    report.model = plan.model;
    report.depth = depth;
    JobControl& control = *view->control;
    // Polled by the hashers, so a long hash can end midway. The loop itself tests only
    // control.cancelled() at the start of each file.
    auto shouldStop = [&] { return control.cancelled() || control.persistenceAborted() || task.isCancelled(); };

    std::uint64_t bytesChecked = 0;
    std::int64_t position = 0;
    for (const auto& file : plan.files) {
        ++position;
        // Reports progress from its destructor, so a file counts once whichever continue, throw or
        // normal end leaves the loop body. The full planned size is added even for a missing file:
        // sizes 10, 20 and 30 give 10, 30 and 60 of 60. Being declared before the descriptor's
        // guard, it publishes after the descriptor is closed.
        struct Progress {
            DownloadManager& manager;
            const DownloadJobID& job;
            std::int64_t position, filesTotal;
            std::uint64_t& bytesChecked;
            std::uint64_t size, bytesTotal;
            ~Progress() {
                bytesChecked = saturatingSum(bytesChecked, size);
                manager.publish(
                    DownloadEvent{DownloadEvent::VerificationProgress{position, filesTotal, bytesChecked, bytesTotal}},
                    job);
            }
        } progress{manager, job, position, filesTotal, bytesChecked, file.sizeBytes, bytesTotal};

        if (control.cancelled()) throw DownloadError(DownloadError::Cancelled{});
        // A planned path absent from the validated set stops the whole pass instead of being
        // reported as a bad file.
        if (!validated.pathsByFile.contains(file.path)) {
            throw DownloadError(
                DownloadError::InvalidOption{"downloadPlan.path", file.path, "a validated artifact path"});
        }
        std::optional<OpenedArtifactLeaf> opened;
        try {
            // The leaf is opened while the parent is held and kept in a variable outside the
            // callback, because the parent is available only during the call.
            withAnchoredParent(file.path, view->artifactRoot, view->artifactRootIdentity, false,
                               [&](const AnchoredParent& parent) { opened = openArtifactLeaf(parent, false); });
        } catch (const AnchoredPathError&) {
            // A path that cannot be anchored counts as missing; the handler below files other
            // exceptions as unreadable with their text.
            report.missing.push_back(file.path);
            continue;
        } catch (const std::exception& error) {
            report.unreadable[file.path] = error.what();
            continue;
        }
        if (!opened) {
            report.missing.push_back(file.path);
            continue;
        }
        // Owns the descriptor from here on, so every later continue or throw closes it exactly
        // once.
        struct Close {
            int fd;
            ~Close() { ::close(fd); }
        } close{opened->descriptor};
        // Size comes before proof and digest: a file of the wrong length is never hashed, and no
        // earlier proof can put it in ok.
        if (opened->sizeBytes != file.sizeBytes) {
            report.wrongSize.push_back(SizeMismatch{file.path, file.sizeBytes, opened->sizeBytes});
            continue;
        }
        const auto before = identityOfVerificationPass(opened->descriptor, file.path);
        // A file proven at its transfer stays proven while it is still that object, unchanged.
        if (auto found = proven.find(file.path); found != proven.end() && before && *before == found->second) {
            report.ok.push_back(file.path);
            result.verifiedIdentities[file.path] = *before;
            // Set even at a depth that would not hash this file, since the earlier proof still
            // covers this object.
            result.digestCheckedPaths.insert(file.path);
            continue;
        }
        // At digestPayload a file with isPayload false is accepted on its size alone.
        const bool hash = depth == VerificationDepth::digestEverything ||
                          (depth == VerificationDepth::digestPayload && file.isPayload);
        if (!hash) {
            report.ok.push_back(file.path);
            // The identity is kept but the path stays out of digestCheckedPaths, which tells a
            // size check from a digest check.
            if (before) result.verifiedIdentities[file.path] = *before;
            continue;
        }
        std::string computed;
        try {
            // Every algorithm other than gitBlobSHA1 is hashed as SHA-256, so a further algorithm
            // needs its own branch here.
            computed = file.digest.algorithm() == DigestAlgorithm::gitBlobSHA1
                           ? FileDigestComputer::gitBlobSHA1Hex(opened->descriptor, shouldStop)
                           : FileDigestComputer::sha256Hex(opened->descriptor, shouldStop);
        } catch (const CancellationError&) {
            // A cancelled job surfaces as DownloadError::Cancelled, the other stop reasons as the
            // original CancellationError. Both handlers stand before the general one so that a
            // stop is not filed as an unreadable file.
            if (control.cancelled()) throw DownloadError(DownloadError::Cancelled{});
            throw;
        } catch (const DownloadError&) {
            throw;
        } catch (const std::exception& error) {
            report.unreadable[file.path] = error.what();
            continue;
        }
        const auto after = identityOfVerificationPass(opened->descriptor, file.path);
        if (file.digest.matches(computed)) {
            report.ok.push_back(file.path);
            // The digest vouches for an identity only if the file was the same before and after
            // hashing. If it changed meanwhile, it stays in ok but gets no identity and no digest
            // mark.
            if (before && after && *before == *after) {
                result.verifiedIdentities[file.path] = *after;
                result.digestCheckedPaths.insert(file.path);
            }
        } else {
            report.wrongDigest.push_back(
                DigestMismatch{file.path, file.digest.algorithm(), lowercasedASCII(file.digest.hex()), computed});
        }
    }

    // Unplanned files, listed from the root's own descriptor.
    try {
        const AnchoredFolder root = AnchoredFolder::openRoot(view->artifactRoot);
        // The root was reopened by path, which may by now name another folder. Device and inode
        // must match the registered ones, or unrelated files would be listed as extraneous.
        struct stat status {};
        if (::fstat(root.descriptor(), &status) != 0 || status.st_dev != view->artifactRootIdentity.device ||
            status.st_ino != view->artifactRootIdentity.inode) {
            report.listingErrors["."] = "the artifact root is not the registered folder";
        } else {
            std::set<std::string> planned;
            for (const auto& file : plan.files) planned.insert(file.path);
            for (auto& path : listRegularFiles(root, report.listingErrors)) {
                // Unplanned partial downloads are left out: "a.bin.corvane-part" is not
                // extraneous, "a.bin.old" is.
                if (!planned.contains(path) && !path.ends_with(kPartSuffix)) report.extraneous.push_back(path);
            }
        }
    } catch (const FileError& error) {
        // A failed listing costs only the extraneous files; the per-file results above are kept.
        report.listingErrors["."] = error.what();
    }
    // The walk gives no set order, so sorting makes reports of equal content comparable.
    std::sort(report.extraneous.begin(), report.extraneous.end());
    std::sort(report.ok.begin(), report.ok.end());
    std::sort(report.missing.begin(), report.missing.end());
    report.checkedAt = std::chrono::system_clock::now();
    std::map<std::string, std::uint64_t> sizes;
    for (const auto& file : plan.files) sizes[file.path] = file.sizeBytes;
    // Unlike the progress totals this sum refuses to overflow, so it can still throw after all
    // files were checked.
    report.bytesToRefetch = bytesToRefetch(report.pathsToRefetch(), sizes);
    return result;
}

std::uint64_t bytesToRefetch(const std::vector<std::string>& paths, const std::map<std::string, std::uint64_t>& sizes) {
    std::uint64_t total = 0;
    for (const auto& path : paths) {
        const auto found = sizes.find(path);
        if (found == sizes.end()) continue;
        // Compares with the room left before adding. With 5 left, a size of 5 reaches the maximum
        // and passes, while 6 throws.
        if (found->second > std::numeric_limits<std::uint64_t>::max() - total) {
            throw DownloadError(DownloadError::InvalidOption{"repair.bytesToRefetch",
                                                             "overflow while adding '" + path + "'",
                                                             "a byte total representable by UInt64"});
        }
        total += found->second;
    }
    return total;
}

}  // namespace corvane
