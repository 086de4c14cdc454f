// Repairing a job from a verification report: the report is checked against the job's plan, then
// every file it names is looked at again before anything is removed (a report can be stale: a read
// error or a file put back since), and only the files that still fail are removed and fetched by a
// run restricted to them.
#include <unistd.h>

#include <utility>

#include "downloads/anchored/Refusals.hpp"
#include "downloads/manager/DownloadManager.hpp"
#include "downloads/repair/RepairReport.hpp"
#include "hub/digests/FileDigestComputer.hpp"
#include "verification/filesystem/FilesystemProbes.hpp"

namespace corvane {

namespace {

constexpr const char* kPartSuffix = ".corvane-part";

// The identity of the final file when it still has the planned size and digest (checked in that
// order, the file unchanged while it was hashed); nothing when it does not or cannot be read.
std::optional<ArtifactFilesystemIdentity> stillIntact(const RepoFile& file, const std::string& root,
                                                      const ArtifactRootIdentity& rootIdentity,
                                                      const std::function<bool()>& shouldStop) {
    std::optional<OpenedArtifactLeaf> opened;
    try {
        withAnchoredParent(file.path, root, rootIdentity, false,
                           [&](const AnchoredParent& parent) { opened = openArtifactLeaf(parent, false); });
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!opened) return std::nullopt;
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close{opened->descriptor};
    if (opened->sizeBytes != file.sizeBytes) return std::nullopt;
    try {
        const auto before = filesystemIdentity(opened->descriptor, file.path, false);
        const std::string computed = file.digest.algorithm() == DigestAlgorithm::gitBlobSHA1
                                         ? FileDigestComputer::gitBlobSHA1Hex(opened->descriptor, shouldStop)
                                         : FileDigestComputer::sha256Hex(opened->descriptor, shouldStop);
        const auto after = filesystemIdentity(opened->descriptor, file.path, false);
        if (!file.digest.matches(computed) || !(before == after)) return std::nullopt;
        return after;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

void DownloadManager::repair(const DownloadJobID& id, const VerificationReport& report) {
    refuseAfterShutdown();
    std::vector<RepairTarget> targets;
    std::shared_ptr<JobControl> control;
    DownloadPlan plan;
    std::string artifactRoot;
    ArtifactRootIdentity rootIdentity;
    std::string directory;
    {
        Lock lock(lock_);
        const auto found = jobs_.find(id);
        if (found == jobs_.end()) throw DownloadError(DownloadError::UnknownJob{id});
        const Job previous = found->second;
        if (previous.runState == JobState::running || previous.runState == JobState::verifying) {
            throw DownloadError(DownloadError::JobAlreadyRunning{id});
        }
        auto [scope, bookmark] = reopenDestinationLocked(previous);
        Job next = previous;
        try {
            next.destination = DownloadDestination{scope->url(), scope};
            next.state.destinationPath = standardisedPath(scope->url());
            next.state.destinationBookmark = std::move(bookmark);
            next.state.updatedAt = std::chrono::system_clock::now();
            targets = validateRepairReport(
                id, report,
                RepairRecord{next.state.plan, next.destination.directory, next.state.destinationPath, next.artifactRoot,
                             next.artifactRootIdentity},
                caseProbe());
        } catch (...) {
            scope->release();
            throw;
        }
        if (targets.empty()) {
            scope->release();
            return;
        }
        for (const auto& target : targets) next.state.fileStates[target.path] = FileState{FileState::Pending{}};
        next.runState = JobState::running;
        next.control = std::make_shared<JobControl>();
        next.startedAt = std::chrono::system_clock::now();
        next.rate = RateFields{};
        next.rate.lastSampleAt = std::chrono::steady_clock::now();
        next.rate.lastSampleBytes = next.counters->read().network;
        found->second = next;
        persistOrRollBackLocked(id, previous, scope);
        // The earlier scope gives way to the reopened one.
        if (previous.destination.scope && previous.destination.scope != scope) previous.destination.scope->release();
        resetEvents(id);
        control = next.control;
        plan = next.state.plan;
        artifactRoot = next.artifactRoot;
        rootIdentity = next.artifactRootIdentity;
        directory = next.destination.directory;
    }

    // The job is running from here on, so no other operation changes its files; the lock is not
    // held while files are hashed. A pause or cancel reaches the run through the new control.
    std::map<std::string, const RepoFile*> planned;
    for (const auto& file : plan.files) planned[file.path] = &file;
    auto shouldStop = [&control] { return control->cancelled() || control->persistenceAborted(); };
    std::set<std::string> only;
    std::map<std::string, ArtifactFilesystemIdentity> kept;
    try {
        for (const auto& target : targets) {
            const RepoFile& file = *planned.at(target.path);
            try {
                withAnchoredParent(
                    target.path + kPartSuffix, artifactRoot, rootIdentity, false,
                    [](const AnchoredParent& parent) { removeArtifactLeaf(parent, true, std::nullopt); });
            } catch (const AnchoredPathError&) {}
            // A report can be stale: a file that has its size and digest now stays.
            if (auto identity = stillIntact(file, artifactRoot, rootIdentity, shouldStop)) {
                kept[target.path] = *identity;
                continue;
            }
            try {
                withAnchoredParent(target.path, artifactRoot, rootIdentity, false, [](const AnchoredParent& parent) {
                    removeArtifactLeaf(parent, false, std::nullopt);
                });
            } catch (const AnchoredPathError&) {}
            only.insert(target.path);
        }
    } catch (const DownloadError& error) {
        throw failJob(id, error);
    } catch (const std::exception& error) {
        throw failJob(id, notWritable(directory, error.what()));
    }
    {
        Lock lock(lock_);
        if (const auto found = jobs_.find(id); found != jobs_.end()) {
            const auto now = std::chrono::system_clock::now();
            for (const auto& [path, identity] : kept) {
                found->second.state.fileStates[path] =
                    FileState{FileState::Verified{planned.at(path)->sizeBytes, now, identity}};
            }
        }
    }
    startWorker(id, std::move(only));
}

}  // namespace corvane
